// Attribute reflection over a small node class declared like an operator node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/core/layout.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/core/reflection.h"
#include "orvane-zemi/ops/shape.h"
#include "test_util.h"

namespace orvane {
namespace zemi {

// Each enumerator's number matches an entry of the EnumTable below, and that table is what lets
// reflection show the enum field as a string.
enum class Shade : int32_t { DARK = 0, LIGHT = 1 };
template <>
struct EnumTable<Shade> {
  static constexpr EnumEntry kEntries[] = {{0, "DARK"}, {1, "LIGHT"}};
};

// The node holds one field of each kind reflection handles; the member initializers give a new
// node its values, and kAttrs separately declares defaults (alpha starts at 0.5 but declares
// 1e-05), so getAttr and listFieldInfo report different numbers.
class SampleNode : public ReflectedNodeBase<SampleNode> {
 public:
  int64_t groups = 1;
  float alpha = 0.5f;
  bool flag = true;
  std::string text = "abc";
  Shade shade = Shade::LIGHT;
  Array<int64_t> dims;
  static constexpr auto kAttrs = std::make_tuple(
      Attr("groups", &SampleNode::groups).withDefault(1).lowerBound(1),
      Attr("alpha", &SampleNode::alpha).withDefault(1e-05),
      Attr("flag", &SampleNode::flag).withDefault(true), Attr("text", &SampleNode::text),
      Attr("shade", &SampleNode::shade).withDefault(Shade::DARK), Attr("dims", &SampleNode::dims));
};

class Sample : public HandleBase<Sample, ObjectRef, SampleNode> {
 public:
  using HandleBase::HandleBase;
};

// It declares no attributes and serves only as a node of another class for reduceAccept to refuse.
class OtherNode : public ReflectedNodeBase<OtherNode> {};

namespace {

using testing_support::FieldReduceVisitor;
using testing_support::messageOf;

// Records every visit; writes `replacement` into string visits when set.
class ReplacingVisitor : public AttrVisitor {
 public:
  std::vector<std::string> seen;
  // While empty, string visits are only recorded and nothing is written.
  std::string replacement;
  void visit(std::string_view name, float*) override { seen.push_back(std::string(name) + ":float"); }
  void visit(std::string_view name, int64_t*) override { seen.push_back(std::string(name) + ":int"); }
  void visit(std::string_view name, bool*) override { seen.push_back(std::string(name) + ":bool"); }
  void visit(std::string_view name, std::string* value, std::string_view type) override {
    seen.push_back(std::string(name) + ":" + *value + ":" + std::string(type));
    // Only strings with a type name are overwritten, which here means the enum; the plain
    // std::string arrives with empty type info ("text:abc:"), so text keeps its value.
    if (!replacement.empty() && !type.empty()) *value = replacement;
  }
  void visit(std::string_view name, ObjectRef*, std::string_view type) override {
    seen.push_back(std::string(name) + ":" + std::string(type));
  }
};

// Records the name of every field visited, of every kind.
class FieldNameVisitor : public AttrVisitor {
 public:
  std::vector<std::string> seen;
  void visit(std::string_view name, float*) override { seen.emplace_back(name); }
  void visit(std::string_view name, int64_t*) override { seen.emplace_back(name); }
  void visit(std::string_view name, uint64_t*) override { seen.emplace_back(name); }
  void visit(std::string_view name, double*) override { seen.emplace_back(name); }
  void visit(std::string_view name, bool*) override { seen.emplace_back(name); }
  void visit(std::string_view name, std::string*, std::string_view) override {
    seen.emplace_back(name);
  }
  void visit(std::string_view name, ObjectRef*, std::string_view) override {
    seen.emplace_back(name);
  }
};

}  // namespace

TEST(Reflection, DerivedClassesVisitTheirBasesAttributesFirst) {
  using Names = std::vector<std::string>;
  const Names op_fields = {"op_id", "name", "inputs", "outputs", "compile_target", "tags"};
  Names upsample = {"height", "width", "interpolation", "align_corners"};
  upsample.insert(upsample.end(), op_fields.begin(), op_fields.end());
  // Each case pairs a node with the full order of names its accept must report, base fields
  // included.
  const std::vector<std::pair<ObjectRef, Names>> cases = {
      {MakeHandle<IntImm>(), {"dtype", "mtype", "value"}},
      {MakeHandle<FloatImm>(), {"dtype", "mtype", "value"}},
      {MakeHandle<Value>(), {"dtype", "mtype", "v_id", "name"}},
      {MakeHandle<Params>(), {"dtype", "mtype", "v_id", "name"}},
      {FloatType::FP16(), {"emax", "emin", "precision", "bits"}},
      {AxisUnit('c', 16), {"name", "unit"}},
      {ExpQuantizedScale(3, 4, 0.5f), {"origin_scale", "m", "exp"}},
      {ExpQuantizedScaleArray(), {"axis", "origin_scale", "m", "exp"}},
      {MakeHandle<NormalizedQuantizedType>(),
       {"storage_dtype", "expressed_dtype", "scale", "zero_points", "normratio"}},
      {MakeHandle<CalibratedType>(), {"storage_dtype", "expressed_dtype", "min", "max", "sat"}},
      // An operator's own attributes come before the fields every operation has.
      {MakeHandle<Upsample>(), upsample},
  };
  for (const auto& [ref, names] : cases) {
    FieldNameVisitor v;
    // The handle is an ObjectRef, so it is cast to Node to reach accept.
    static_cast<Node*>(ref.get())->accept(&v);
    EXPECT_EQ(v.seen, names) << ref->typeKey();
  }
}

TEST(Reflection, AcceptVisitsInDeclarationOrderAndEnumsByName) {
  Sample s = MakeHandle<Sample>();
  ReplacingVisitor v;
  s->accept(&v);
  // The enum arrives as its name plus its type key, while the plain string shows an empty type
  // after its value.
  EXPECT_EQ(v.seen, (std::vector<std::string>{"groups:int", "alpha:float", "flag:bool", "text:abc:",
                                              "shade:LIGHT:orvane::zemi::Shade",
                                              "dims:orvane::zemi::Array<longint>"}));
  v.replacement = "DARK";
  s->accept(&v);
  EXPECT_EQ(s->shade, Shade::DARK);
  v.replacement = "dark";  // names match byte for byte
  EXPECT_EQ(messageOf([&] { s->accept(&v); }),
            "Check failed: (v.has_value()) is false\ncan't cast dark");
  EXPECT_EQ(s->shade, Shade::DARK);
}

TEST(Reflection, HasGetSetAttr) {
  Sample s = MakeHandle<Sample>();
  const SampleNode& n = *s;
  // An empty Any asks only whether the name exists; a value must also match.
  EXPECT_TRUE(Reflect<SampleNode>::hasAttr(n, "groups", Any()));
  EXPECT_TRUE(Reflect<SampleNode>::hasAttr(n, "groups", Any(int64_t{1})));
  EXPECT_FALSE(Reflect<SampleNode>::hasAttr(n, "groups", Any(int64_t{2})));
  // An int32_t 1 does not match the int64_t field even though the numbers are equal.
  EXPECT_FALSE(Reflect<SampleNode>::hasAttr(n, "groups", Any(int32_t{1})));  // exact type only
  EXPECT_FALSE(Reflect<SampleNode>::hasAttr(n, "missing", Any()));
  EXPECT_TRUE(Reflect<SampleNode>::hasAttr(n, "shade", Any(Shade::LIGHT)));

  EXPECT_FALSE(Reflect<SampleNode>::getAttr(n, "missing").has_value());
  EXPECT_EQ(Reflect<SampleNode>::getAttr(n, "alpha").cast<float>(), 0.5f);

  Reflect<SampleNode>::setAttr(*s, "groups", Any(int64_t{7}));
  EXPECT_EQ(s->groups, 7);
  EXPECT_EQ(messageOf([&] { Reflect<SampleNode>::setAttr(*s, "groups", Any(int32_t{3})); }),
            "cast type mismatch, source type is int, but target type is longint");
  EXPECT_EQ(s->groups, 7);
  EXPECT_EQ(messageOf([&] { Reflect<SampleNode>::setAttr(*s, "nope", Any(int64_t{3})); }),
            "Check failed: (visitor._exist) is false\nattr key: nope does not exist!");
}

TEST(Reflection, AttrsAreOrderedByName) {
  Sample s = MakeHandle<Sample>();
  std::vector<std::string> names;
  // attrs yields the fields sorted by name, not in declaration order.
  for (const auto& kv : Reflect<SampleNode>::attrs(*s)) names.emplace_back(kv.first);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "dims", "flag", "groups", "shade", "text"}));
}

