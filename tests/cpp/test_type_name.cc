// Type names (blank-free) and type keys, both cut from OrvaneGetSignature.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/map.h"
#include "orvane-zemi/base/optional.h"
#include "orvane-zemi/base/string.h"
#include "orvane-zemi/base/type_name.h"

namespace orvane {
namespace zemi {

class TypeNameDummyNode : public NodeBase<TypeNameDummyNode> {
 public:
  enum class Mode { kA };
};
class TypeNameDummy : public HandleBase<TypeNameDummy, ObjectRef, TypeNameDummyNode> {};

namespace {

TEST(TypeName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {TypeName<float>(), "float"},
      {TypeName<bool>(), "bool"},
      {TypeName<long>(), "longint"},  // NOLINT(google-runtime-int)
      {TypeName<int64_t>(), "longint"},
      {TypeName<int>(), "int"},
      {TypeName<long&>(), "longint&"},  // NOLINT(google-runtime-int)
      {TypeName<float&>(), "float&"},
      {TypeName<bool&>(), "bool&"},
      {TypeName<std::string&>(), "std::__cxx11::basic_string<char>&"},
      {TypeName<Array<int64_t>>(), "orvane::zemi::Array<longint>"},
      {TypeName<Array<int64_t>&>(), "orvane::zemi::Array<longint>&"},
      {TypeName<Optional<Array<int64_t>>>(), "orvane::zemi::Optional<orvane::zemi::Array<longint>>"},
      {TypeName<Map<String, ObjectRef>>(),
       "orvane::zemi::Map<orvane::zemi::String,orvane::zemi::ObjectRef>"},
      {TypeName<TypeNameDummy>(), "orvane::zemi::TypeNameDummy"},
      {TypeName<TypeNameDummy&>(), "orvane::zemi::TypeNameDummy&"},
      {TypeName<TypeNameDummyNode::Mode>(), "orvane::zemi::TypeNameDummyNode::Mode"},
      {TypeName<Optional<TypeNameDummy>>(), "orvane::zemi::Optional<orvane::zemi::TypeNameDummy>"},
      {TypeName<Array<TypeNameDummy>>(), "orvane::zemi::Array<orvane::zemi::TypeNameDummy>"},
      {TypeName<Map<String, TypeNameDummy>>(),
       "orvane::zemi::Map<orvane::zemi::String,orvane::zemi::TypeNameDummy>"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(TypeName, KeysKeepBlanksAndAreCompileTimeText) {
  static_assert(TypeKeyOf<TypeNameDummyNode>() == "orvane::zemi::TypeNameDummyNode");
  static_assert(TypeKeyOf<long>() == "long int");  // NOLINT(google-runtime-int)
  EXPECT_EQ(MakeHandle<TypeNameDummy>()->typeKey(), "orvane::zemi::TypeNameDummyNode");
  static_assert(detail::kSignaturePrefix == std::string_view("constexpr auto OrvaneGetSignature() [with E = ").size());
}

TEST(TypeName, ShortNamesUsedInEmptyHandleMessages) {
  static_assert(ShortTypeName<TypeNameDummy>() == "TypeNameDummy");
  static_assert(ShortTypeName<ObjectRef>() == "ObjectRef");
  static_assert(ShortTypeName<Array<TypeNameDummy>>() == "Array<orvane::zemi::TypeNameDummy>");
  EXPECT_EQ(ShortTypeName<TypeNameDummyNode::Mode>(), "Mode");
}

TEST(TypeName, CutSignatureOnOddInput) {
  // Shorter than the prefix, and without a closing bracket.
  EXPECT_EQ(detail::cutSignature("short"), "");
  EXPECT_EQ(detail::cutSignature("constexpr auto OrvaneGetSignature() [with E = abc"), "abc");
  EXPECT_EQ(detail::cutSignature("constexpr auto OrvaneGetSignature() [with E = a]b]"), "a");
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
