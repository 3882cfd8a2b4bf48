// For network tests (C++ and the test-only Python module): an operator with
// an attribute of every kind a network file carries, and the structural
// equality of IR objects across networks (values by id, name and type,
// every other node field by field).
#pragma once

#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orvane-zemi/core/network.h"
#include "../cpp/test_util.h"

namespace orvane {
namespace zemi {
namespace testing_support {

enum class Shade : int32_t { LIGHT = 0, DARK = 1 };

}  // namespace testing_support

template <>
struct EnumTable<testing_support::Shade> {
  static constexpr EnumEntry kEntries[] = {{0, "LIGHT"}, {1, "DARK"}};
};

namespace testing_support {

// An operator with an attribute of every kind a file has to carry.
class ProbeNode : public OpNodeBase<ProbeNode> {
 public:
  int64_t count = 1;
  bool flag = false;
  float ratio = 0.5f;
  std::string label;
  Shade shade = Shade::LIGHT;
  Array<int64_t> dims;
  Array<float> scales;
  IntImm offset;
  Optional<Params> weight;
  Array<Params> tables;
  Map<String, IntImm> info;
  TensorType hint;
  static constexpr auto kAttrs = std::make_tuple(
      Attr("count", &ProbeNode::count).lowerBound(1), Attr("flag", &ProbeNode::flag),
      Attr("ratio", &ProbeNode::ratio), Attr("label", &ProbeNode::label),
      Attr("shade", &ProbeNode::shade), Attr("dims", &ProbeNode::dims),
      Attr("scales", &ProbeNode::scales), Attr("offset", &ProbeNode::offset),
      Attr("weight", &ProbeNode::weight), Attr("tables", &ProbeNode::tables),
      Attr("info", &ProbeNode::info), Attr("hint", &ProbeNode::hint));

  // Like the hardware operator: the parameters in arrays count too.
  Array<ObjectRef> paramsAttrs(bool is_defined) const override {
    Array<ObjectRef> result = OpNodeBase::paramsAttrs(is_defined);
    for (const Params& p : tables) {
      if (!is_defined || p.defined()) result.push_back(p);
    }
    return result;
  }
};
class Probe : public OpBase<Probe, ProbeNode> {
 public:
  using OpBase::OpBase;
};

// Its nodes take every value and connection.
inline void checkNode(const ProbeNode&) {}

// An inline variable: registered once per program, however many of its
// units include this header.
inline const bool kProbeRegistered = RegisterOp<ProbeNode>([](const Operation& op) {
  Array<TensorType> types;
  if (op->inputs.size() != 0 && op->inputs[0].defined()) types.push_back(op->inputs[0].tensorType());
  return types;
});

inline Operation probe(Value input) {
  Probe op = MakeHandle<Probe>();
  op.setInputs(Array<Value>({input}));
  op.inferResults(true);
  return op;
}

inline Params filled(std::vector<int64_t> shape, float start) {
  Params p(nullptr, 0, "w", f32(std::move(shape)), HostMem::Create(), false);
  p.fill<float>([start](uint64_t i) { return start + static_cast<float>(i); });
  return p;
}

// Gives every attribute of a Probe a value other than its default.
inline void fillProbe(const Operation& op) {
  auto* node = static_cast<ProbeNode*>(op.get());
  node->count = 7;
  node->flag = true;
  node->ratio = 0.1f;
  node->label = "é \"quoted\"\n";
  node->shade = Shade::DARK;
  node->dims = Array<int64_t>({-1, 0, int64_t{1} << 40});
  node->scales = Array<float>({1.5f, -0.0f, std::numeric_limits<float>::infinity()});
  node->offset = IntImm(-3, make_host_mem());
  node->weight = filled({2, 2}, 1.0f);
  node->tables = Array<Params>({filled({3}, 10.0f)});
  node->info.set(String("lanes"), IntImm(16, make_host_mem()));
  node->hint = f32({8});
}

class DeepEqual : public ReduceVisitor {
 public:
  bool reduce(const double* a, const double* b) override { return same(*a, *b); }
  bool reduce(const float* a, const float* b) override { return same(*a, *b); }
  bool reduce(const int64_t* a, const int64_t* b) override { return *a == *b; }
  bool reduce(const uint64_t* a, const uint64_t* b) override { return *a == *b; }
  bool reduceEnum(const int32_t* a, const int32_t* b) override { return *a == *b; }
  bool reduce(const bool* a, const bool* b) override { return *a == *b; }
  bool reduce(const std::string* a, const std::string* b) override { return *a == *b; }
  bool reduce(const ObjectRef* a, const ObjectRef* b) override { return equal(*a, *b); }

  bool equal(const ObjectRef& a, const ObjectRef& b) {
    if (!a.defined() || !b.defined()) return a.defined() == b.defined();
    if (a->typeKey() != b->typeKey()) return false;
    if (const auto* s = dynamic_cast<const StringNode*>(a.get())) {
      return s->view() == static_cast<const StringNode*>(b.get())->view();
    }
    if (auto* x = dynamic_cast<const ArrayNode<int64_t>*>(a.get())) {
      auto* y = dynamic_cast<const ArrayNode<int64_t>*>(b.get());
      return y != nullptr && x->data == y->data;
    }
    if (auto* x = dynamic_cast<const ArrayNode<float>*>(a.get())) {
      auto* y = dynamic_cast<const ArrayNode<float>*>(b.get());
      return y != nullptr && x->data == y->data;
    }
    if (auto* x = dynamic_cast<const ArrayNode<bool>*>(a.get())) {
      auto* y = dynamic_cast<const ArrayNode<bool>*>(b.get());
      return y != nullptr && x->data == y->data;
    }
    // Each pair of nodes holding handles is compared once (taken as equal
    // while it is), so objects sharing nodes compare in linear time.
    const auto pair = std::make_pair(a.get(), b.get());
    if (const auto met = met_.emplace(pair, true); !met.second) return met.first->second;
    const bool result = holders(a, b);
    met_[pair] = result;
    return result;
  }

