// Reductions: Sum, Mean, Min, Max over a list of axes, Argmin and Argmax.
#include <algorithm>
#include <cmath>

#include "kernel.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/ops/reduction.h"

namespace orvane {
namespace ambra {

namespace {

enum class Reduce { Sum, Mean, Min, Max, Argmin, Argmax };

// The input split into kept and reduced axes: for every output element the
// offset of its first input element, and the offsets of the reduced elements
// relative to it.
struct ReducePlan {
  // One entry per output element, in row-major order of the kept axes, which is also the output's
  // row-major order.
  std::vector<int64_t> out_offsets;  // per output element
  // Each entry is an offset added to an out_offsets entry. A dimension with no reduced axes still
  // gives one entry.
  std::vector<int64_t> inner;        // per reduced element, in row-major order of the reduced axes
};

// Splits the row-major strides of `shape` into the kept and the reduced axes, then lists every
// index of each group as an offset. For example, shape {2,3} with only axis 1 reduced has strides
// {3,1}. The kept group gives out_offsets {0,3} and the reduced group gives inner {0,1,2}. A kept
// extent of 0 leaves out_offsets empty, so nothing is written. A reduced extent of 0 leaves inner
// empty.
ReducePlan planReduce(const std::vector<int64_t>& shape, const std::vector<bool>& reduced) {
  const std::vector<int64_t> strides = RowMajorStrides(shape);
  std::vector<int64_t> kept_shape, kept_strides, red_shape, red_strides;
  for (size_t d = 0; d < shape.size(); ++d) {
    (reduced[d] ? red_shape : kept_shape).push_back(shape[d]);
    (reduced[d] ? red_strides : kept_strides).push_back(strides[d]);
  }
  // The product of the extents of one group, one entry per index, each mapped to an offset through
  // OffsetOf.
  auto offsets = [](const std::vector<int64_t>& ext, const std::vector<int64_t>& str) {
    int64_t n = 1;
    for (int64_t e : ext) n *= e;
    std::vector<int64_t> result(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) result[i] = OffsetOf(i, ext, str);
    return result;
  };
  return ReducePlan{offsets(kept_shape, kept_strides), offsets(red_shape, red_strides)};
}

class ReduceKernel : public Kernel {
 public:
  // `dims` empty: every axis.
  ReduceKernel(const KernelSetup& s, Reduce kind, const std::vector<int64_t>& dims)
      : kind_(kind), elem_(s.in_elems[0]) {
    const int64_t rank = static_cast<int64_t>(s.inputs[0]->shape.size());
    reduced_.assign(static_cast<size_t>(rank), false);
    // An empty list marks every axis. A listed axis named twice only sets its flag twice.
    all_ = dims.empty();
    for (int64_t d : dims) reduced_[NormalizeAxis(d, rank, "dim")] = true;
    if (all_) reduced_.assign(static_cast<size_t>(rank), true);
  }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    // The plan is rebuilt from the input's shape at every run and is not cached.
    const ReducePlan plan = planReduce(in[0].shape, reduced_);
    // The number of reduced elements, used as the divisor of Mean.
    const int64_t count = static_cast<int64_t>(plan.inner.size());
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      const T* x = in[0].as<T>();
      // Each output element is computed on its own, so output elements are split over the threads
      // in chunks of 64.
      ParallelFor(static_cast<int64_t>(plan.out_offsets.size()), 64, [&](int64_t b, int64_t e) {
        for (int64_t o = b; o < e; ++o) {
          const T* base = x + plan.out_offsets[o];
          if (kind_ == Reduce::Argmin || kind_ == Reduce::Argmax) {
            // The index counts positions in the row-major order of the reduced axes, not offsets
            // into the input.
            out[0].as<int64_t>()[o] = argExtreme(base, plan.inner, kind_ == Reduce::Argmax);
          } else {
            out[0].as<T>()[o] = reduce(base, plan.inner, count);
          }
        }
      });
    });
  }