TEST(Reflection, LoadAttrsAssignsInOrderUpToAMissingName) {
  Sample s = MakeHandle<Sample>();
  std::unordered_map<std::string_view, Any> values{{"groups", Any(int64_t{4})},
                                                   {"alpha", Any(2.0f)}};
  // Assignment follows declaration order and throws at "flag", the first name missing from the
  // map; groups and alpha are already set by then.
  EXPECT_THROW(Reflect<SampleNode>::loadAttrs(*s, values), std::out_of_range);
  EXPECT_EQ(s->groups, 4);  // declared before the missing "flag"
  values.emplace("flag", Any(false));
  values.emplace("text", Any(std::string("x")));
  values.emplace("shade", Any(Shade::DARK));
  values.emplace("dims", Any(Array<int64_t>({1, 2})));
  // With all six names present the load finishes; groups keeps 4 from both loads.
  Reflect<SampleNode>::loadAttrs(*s, values);
  EXPECT_EQ(s->groups, 4);
  EXPECT_EQ(s->text, "x");
  EXPECT_EQ(s->dims.size(), 2u);
}

TEST(Reflection, FieldInfoAndDefaultTexts) {
  Array<AttrFieldInfo> infos = Reflect<SampleNode>::listFieldInfo();
  std::vector<std::string> texts;
  // A field with withDefault gets ", default=" plus its value in the type text; the bool default
  // prints as 1, and text, having none, shows only its type.
  for (AttrFieldInfo info : infos) texts.push_back(info->name + "|" + info->type_info);
  EXPECT_EQ(texts, (std::vector<std::string>{"groups|longint, default=1",
                                             "alpha|float, default=1e-05",
                                             "flag|bool, default=1", "text|std::__cxx11::basic_string<char>",
                                             "shade|orvane::zemi::Shade, default=DARK",
                                             "dims|orvane::zemi::Array<longint>"}));
  EXPECT_EQ(infos[0].typeKey(), "orvane::zemi::AttrFieldInfoNode");
}

