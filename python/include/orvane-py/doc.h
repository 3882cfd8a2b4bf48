// Docstrings in the standard layout: a newline and four tabs before the
// summary, before each ":param", ":return:" and ":raise:" line, and at the end.
#pragma once

#include <pybind11/pybind11.h>

#include <deque>
#include <string>

namespace orvane {
namespace py {

class Doc {
 public:
  explicit Doc(const std::string& summary) : text_(std::string(kIndent) + summary) {}
  Doc& param(const std::string& name, const std::string& text, const char* tabs = "\t") {
    text_ += std::string(kIndent) + ":param " + name + ":" + tabs + text;
    return *this;
  }
  // A free line of text after the summary.
  Doc& line(const std::string& text) {
    text_ += std::string(kIndent) + text;
    return *this;
  }
  Doc& ret(const std::string& text, const char* tabs = "\t\t") {
    text_ += std::string(kIndent) + ":return:" + tabs + text;
    return *this;
  }
  Doc& raise(const std::string& text, const char* tabs = "\t\t") {
    text_ += std::string(kIndent) + ":raise:" + tabs + text;
    return *this;
  }
  // The finished text; it lives as long as the process.
  const char* c_str() const {
    static std::deque<std::string> texts;  // a deque never moves its elements
    texts.push_back(text_ + std::string(kIndent));
    return texts.back().c_str();
  }
  operator const char*() const { return c_str(); }  // NOLINT

 private:
  static constexpr const char* kIndent = "\n\t\t\t\t";
  std::string text_;
};

}  // namespace py
}  // namespace orvane

namespace pybind11 {
namespace detail {

// A Doc passed to def() becomes the function's docstring.
template <>
struct process_attribute<orvane::py::Doc> : process_attribute_default<orvane::py::Doc> {
  static void init(const orvane::py::Doc& d, function_record* r) {
    r->doc = const_cast<char*>(d.c_str());
  }
};

}  // namespace detail
}  // namespace pybind11
