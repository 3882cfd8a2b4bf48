// Reductions over dimensions of one input.
//
// Sum and Mean reduce every dimension listed in `dim` (all of them when the
// list is empty); Min, Max, Argmin and Argmax reduce the one dimension `dim`
// (all of them when it is empty). Negative dimensions count from the back.
// With `keepdim` each reduced dimension stays as extent 1, else it is
// removed. Sum, Mean, Min and Max keep the input's element type; Argmin and
// Argmax give signed 64-bit indices (of the flattened input when every
// dimension is reduced; the first index among equal extremes).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "orvane-zemi/ops/op_common.h"

namespace orvane {
namespace zemi {

// The node of a reduction: the dimensions `dim` (an Array<int64_t> for Sum
// and Mean, an Optional<IntImm> for the others) and `keepdim`.
template <typename XNode, typename Dim>
class ReduceNode : public OpNodeBase<XNode> {
 public:
  Dim dim;
  bool keepdim = false;

 protected:
  static constexpr auto ReduceAttrs() {
    return std::make_tuple(Attr<XNode, Dim>("dim", &ReduceNode::dim),
                           Attr<XNode, bool>("keepdim", &ReduceNode::keepdim).withDefault(false));
  }
};

class SumNode : public ReduceNode<SumNode, Array<int64_t>> {
 public:
  static constexpr auto kAttrs = ReduceAttrs();
};
class MeanNode : public ReduceNode<MeanNode, Array<int64_t>> {
 public:
  static constexpr auto kAttrs = ReduceAttrs();
};
class MinNode : public ReduceNode<MinNode, Optional<IntImm>> {
 public:
  static constexpr auto kAttrs = ReduceAttrs();
};
class MaxNode : public ReduceNode<MaxNode, Optional<IntImm>> {
 public:
  static constexpr auto kAttrs = ReduceAttrs();
};
class ArgminNode : public ReduceNode<ArgminNode, Optional<IntImm>> {
 public:
  static constexpr auto kAttrs = ReduceAttrs();
};
class ArgmaxNode : public ReduceNode<ArgmaxNode, Optional<IntImm>> {
 public:
  static constexpr auto kAttrs = ReduceAttrs();
};

class Sum : public OpBase<Sum, SumNode> {
 public:
  using OpBase::OpBase;
  Sum() noexcept = default;
  // Every dimension, keepdim false.
  explicit Sum(Value input);
  Sum(Value input, int64_t dim, bool keepdim = false);
  Sum(Value input, Array<int64_t> dim, bool keepdim = false);
};

class Mean : public OpBase<Mean, MeanNode> {
 public:
  using OpBase::OpBase;
  Mean() noexcept = default;
  explicit Mean(Value input);
  Mean(Value input, int64_t dim, bool keepdim = false);
  Mean(Value input, Array<int64_t> dim, bool keepdim = false);
};

class Min : public OpBase<Min, MinNode> {
 public:
  using OpBase::OpBase;
  Min() noexcept = default;
  explicit Min(Value input, Optional<IntImm> dim = nullptr, bool keepdim = false);
};

class Max : public OpBase<Max, MaxNode> {
 public:
  using OpBase::OpBase;
  Max() noexcept = default;
  explicit Max(Value input, Optional<IntImm> dim = nullptr, bool keepdim = false);
};

class Argmin : public OpBase<Argmin, ArgminNode> {
 public:
  using OpBase::OpBase;
  Argmin() noexcept = default;
  explicit Argmin(Value input, Optional<IntImm> dim = nullptr, bool keepdim = false);
};

class Argmax : public OpBase<Argmax, ArgmaxNode> {
 public:
  using OpBase::OpBase;
  Argmax() noexcept = default;
  explicit Argmax(Value input, Optional<IntImm> dim = nullptr, bool keepdim = false);
};

// The shape that reducing the dimensions `dims` of `shape` leaves (all of
// them when `dims` is empty). Error naming `dims` and the shape when an entry
// is outside [-rank, rank-1] or two entries name one dimension.
Array<int64_t> ReducedShape(const Array<int64_t>& shape, const std::vector<int64_t>& dims,
                            bool keepdim, std::string_view what);

// The node classes of this family (see ORVANE_EXTERN_OP_NODE in op_common.h).
#define ORVANE_REDUCTION_OP_NODES(X) X(SumNode, void) X(MeanNode, void) X(MinNode, void) \
  X(MaxNode, void) X(ArgminNode, void) X(ArgmaxNode, void)
ORVANE_REDUCTION_OP_NODES(ORVANE_EXTERN_OP_NODE)

}  // namespace zemi
}  // namespace orvane