 private:
  bool holders(const ObjectRef& a, const ObjectRef& b) {
    if (auto* x = dynamic_cast<const ArrayNode<ObjectRef>*>(a.get())) {
      auto* y = dynamic_cast<const ArrayNode<ObjectRef>*>(b.get());
      if (y == nullptr || x->data.size() != y->data.size()) return false;
      for (std::size_t i = 0; i < x->data.size(); ++i) {
        if (!equal(x->data[i], y->data[i])) return false;
      }
      return true;
    }
    if (auto* x = dynamic_cast<const MapNode*>(a.get())) {
      auto* y = static_cast<const MapNode*>(b.get());
      if (x->data.size() != y->data.size()) return false;
      for (const auto& entry : x->data) {
        auto it = y->data.find(entry.first);
        if (it == y->data.end() || !equal(entry.second, it->second)) return false;
      }
      return true;
    }
    if (const auto* v = dynamic_cast<const ValueNode*>(a.get())) {
      const auto* w = static_cast<const ValueNode*>(b.get());
      if (v->v_id != w->v_id || v->name != w->name) return false;
      if (!equal(v->dtype, w->dtype) || !equal(v->mtype, w->mtype)) return false;
      const auto* p = dynamic_cast<const ParamsNode*>(v);
      const auto* q = dynamic_cast<const ParamsNode*>(w);
      if (p == nullptr || q == nullptr) return p == q;
      return p->allow_no_data == q->allow_no_data && p->swap == q->swap;
    }
    const auto* x = static_cast<const Node*>(a.get());
    const auto* y = static_cast<const Node*>(b.get());
    return x->reduceBase(y, this) && x->reduceAccept(y, this);
  }

  template <typename T>
  static bool same(T a, T b) {
    return a == b || (a != a && b != b);
  }

  std::map<std::pair<const Object*, const Object*>, bool> met_;
};

// Same operations (every attribute) and the same metadata.
inline bool sameNetwork(const Network& a, const Network& b) {
  if (a->ops.size() != b->ops.size()) return false;
  DeepEqual deep;
  for (std::size_t i = 0; i < a->ops.size(); ++i) {
    if (!deep.equal(a[static_cast<int64_t>(i)], b[static_cast<int64_t>(i)])) return false;
  }
  return a->name == b->name && a->framework_kind == b->framework_kind &&
         a->framework_version == b->framework_version && a->swap_mode == b->swap_mode &&
         a->llm_mode == b->llm_mode && deep.equal(a->ai_target, b->ai_target) &&
         deep.equal(a->tags, b->tags);
}

// Gives every attribute of plain type (and every number list and text
// object) a value other than the one it has, whatever the class: a field a
// file drops then reads back as its default and no longer compares equal.
// Enumerations keep their member (the visitor sees only its name).
class PerturbVisitor : public AttrVisitor {
 public:
  void visit(std::string_view, float* v) override { *v += 0.25f; }
  void visit(std::string_view, double* v) override { *v += 0.25; }
  void visit(std::string_view, int64_t* v) override { *v += 2; }
  void visit(std::string_view, uint64_t* v) override { *v += 2; }
  void visit(std::string_view, bool* v) override { *v = !*v; }
  void visit(std::string_view, std::string* v, std::string_view type_info) override {
    if (type_info.empty()) *v += "~";
  }
  void visit(std::string_view, ObjectRef* v, std::string_view type_info) override {
    if (type_info == TypeName<Array<int64_t>>()) {
      Array<int64_t> a = v->defined() ? Downcast<Array<int64_t>>(*v) : Array<int64_t>();
      std::vector<int64_t> items(a.begin(), a.end());
      items.push_back(3);
      *v = Array<int64_t>(items);
    } else if (type_info == TypeName<Array<float>>()) {
      Array<float> a = v->defined() ? Downcast<Array<float>>(*v) : Array<float>();
      std::vector<float> items(a.begin(), a.end());
      items.push_back(0.5f);
      *v = Array<float>(items);
    } else if (type_info == TypeName<String>()) {
      *v = String("~");
    }
  }
};

inline void perturbAttrs(const Operation& op) {
  struct Attrs : PerturbVisitor {
    void visit(std::string_view name, int64_t* v) override {
      if (name != "op_id") PerturbVisitor::visit(name, v);
    }
    void visit(std::string_view name, std::string* v, std::string_view type_info) override {
      if (name != "name") PerturbVisitor::visit(name, v, type_info);
    }
    void visit(std::string_view name, ObjectRef* v, std::string_view type_info) override {
      if (name != "inputs" && name != "outputs" && name != "compile_target" && name != "tags") {
        PerturbVisitor::visit(name, v, type_info);
      }
    }
    using PerturbVisitor::visit;
  } visitor;
  op.get()->accept(&visitor);
}

}  // namespace testing_support
}  // namespace zemi
}  // namespace orvane
