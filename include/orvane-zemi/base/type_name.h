// Compile-time type keys and run-time type names, both parsed out of the
// compiler's rendering of OrvaneGetSignature<E>.
#pragma once

#include <string>
#include <string_view>

template <typename E>
constexpr auto OrvaneGetSignature() {
  return std::string_view(__PRETTY_FUNCTION__);
}

namespace orvane {
namespace zemi {
namespace detail {

// The type argument in a rendered signature: what follows "E = " inside the
// trailing bracket, up to that bracket. GCC renders
// "constexpr auto OrvaneGetSignature() [with E = T]", clang
// "auto OrvaneGetSignature() [E = T]"; the type itself may hold brackets
// ("int [3]"), so the bracket that ends it is the last one. A text of
// another form gives an empty view.
constexpr std::string_view cutSignature(std::string_view sig) {
  constexpr std::string_view kMarker = "E = ";
  const std::size_t open = sig.find('[');
  if (open == std::string_view::npos) return {};
  std::size_t at = sig.find(kMarker, open);
  if (at == std::string_view::npos) return {};
  sig.remove_prefix(at + kMarker.size());
  if (!sig.empty() && sig.back() == ']') sig.remove_suffix(1);
  return sig;
}

// Canonical spelling of the built-in integer types inside a type text (order
// "long long unsigned int", "short int", whatever the compiler wrote: "unsigned
// long" -> "long unsigned int"), and of the standard text with its ABI's inline
// namespace ("std::__cxx11::basic_string"), so names match across compilers.
std::string canonicalIntegerSpelling(std::string_view text);

struct SignatureProbe {};

}  // namespace detail

// The qualified class name of E, as static text (no allocation), cut out
// of the signature at compile time also where it is asked for at run time.
template <typename E>
constexpr std::string_view TypeKeyOf() {
  constexpr std::string_view key = detail::cutSignature(OrvaneGetSignature<E>());
  return key;
}

static_assert(TypeKeyOf<detail::SignatureProbe>() == "orvane::zemi::detail::SignatureProbe",
              "type keys cannot be parsed out of this compiler's function signatures");
static_assert(TypeKeyOf<int>() == "int", "type keys cannot be parsed out of this compiler's function signatures");

// The name of T with every blank removed ("long int" -> "longint"), made
// once per type (the visitors ask for it on every field they visit).
template <typename T>
const std::string& TypeName() {
  static const std::string name = [] {
    std::string text = detail::canonicalIntegerSpelling(detail::cutSignature(OrvaneGetSignature<T>()));
    std::size_t pos = 0;
    while ((pos = text.find(' ', pos)) != std::string::npos) text.erase(pos, 1);
    return text;
  }();
  return name;
}

// The unqualified name of T ("orvane::zemi::Conv2d" -> "Conv2d").
template <typename T>
constexpr std::string_view ShortTypeName() {
  constexpr std::string_view full = TypeKeyOf<T>();
  std::size_t depth = 0, cut = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (full[i] == '<') ++depth;
    if (full[i] == '>') --depth;
    if (depth == 0 && full[i] == ':' && i + 1 < full.size() && full[i + 1] == ':') cut = i + 2;
  }
  return full.substr(cut);
}

}  // namespace zemi
}  // namespace orvane
