// The search and rewrite members of Network, and NetworkRewriter. Called by
// bind_network: bind_network_rewriter between Network and NetworkView,
// def_network_search before the connect overloads, def_network_rewriter after
// them.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <utility>

#include "binders.h"
#include "orvane-zemi/core/rewrite.h"

namespace orvane {
namespace zemi {
namespace python {

// Registers NetworkRewriter with only Continue and Break and no constructor binding, so Python
// code reaches a rewriter only through Network.rewriter, which def_network_rewriter adds.
void bind_network_rewriter(py::module_& m) {
  py::class_<NetworkRewriter>(
      m, "NetworkRewriter",
      "\n\t\t\t\t网络的重写器，提供continue和break方法控制重写过程\n\t\t\t\t"
      "默认的重写过程会重复从头匹配网络，而continue可以使其从上一个匹配位置继续，break会直接中断重写过程\n\t\t\t")
      .def("Continue", &NetworkRewriter::Continue, "从上次匹配的位置继续匹配和重写")
      .def("Break", &NetworkRewriter::Break, "中断重写过程");
}

// Adds search, rewrite, group replacement and use-info members to the Network class object passed
// in. Each lambda names self explicitly, so the free functions SearchPattern, RewritePattern,
// ReplaceGroup and GetUsesInfoExceptMatch receive the Network itself.
void def_network_search(py::class_<Network, NetworkBase>& cls) {
  // search returns every match group and searchOnce returns a single one. Both only read the
  // network, so self is const, while rewrite and replaceGroup take a mutable Network.
  cls.def(
         "search",
         [](const Network& self, const Pattern& pattern) { return SearchPattern(self, pattern); },
         py::arg("pattern"),
         Doc("搜索网络中符合模式的结构")
             .line(":param\tpattern:\t指定的模式")
             .line(":return:\t\t\tlist[dict[OpPattern, Operation]]表示的搜索结果")
             .line("\t\t\t\t\t其中每个dict[OpPattern, Operation]表示一组匹配结果, 即MatchGroup"))
      .def(
          "searchOnce",
          [](const Network& self, const Pattern& pattern) { return SearchPatternOnce(self, pattern); },
          py::arg("pattern"),
          Doc("搜索网络中符合模式的结构一次")
              .line(":param\tpattern:\t指定的模式")
              .line(":return:\t\t\tdict[OpPattern, Operation]表示的一组搜索结果"))
      .def(
          "rewrite",
          [](Network& self, const Pattern& pattern, RewriteCallback callback, uint64_t times) {
            // The callback gets `self` itself, so it sees the caller's object.
            RewritePattern(self, pattern, callback, times, RewriterOf(self));
          },
          py::arg("pattern"), py::arg("callback"), py::arg("times") = 10000,
          Doc("根据指定的模式和回调重写网络")
              .line(":param\tpattern:\t指定的模式")
              .line(":param\tcallback:\t回调函数，实现了改变网络的逻辑")
              .line(":param\ttimes:\t\t搜索的最大次数"))
      .def(
          "replaceGroup",
          [](Network& self, const MatchGroup& src, Operation dest) -> Network& {
            // dest was taken by value, so it is moved into ReplaceGroup. The Network& that
            // ReplaceGroup returns goes back to Python under the kSelfOrCopy attribute passed with
            // this binding.
            return ReplaceGroup(self, src, std::move(dest));
          },
          py::arg("src"), py::arg("dest"), kSelfOrCopy,
          Doc("将MatchGroup表达的子图替换为某个算子")
              .line(":param\tsrc:\t\tMatchGroup表达的子图")
              .line(":param\tdest:\t\t替换后的算子"))
      .def(
          "getUsesInfo", [](const Network& self, const Value& v) { return self.getUsesInfo(v); },
          py::arg("v"), Doc("获取某个Value的使用信息").line(":param\tv:\t\t目标Value"))
      .def(
          "getUsesInfoExceptMatch",
          [](const Network& self, const Value& v, const MatchGroup& match) {
            // Unlike getUsesInfo, which calls the Network member, this goes through the free
            // function GetUsesInfoExceptMatch. It leaves out uses by the operations held in match.
            return GetUsesInfoExceptMatch(self, v, match);
          },
          py::arg("v"), py::arg("match"),
          Doc("获取某个Value的使用信息，排除匹配结果中的算子").line(":param\tv:\t\t目标Value"));
}

// The rewriter comes from RewriterOf, the same call rewrite uses to hand a rewriter to
// RewritePattern. Continue or Break called on it from Python therefore reach the rewriter that
// RewritePattern is given.
void def_network_rewriter(py::class_<Network, NetworkBase>& cls) {
  // The rewriter lives in the network: the object keeps the network alive.
  cls.def(
      "rewriter", [](const Network& self) -> NetworkRewriter& { return RewriterOf(self); },
      py::return_value_policy::reference_internal, "获取网络的NetworkRewriter");
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