TEST(Reflection, LowerBound) {
  Sample s = MakeHandle<Sample>();
  // The initial groups of 1 equals the bound, so the check passes.
  Reflect<SampleNode>::checkBound(*s);
  s->groups = 0;
  EXPECT_EQ(messageOf([&] { Reflect<SampleNode>::checkBound(*s); }),
            "Check failed: (begin <= _value) is false\n"
            "orvane::zemi::SampleNode.groups: vaule 0 is smaller than the lower bound 1");
}

TEST(Reflection, ReduceComparesFieldsAndRefusesOtherClasses) {
  Sample a = MakeHandle<Sample>();
  Sample b = MakeHandle<Sample>();
  // Sharing the array makes the handle fields refer to the same object, so only alpha can make the
  // nodes differ.
  b->dims = a->dims;
  FieldReduceVisitor eq;
  EXPECT_TRUE(a->reduceAccept(b.get(), &eq));
  b->alpha = 2.0f;
  EXPECT_FALSE(a->reduceAccept(b.get(), &eq));
  OtherNode other;
  EXPECT_FALSE(a->reduceAccept(&other, &eq));
  // reduceBase returns true although alpha now differs, so it does not compare SampleNode's own
  // attributes.
  EXPECT_TRUE(a->reduceBase(b.get(), &eq));
}

}  // namespace zemi
}  // namespace orvane
