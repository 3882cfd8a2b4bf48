// What the shape operator sources share: raising a broken rule and making
// output types from an input type.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvane-zemi/ops/op_common.h"

// Raises Error with the rule's text when `ok` is false. The message and its
// arguments are evaluated only then: a rule checked for every extent of a
// shape builds no text of the shape while it holds.
#define ORVANE_REQUIRE(ok, ...)             \
  do {                                      \
    if (!(ok)) ORVANE_THROW(__VA_ARGS__);   \
  } while (0)

namespace orvane {
namespace zemi {
namespace shape_rules {

using Types = std::vector<TensorType>;

inline std::string ListText(const std::vector<int64_t>& items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// A new type with copies of `input`'s element type and of `layout`, and `shape`.
TensorType Shaped(const TensorType& input, const std::vector<int64_t>& shape,
                  const Layout& layout);

// The layout of an output of rank `rank`: the input's when the rank is kept,
// else a default layout of the new rank; none when the input has none.
Layout KeptLayout(const TensorType& input, std::size_t rank);

// The output type of an operator that keeps the input's shape and layout.
Array<TensorType> SameShape(const TensorType& input);

// The shape the inputs share (one rank, one element type, equal extents but
// along `except`, when given; an unknown extent takes a known one); Error
// naming the first input that differs from input 0.
std::vector<int64_t> CommonShape(const Types& inputs, int64_t except = -1);

}  // namespace shape_rules
}  // namespace zemi
}  // namespace orvane
