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

// A node type with a known namespace and a nested enum, so that the tests can check how qualified
// and nested names are spelled. It has no members other than Mode.
class TypeNameDummyNode : public NodeBase<TypeNameDummyNode> {
 public:
  enum class Mode { kA };
};
// This handle type gets its own name from TypeName and ShortTypeName, but its typeKey() reports
// the name of its node type.
class TypeNameDummy : public HandleBase<TypeNameDummy, ObjectRef, TypeNameDummyNode> {};

namespace {

TEST(TypeName, Table) {
  // The expected names have their blanks removed, so 'long int' becomes 'longint' and 'long
  // unsigned int' becomes 'longunsignedint'. long and int64_t give the same text. Template
  // arguments are joined by a bare comma, and std::string appears in its libstdc++ spelling
  // std::__cxx11::basic_string<char>.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {TypeName<float>(), "float"},
      {TypeName<bool>(), "bool"},
      {TypeName<long>(), "longint"},  // NOLINT(google-runtime-int)
      {TypeName<int64_t>(), "longint"},
      {TypeName<int>(), "int"},
      {TypeName<long&>(), "longint&"},  // NOLINT(google-runtime-int)
      {TypeName<float&>(), "float&"},
      {TypeName<bool&>(), "bool&"},
      {TypeName<unsigned long>(), "longunsignedint"},  // NOLINT(google-runtime-int)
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
  // Each computed name is paired with its expected text, so a failure reports both strings.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(TypeName, KeysKeepBlanksAndAreCompileTimeText) {
  // A key keeps its blanks, unlike TypeName. It is also usable in constant evaluation, so if it
  // could not be computed at compile time the build would fail rather than the test.
  static_assert(TypeKeyOf<TypeNameDummyNode>() == "orvane::zemi::TypeNameDummyNode");
  static_assert(TypeKeyOf<TypeNameDummyNode::Mode>() == "orvane::zemi::TypeNameDummyNode::Mode");
  // At run time, a handle made by MakeHandle reports the key of its node type rather than the name
  // of the handle class.
  EXPECT_EQ(MakeHandle<TypeNameDummy>()->typeKey(), "orvane::zemi::TypeNameDummyNode");
}

TEST(TypeName, ShortNamesUsedInEmptyHandleMessages) {
  // Only the outer name loses its qualification. The template arguments stay fully qualified, as
  // the Array case shows.
  static_assert(ShortTypeName<TypeNameDummy>() == "TypeNameDummy");
  static_assert(ShortTypeName<ObjectRef>() == "ObjectRef");
  static_assert(ShortTypeName<Array<TypeNameDummy>>() == "Array<orvane::zemi::TypeNameDummy>");
  // A nested enum also loses its enclosing class, which leaves just Mode.
  EXPECT_EQ(ShortTypeName<TypeNameDummyNode::Mode>(), "Mode");
}

TEST(TypeName, SignatureTextsOfEachCompiler) {
  // cutSignature takes the text after 'E = ' in both the 'with E =' and the bare 'E =' forms. It
  // cuts before the final bracket, so 'int [3]]' yields 'int [3]' with the inner blank kept.
  // Without a closing bracket it returns the rest of the text. Text that lacks 'E = ' gives an
  // empty result, including text that is too short.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"constexpr auto OrvaneGetSignature() [with E = orvane::zemi::Conv2dNode]", "orvane::zemi::Conv2dNode"},
      {"auto OrvaneGetSignature() [E = orvane::zemi::Conv2dNode]", "orvane::zemi::Conv2dNode"},
      {"constexpr auto OrvaneGetSignature() [with E = int [3]]", "int [3]"},
      {"auto OrvaneGetSignature() [E = int[3]]", "int[3]"},
      {"auto OrvaneGetSignature() [E = A<B>]", "A<B>"},
      {"constexpr auto OrvaneGetSignature() [with E = abc", "abc"},
      {"short", ""},
      {"auto f() [T = x]", ""},
      {"", ""},
  };
  // Each case streams its signature on failure, so the failing case is named.
  for (const auto& [sig, want] : cases) EXPECT_EQ(detail::cutSignature(sig), want) << sig;
}

TEST(TypeName, SpellingIsTheSameUnderEveryCompiler) {
  // canonicalIntegerSpelling puts integer words into one order so that one type gives one key:
  // 'unsigned long' becomes 'long unsigned int', and a bare 'long' or 'short' gains 'int'. Only
  // whole words match, so 'longer::shorty<int_t>' is left as it is. Separators such as ', ' and '
  // &' are kept, and std::basic_string gains the __cxx11 namespace.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"long", "long int"},
      {"long int", "long int"},
      {"unsigned long", "long unsigned int"},
      {"long unsigned int", "long unsigned int"},
      {"unsigned long long", "long long unsigned int"},
      {"long long", "long long int"},
      {"short", "short int"},
      {"unsigned short", "short unsigned int"},
      {"unsigned", "unsigned int"},
      {"unsigned int", "unsigned int"},
      {"signed char", "signed char"},
      {"unsigned char", "unsigned char"},
      {"const char *", "const char *"},
      {"long &", "long int &"},
      {"orvane::zemi::Array<long>", "orvane::zemi::Array<long int>"},
      {"orvane::zemi::Map<long, unsigned long>", "orvane::zemi::Map<long int, long unsigned int>"},
      {"std::int64_t", "std::int64_t"},
      {"double", "double"},
      {"long double", "long double"},
      {"orvane::zemi::Array<double>", "orvane::zemi::Array<double>"},
      {"std::basic_string<char> &", "std::__cxx11::basic_string<char> &"},
      {"std::__cxx11::basic_string<char>&", "std::__cxx11::basic_string<char>&"},
      {"orvane::zemi::Map<std::basic_string<char>, std::basic_string<char>>",
       "orvane::zemi::Map<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char>>"},
      {"longer::shorty<int_t>", "longer::shorty<int_t>"},
  };
  // Each case streams its input text on failure.
  for (const auto& [text, want] : cases) EXPECT_EQ(detail::canonicalIntegerSpelling(text), want) << text;
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
