// Compile-time type keys and run-time type names, both cut from the compiler's
// rendering of OrvaneGetSignature<E>.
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

// Length of "constexpr auto OrvaneGetSignature() [with E = ".
constexpr std::size_t kSignaturePrefix = 46;

constexpr std::string_view cutSignature(std::string_view sig) {
  sig.remove_prefix(sig.size() < kSignaturePrefix ? sig.size() : kSignaturePrefix);
  const std::size_t end = sig.find(']');
  return end == std::string_view::npos ? sig : sig.substr(0, end);
}

}  // namespace detail

// The qualified class name of E, as static text (no allocation).
template <typename E>
constexpr std::string_view TypeKeyOf() {
  return detail::cutSignature(OrvaneGetSignature<E>());
}

// The name of T with every blank removed ("long int" -> "longint").
template <typename T>
std::string TypeName() {
  std::string text(detail::cutSignature(OrvaneGetSignature<T>()));
  std::size_t pos = 0;
  while ((pos = text.find(' ', pos)) != std::string::npos) text.erase(pos, 1);
  return text;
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