 private:
  template <typename T>
  T reduce(const T* base, const std::vector<int64_t>& inner, int64_t count) const {
    if (kind_ == Reduce::Min || kind_ == Reduce::Max) {
      // Min and Max start from the first reduced element.
      T best = base[inner.empty() ? 0 : inner[0]];
      for (int64_t off : inner) {
        const T v = base[off];
        // Only a NaN is unequal to itself, so the first NaN met is returned at once.
        if (v != v) return v;  // NaN propagates
        // Comparisons are strict, so of equal values the earliest is kept.
        if (kind_ == Reduce::Max ? (v > best) : (v < best)) best = v;
      }
      return best;
    }
    if constexpr (std::is_floating_point_v<T>) {
      // Floats are summed in double. A Mean over no elements gives 0/0, which is NaN.
      double sum = 0;
      for (int64_t off : inner) sum += base[off];
      return static_cast<T>(kind_ == Reduce::Mean ? sum / static_cast<double>(count) : sum);
    } else if constexpr (std::is_same_v<T, bool>) {
      // A bool Sum is a logical or. supportsReduce rejects a bool Mean.
      bool any = false;
      for (int64_t off : inner) any = any || base[off];
      return any;
    } else {
      // The integer sum wraps modulo 2^64 and the cast keeps the low bits. For example, int8
      // values 100 and 100 give 200, which becomes -56.
      uint64_t sum = 0;  // wraps like the type
      for (int64_t off : inner) sum += static_cast<uint64_t>(base[off]);
      // An integer Mean is summed exactly in double and then converted to T by ConvertElem. A Mean
      // over no elements gives 0.
      if (kind_ == Reduce::Mean) {
        double exact = 0;
        for (int64_t off : inner) exact += static_cast<double>(base[off]);
        return ConvertElem<T>(count == 0 ? 0.0 : exact / static_cast<double>(count));
      }
      return static_cast<T>(sum);
    }
  }

  template <typename T>
  int64_t argExtreme(const T* base, const std::vector<int64_t>& inner, bool max) const {
    // The result is a position in `inner`. It is 0 when there is one element or none.
    int64_t best = 0;
    for (int64_t i = 1; i < static_cast<int64_t>(inner.size()); ++i) {
      const T v = base[inner[i]], b = base[inner[best]];
      // Once the best is a NaN it cannot be displaced. For example, Argmax of {3, NaN, 5, NaN}
      // takes index 1 and then stops.
      if (b != b) break;  // the first NaN wins
      // A NaN replaces a number at once. Strict comparisons keep the first of equal values.
      if (v != v || (max ? v > b : v < b)) best = i;
    }
    return best;
  }

  Reduce kind_;
  Elem elem_;
  std::vector<bool> reduced_;
  bool all_ = false;
};

template <Reduce kKind>
bool supportsReduce(const KernelSetup& s) {
  if (s.in_elems.size() != 1 || s.out_elems.size() != 1) return false;
  if (kKind == Reduce::Argmin || kKind == Reduce::Argmax) {
    // Argmin and Argmax write int64 indices of any non-bool input.
    return s.out_elems[0] == Elem::I64 && s.in_elems[0] != Elem::Bool;
  }
  // The other reductions keep the input's element type.
  return s.out_elems[0] == s.in_elems[0] && (kKind != Reduce::Mean || s.in_elems[0] != Elem::Bool);
}

// The axes a node reduces: a list (Sum, Mean) or an optional single axis.
std::vector<int64_t> reducedDims(const zemi::Array<int64_t>& dims) { return dims.toVector(); }
// An unset axis gives an empty list, which reduces every axis.
std::vector<int64_t> reducedDims(const zemi::Optional<zemi::IntImm>& dim) {
  return dim.defined() ? std::vector<int64_t>{static_cast<int64_t>(dim.value())} : std::vector<int64_t>{};
}

template <typename XNode, Reduce kKind>
std::unique_ptr<Kernel> makeReduce(const XNode& node, const KernelSetup& s) {
  // Overload resolution on the type of node.dim picks which reducedDims runs.
  return std::make_unique<ReduceKernel>(s, kKind, reducedDims(node.dim));
}

ORVANE_REGISTER_KERNEL(zemi::SumNode, supportsReduce<Reduce::Sum>, makeReduce<zemi::SumNode, Reduce::Sum>);
ORVANE_REGISTER_KERNEL(zemi::MeanNode, supportsReduce<Reduce::Mean>, makeReduce<zemi::MeanNode, Reduce::Mean>);
ORVANE_REGISTER_KERNEL(zemi::MinNode, supportsReduce<Reduce::Min>, makeReduce<zemi::MinNode, Reduce::Min>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::MaxNode, supportsReduce<Reduce::Max>, makeReduce<zemi::MaxNode, Reduce::Max>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::ArgminNode, supportsReduce<Reduce::Argmin>,
                       makeReduce<zemi::ArgminNode, Reduce::Argmin>);
ORVANE_REGISTER_KERNEL(zemi::ArgmaxNode, supportsReduce<Reduce::Argmax>,
                       makeReduce<zemi::ArgmaxNode, Reduce::Argmax>);

}  // namespace

}  // namespace ambra
}  // namespace orvane
