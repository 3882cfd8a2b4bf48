// Shape kernels: reshaping, cutting and joining, reordering and resampling.
// Each kernel plans its copy from the value types once; a run only moves data.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gather.h"
#include "kernel.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/ops/shape.h"
#include "orvane-zemi/ops/shape_align.h"

namespace orvane {
namespace ambra {

namespace {

std::vector<int64_t> shapeOf(const zemi::TensorType& type) { return type->shape.toVector(); }

// An empty shape gives 1, one scalar element. Any zero extent gives 0.
int64_t numel(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// Every input and output of one element type.
bool sameElems(const KernelSetup& s) {
  // Every type is compared with the first input's type, including the outputs' types.
  for (Elem e : s.in_elems) {
    if (e != s.in_elems[0]) return false;
  }
  for (Elem e : s.out_elems) {
    if (e != s.in_elems[0]) return false;
  }
  return !s.in_elems.empty();
}

// ---------------------------------------------------------------------------
// Row-major data that keeps its order: the bytes are copied as they are.

class CopyKernel : public Kernel {
 public:
  // sameElems ensures input and output elements have the same size, so the byte count of the
  // output is also that of the input.
  explicit CopyKernel(const KernelSetup& s) : elem_size_(ElemSize(s.in_elems[0])) {}
  bool writesWholeOutputs() const override { return true; }
  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    // In chunks over the kernel threads: one thread does not reach the
    // memory's bandwidth.
    const auto* from = static_cast<const uint8_t*>(in[0].data);
    auto* to = static_cast<uint8_t*>(out[0].data);
    // The range is split by bytes rather than elements, so a chunk may end inside an element; each
    // memcpy still moves its exact byte range.
    ParallelFor(out[0].numel() * static_cast<int64_t>(elem_size_), kElementGrain * 4, [&](int64_t begin, int64_t end) {
      std::memcpy(to + begin, from + begin, static_cast<size_t>(end - begin));
    });
  }

 private:
  size_t elem_size_;
};

// ---------------------------------------------------------------------------
// Strided views of one input: one (base, strides) plan per output.

class ViewKernel : public Kernel {
 public:
  // `base` is an element offset into the input. `strides` are the input element strides, one per
  // axis of `shape`, the extents copied into the output.
  struct Plan {
    int64_t base;
    std::vector<int64_t> strides;
    std::vector<int64_t> shape;
  };
  bool writesWholeOutputs() const override { return true; }
  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    // Plan i produces output i.
    for (size_t i = 0; i < plans_.size(); ++i) {
      StridedCopy(in[0], plans_[i].base, plans_[i].strides, out[i].data, plans_[i].shape, elem_size_);
    }
  }

 protected:
  // The input's row-major strides, from which subclasses derive their plans.
  explicit ViewKernel(const KernelSetup& s)
      : elem_size_(ElemSize(s.in_elems[0])),
        in_shape_(shapeOf(s.inputs[0])),
        in_strides_(RowMajorStrides(in_shape_)) {}
  size_t elem_size_;
  std::vector<int64_t> in_shape_, in_strides_;
  std::vector<Plan> plans_;
};

class TransposeKernel : public ViewKernel {
 public:
  // Output axis k walks input axis dims[k]. For example, shape {2,3} has strides {3,1}, and dims
  // {1,0} gives strides {1,3} over the output {3,2}.
  TransposeKernel(const zemi::TransposeNode& node, const KernelSetup& s) : ViewKernel(s) {
    const std::vector<int64_t> dims = node.dims.toVector();
    Plan plan{0, {}, shapeOf(s.outputs[0])};
    for (int64_t d : dims) plan.strides.push_back(in_strides_[NormalizeAxis(d, in_shape_.size(), "dim")]);
    plans_.push_back(plan);
  }
};

class SliceKernel : public ViewKernel {
 public:
  // Axes past the slice lists keep the input stride and the output extent.
  SliceKernel(const zemi::SliceNode& node, const KernelSetup& s) : ViewKernel(s) {
    const std::vector<int64_t> begin = node.begin.toVector(), end = node.end.toVector(),
                               stride = node.stride.toVector();
    Plan plan{0, in_strides_, shapeOf(s.outputs[0])};
    for (size_t d = 0; d < begin.size() && d < in_shape_.size(); ++d) {
      // The base moves to the resolved begin, and the step scales the stride. For example, a
      // resolved begin 2 and step 3 on a stride of 1 give base 2 and stride 3.
      const zemi::SliceDim dim = zemi::ResolveSliceDim(begin[d], end[d], stride[d], in_shape_[d]);
      plan.base += dim.begin * in_strides_[d];
      plan.strides[d] = dim.stride * in_strides_[d];
    }
    plans_.push_back(plan);
  }
};

class SplitKernel : public ViewKernel {
 public:
  // Each output keeps the input strides and starts where the previous one ended along the axis.
  // For example, extent 5 split into {2,3} gives bases 0 and 2 × stride.
  SplitKernel(const zemi::SplitNode& node, const KernelSetup& s) : ViewKernel(s) {
    const int64_t axis = NormalizeAxis(node.axis, in_shape_.size(), "axis");
    int64_t offset = 0;
    for (const zemi::TensorType& type : s.outputs) {
      const std::vector<int64_t> shape = shapeOf(type);
      plans_.push_back(Plan{offset * in_strides_[axis], in_strides_, shape});
      offset += shape[axis];
    }
  }
};

class UnstackKernel : public ViewKernel {
 public:
  // Output k fixes index k of `dim`, so that axis's stride is dropped from every plan.
  UnstackKernel(const zemi::UnstackNode& node, const KernelSetup& s) : ViewKernel(s) {
    const int64_t dim = NormalizeAxis(node.dim, in_shape_.size(), "dim");
    std::vector<int64_t> strides = in_strides_;
    strides.erase(strides.begin() + dim);
    for (size_t k = 0; k < s.outputs.size(); ++k) {
      plans_.push_back(Plan{static_cast<int64_t>(k) * in_strides_[dim], strides, shapeOf(s.outputs[k])});
    }
  }
};

// ---------------------------------------------------------------------------
// Joining: the output is, for each of `outer` blocks, each input's block of
// bytes in turn.

class JoinKernel : public Kernel {
 public:
  bool writesWholeOutputs() const override { return true; }
  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    auto* dst = static_cast<unsigned char*>(out[0].data);
    // `row` is the bytes of one outer block of the output: one block from each input in turn.
    int64_t row = 0;
    for (size_t j = 0; j < in.size(); ++j) row += blocks_[j];
    // Each outer block is copied by one thread, whole.
    ParallelFor(outer_, 1, [&](int64_t b, int64_t e) {
      for (int64_t o = b; o < e; ++o) {
        unsigned char* p = dst + o * row;
        for (size_t j = 0; j < in.size(); ++j) {
          // For example, joining float inputs {2,2} and {2,3} on axis 1 gives outer 2 and blocks
          // of 8 and 12 bytes. Output block o holds input 0's bytes [8o, 8o+8) and then input 1's
          // bytes [12o, 12o+12).
          std::memcpy(p, static_cast<const unsigned char*>(in[j].data) + o * blocks_[j],
                      static_cast<size_t>(blocks_[j]));
          p += blocks_[j];
        }
      }
    });
  }

 protected:
  // Inputs joined along `axis` of their shapes (a new axis for a stack).
  void plan(const KernelSetup& s, int64_t axis) {
    const size_t elem_size = ElemSize(s.in_elems[0]);
    const std::vector<int64_t> first = shapeOf(s.inputs[0]);
    outer_ = 1;
    for (int64_t d = 0; d < axis; ++d) outer_ *= first[d];
    for (const zemi::TensorType& type : s.inputs) {
      const std::vector<int64_t> shape = shapeOf(type);
      int64_t block = static_cast<int64_t>(elem_size);
      for (size_t d = static_cast<size_t>(axis); d < shape.size(); ++d) block *= shape[d];
      blocks_.push_back(block);
    }
  }
  int64_t outer_ = 1;
  std::vector<int64_t> blocks_;  // bytes per outer block, per input
};

class StackKernel : public JoinKernel {
 public:
  StackKernel(const zemi::StackNode& node, const KernelSetup& s) {
    const int64_t rank = static_cast<int64_t>(s.inputs[0]->shape.size());
    int64_t dim = node.dim;
    // A negative dim counts over the output's rank, one more than the inputs'. For example, rank 2
    // and dim -1 give 2.
    if (dim < 0) dim += rank + 1;
    plan(s, dim);
  }
};

class ConcatKernel : public JoinKernel {
 public:
  ConcatKernel(const zemi::ConcatNode& node, const KernelSetup& s) {
    plan(s, NormalizeAxis(node.axis, s.inputs[0]->shape.size(), "axis"));
  }
};

// ---------------------------------------------------------------------------
// Reordering along dims: one table of source offsets per output dim.

class TableKernel : public Kernel {
 public:
  bool writesWholeOutputs() const override { return true; }
  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    // An empty fill_ is passed as null.
    IndexedCopy(in[0].data, tables_, out[0].data, shape_, elem_size_, fill_.empty() ? nullptr : fill_.data());
  }

 protected:
  explicit TableKernel(const KernelSetup& s)
      : elem_size_(ElemSize(s.in_elems[0])), shape_(shapeOf(s.outputs[0])) {
    const std::vector<int64_t> in_shape = shapeOf(s.inputs[0]);
    const std::vector<int64_t> strides = RowMajorStrides(in_shape);
    // Each table starts as the identity along its input axis, holding element offsets (index ×
    // stride) and sized to the input extent. Subclasses replace or resize the tables where the
    // output differs.
    for (size_t d = 0; d < in_shape.size(); ++d) tables_.push_back(IdentityTable(in_shape[d], strides[d]));
    in_strides_ = strides;
  }
  size_t elem_size_;
  std::vector<int64_t> shape_, in_strides_;
  std::vector<std::vector<int64_t>> tables_;
  std::vector<unsigned char> fill_;
};

class SwapOrderKernel : public TableKernel {
 public:
  SwapOrderKernel(const zemi::SwapOrderNode& node, const KernelSetup& s) : TableKernel(s) {
    const int64_t axis = NormalizeAxis(node.axis, shape_.size(), "axis");
    const std::vector<int64_t> order = node.order.toVector();
    // Output index i along the axis reads input index order[i]. Only the first min(order size,
    // extent) entries change; the rest stay the identity.
    for (size_t i = 0; i < order.size() && i < tables_[axis].size(); ++i) {
      tables_[axis][i] = order[i] * in_strides_[axis];
    }
  }
};

// torch.roll: out[(i + shift) mod n] = in[i] along each dim, or over the
// flattened tensor when no dims are given.
class RollKernel : public TableKernel {
 public:
  RollKernel(const zemi::RollNode& node, const KernelSetup& s) : TableKernel(s) {
    const std::vector<int64_t> shifts = node.shifts.toVector();
    const std::vector<int64_t> dims = node.dims.defined() ? node.dims.value().toVector() : std::vector<int64_t>();
    auto roll = [](int64_t extent, int64_t shift, int64_t stride) {
      std::vector<int64_t> table(static_cast<size_t>(extent));
      for (int64_t i = 0; i < extent; ++i) {
        // The remainder is made non-negative for any shift sign. For example, n 5 and shift 2 give
        // out[0] = in[3] and out[2] = in[0]; shift -7 gives out[0] = in[2].
        const int64_t from = ((i - shift) % extent + extent) % extent;
        table[i] = from * stride;
      }
      return table;
    };
    // With no dims, the tensor is rolled as one flat row-major axis of stride 1 by shifts[0]. An
    // empty tensor gets an empty table so that the modulo never divides by 0.
    if (dims.empty()) {
      const int64_t n = numel(shape_);
      shape_ = {n};
      tables_ = {n == 0 ? std::vector<int64_t>() : roll(n, shifts.empty() ? 0 : shifts[0], 1)};
      return;
    }
    for (size_t i = 0; i < dims.size(); ++i) {
      const int64_t d = NormalizeAxis(dims[i], shape_.size(), "dim");
      // shifts[i] pairs with dims[i]. A zero extent is skipped, since it has nothing to move and
      // would divide by 0.
      if (shape_[d] > 0) tables_[d] = roll(shape_[d], shifts[i], in_strides_[d]);
    }
  }
};

// Pads (or, with negative counts, crops) each dim by a (before, after) pair.
// Outside the input: the value (CONSTANT), numpy's reflect (REFLECTION, the
// edge not repeated), the edge (REPLICATION) or numpy's symmetric (SYMMETRIC,
// the edge repeated).
class PadKernel : public TableKernel {
 public:
  PadKernel(const zemi::PadNode& node, const KernelSetup& s) : TableKernel(s) {
    using Mode = zemi::PadNode::Mode;
    const std::vector<int64_t> padding = node.padding.toVector();
    const Mode mode = node.mode;
    // fill_ holds the bytes of the node's value, or 0 when it has none. The CONSTANT entries left
    // at -1 take this value.
    fill_ = ConstantBytes(s, node.value.defined() ? ScalarValue(node.value) : 0.0);
    const std::vector<int64_t> in_shape = shapeOf(s.inputs[0]);
    for (size_t d = 0; d < in_shape.size(); ++d) {
      // Only the before count of each pair is read; the after count shows only in the output
      // extent. A negative before crops: before -1 makes output index i read input i+1.
      const int64_t n = in_shape[d], before = padding.at(2 * d);
      std::vector<int64_t>& table = tables_[d];
      table.assign(static_cast<size_t>(shape_[d]), -1);
      for (int64_t i = 0; i < shape_[d]; ++i) {
        int64_t src = i - before;
        if (src < 0 || src >= n) {
          // With an empty input axis, or in CONSTANT mode, the entry stays -1.
          if (n == 0 || mode == Mode::CONSTANT) continue;
          if (mode == Mode::REFLECTION) {  // reflect about the edge elements
            // For example, n 4 gives period 6: -1 reads 1 and 4 reads 2, so the edge is not
            // repeated. With n 1 the period is 0 and every position reads index 0.
            const int64_t period = 2 * (n - 1);
            src = period == 0 ? 0 : ((src % period) + period) % period;
            if (src >= n) src = period - src;
          } else if (mode == Mode::REPLICATION) {
            src = std::min(std::max<int64_t>(src, 0), n - 1);
          } else {  // symmetric: reflect about the edges themselves
            // For example, n 4 gives period 8: -1 reads 0 and 4 reads 3, so the edge is repeated.
            const int64_t period = 2 * n;
            src = ((src % period) + period) % period;
            if (src >= n) src = period - 1 - src;
          }
        }
        table[i] = src * in_strides_[d];
      }
    }
  }
};

// Grows dims to a multiple of their unit: the input at the start of each dim,
// the added entries zero.
class AlignAxisKernel : public TableKernel {
 public:
  explicit AlignAxisKernel(const KernelSetup& s) : TableKernel(s) {
    fill_ = ConstantBytes(s, 0.0);
    // The input's identity entries stay at the start of each axis; the grown entries are -1 and
    // take the zero fill.
    for (size_t d = 0; d < shape_.size(); ++d) tables_[d].resize(static_cast<size_t>(shape_[d]), -1);
  }
};

// Keeps the valid entries of the named distributions' axes, in order.
class PruneAxisKernel : public TableKernel {
 public:
  PruneAxisKernel(const zemi::PruneAxisNode& node, const KernelSetup& s) : TableKernel(s) {
    // Each index names one distribution of the input type. The axis it prunes is that
    // distribution's first merged axis.
    const zemi::Array<zemi::MergedAxisDistr>& distrs = s.inputs[0]->merged_distrs;
    for (int64_t index : node.index) {
      ORVANE_CHECK(index >= 0 && index < static_cast<int64_t>(distrs.size()),
                   "PruneAxis index {} names no distribution", index);
      const zemi::MergedAxisDistr distr = distrs[index];
      const int64_t axis = NormalizeAxis(distr->merged_axis[0], shape_.size(), "axis");
      std::vector<int64_t> table;
      int64_t i = 0;
      // The table keeps the input positions whose mask entry is true, in order. For example, a
      // mask {true, false, true} gives {0, 2 × stride}.
      for (bool valid : distr->valid_mask) {
        if (valid) table.push_back(i * in_strides_[axis]);
        ++i;
      }
      tables_[axis] = table;
    }
  }
};

// torch.nn.functional.channel_shuffle: output channel o takes input channel
// (o % groups) * (C / groups) + o / groups.
class ChannelShuffleKernel : public TableKernel {
 public:
  ChannelShuffleKernel(const zemi::ChannelShuffleNode& node, const KernelSetup& s) : TableKernel(s) {
    const int64_t groups = node.groups;
    const int64_t axis = channelAxis(s.inputs[0]);
    const int64_t channels = shape_[axis];
    for (int64_t o = 0; o < channels; ++o) {
      // For example, 6 channels in 2 groups take input channels 0, 3, 1, 4, 2, 5.
      tables_[axis][o] = ((o % groups) * (channels / groups) + o / groups) * in_strides_[axis];
    }
  }
  // The layout's C axis, else dim 1.
  static int64_t channelAxis(const zemi::TensorType& type) {
    const std::string text = type->layout.defined() ? type->layout.toString() : std::string();
    const size_t c = text.find('C');
    // The 'C' position counts only when the layout has one letter per dim.
    return (c != std::string::npos && text.size() == type->shape.size()) ? static_cast<int64_t>(c) : 1;
  }
};

// (*, C*r*r, H, W) to (*, C, H*r, W*r): output (c, h*r + i, w*r + j) takes
// input (c*r*r + i*r + j, h, w). C, H and W are the layout's axes when it
// names all three, else the last three dims.
class PixelShuffleKernel : public ViewKernel {
 public:
  PixelShuffleKernel(const zemi::PixelShuffleNode& node, const KernelSetup& s) : ViewKernel(s) {
    const int64_t r = node.upscale_factor;
    const int64_t rank = static_cast<int64_t>(in_shape_.size());
    int64_t c = rank - 3, h = rank - 2, w = rank - 1;
    const zemi::TensorType& type = s.inputs[0];
    const std::string text = type->layout.defined() ? type->layout.toString() : std::string();
    if (static_cast<int64_t>(text.size()) == rank && text.find('C') != std::string::npos &&
        text.find('H') != std::string::npos && text.find('W') != std::string::npos) {
      c = static_cast<int64_t>(text.find('C'));
      h = static_cast<int64_t>(text.find('H'));
      w = static_cast<int64_t>(text.find('W'));
    }
    // The output dims with H and W split into (extent, r), in output order.
    const std::vector<int64_t> out = shapeOf(s.outputs[0]);
    // Each H and W axis becomes two plan axes, (extent / r, r), so the plan has rank + 2 axes in
    // output order. The r steps walk the channel axis: stride C × r under H and C under W. The
    // channel axis itself steps by C × r × r. For example, r 2 over C, H, W gives strides {4C, H,
    // 2C, W, C}.
    Plan plan{0, {}, {}};
    for (int64_t d = 0; d < rank; ++d) {
      if (d == h || d == w) {
        plan.shape.push_back(out[d] / r);
        plan.strides.push_back(in_strides_[d]);
        plan.shape.push_back(r);
        plan.strides.push_back(in_strides_[c] * (d == h ? r : 1));
      } else {
        plan.shape.push_back(out[d]);
        plan.strides.push_back(d == c ? in_strides_[c] * r * r : in_strides_[d]);
      }
    }
    plans_.push_back(plan);
  }
};

// Broadcasts the input to the output shape (numpy rules).
class ExpandKernel : public ViewKernel {
 public:
  explicit ExpandKernel(const KernelSetup& s) : ViewKernel(s) {
    const std::vector<int64_t> out = shapeOf(s.outputs[0]);
    // BroadcastStrides gives the input strides aligned to the output shape.
    plans_.push_back(Plan{0, BroadcastStrides(in_shape_, out), out});
  }
};

// Converts every element to the output's element type.
class CastKernel : public Kernel {
 public:
  explicit CastKernel(const KernelSetup& s) : from_(s.in_elems[0]), to_(s.out_elems[0]) {}
  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    // The two element types may differ, so elements are converted rather than copied.
    ConvertParallel(in[0].data, from_, out[0].data, to_, out[0].numel());
  }

 private:
  Elem from_, to_;
};

// ---------------------------------------------------------------------------
// Resampling: separable along every axis whose extent changes, computed in
// double. Nearest takes floor(dst * in / out); linear and cubic place output
// pixel centres at (dst + 0.5) * in / out - 0.5 (or dst * (in - 1) / (out - 1)
// with aligned corners), as PyTorch does.

enum class Sampling { Nearest, Linear, Cubic };

// One input index along an axis and its weight in an output value.
struct Tap {
  int64_t index;
  double weight;
};

// For every output index along one axis, the input indices it reads and their weights, with
// `scale` = in / out.
std::vector<std::vector<Tap>> taps(int64_t in, int64_t out, Sampling mode, bool align_corners) {
  std::vector<std::vector<Tap>> result(static_cast<size_t>(out));
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  auto clamp = [in](int64_t i) { return std::min(std::max<int64_t>(i, 0), in - 1); };
  for (int64_t j = 0; j < out; ++j) {
    if (mode == Sampling::Nearest) {
      // For example, in 3 and out 5 give scale 0.6, so output 4 reads floor(2.4) = 2.
      result[j].push_back({clamp(static_cast<int64_t>(std::floor(j * scale))), 1.0});
      continue;
    }
    // With aligned corners, a single output reads position 0.
    double src = align_corners ? (out > 1 ? j * static_cast<double>(in - 1) / (out - 1) : 0.0)
                               : (j + 0.5) * scale - 0.5;
    if (mode == Sampling::Linear) {
      // Positions before the first centre read index 0 alone. i0 is capped at the last index, and
      // a zero weight drops the second tap. For example, in 2 and out 4 give position 0.25 at j 1
      // (weights 0.75 and 0.25 on 0 and 1). At j 3 the position is 1.25, and both taps land on
      // index 1, summing to 1.
      src = std::max(src, 0.0);
      const int64_t i0 = std::min(static_cast<int64_t>(std::floor(src)), in - 1);
      const double w = src - static_cast<double>(i0);
      result[j].push_back({i0, 1.0 - w});
      if (w > 0) result[j].push_back({clamp(i0 + 1), w});
    } else {
      const int64_t i0 = static_cast<int64_t>(std::floor(src));
      const double t = src - static_cast<double>(i0);
      // Cubic convolution with A = -0.75 over taps i0-1 to i0+2, each clamped to the axis. At t 0
      // the weights are {0, 1, 0, 0}, so a position on a pixel copies it.
      const double A = -0.75;
      auto near = [A](double x) { return ((A + 2) * x - (A + 3)) * x * x + 1; };
      auto far = [A](double x) { return ((A * x - 5 * A) * x + 8 * A) * x - 4 * A; };
      const double w[4] = {far(t + 1), near(t), near(1 - t), far(2 - t)};
      for (int k = 0; k < 4; ++k) result[j].push_back({clamp(i0 - 1 + k), w[k]});
    }
  }
  return result;
}

// Nearest resampling moves elements: a table of the source of every output
// index along each axis whose extent changes.
class NearestKernel : public TableKernel {
 public:
  // Axes whose extent does not change keep their identity tables.
  explicit NearestKernel(const KernelSetup& s) : TableKernel(s) {
    const std::vector<int64_t> in_shape = shapeOf(s.inputs[0]);
    for (size_t d = 0; d < in_shape.size(); ++d) {
      if (in_shape[d] == shape_[d]) continue;
      const std::vector<std::vector<Tap>> tap = taps(in_shape[d], shape_[d], Sampling::Nearest, false);
      tables_[d].resize(tap.size());
      // A nearest tap list has one entry, of weight 1.
      for (size_t j = 0; j < tap.size(); ++j) tables_[d][j] = tap[j][0].index * in_strides_[d];
    }
  }
};

class ResampleKernel : public Kernel {
 public:
  ResampleKernel(const KernelSetup& s, Sampling mode, bool align_corners)
      : elem_(s.in_elems[0]), in_shape_(shapeOf(s.inputs[0])), out_shape_(shapeOf(s.outputs[0])) {
    // axes_ and taps_ run in parallel: one list of taps per changing axis, in axis order.
    for (size_t d = 0; d < in_shape_.size(); ++d) {
      if (in_shape_[d] != out_shape_[d]) {
        axes_.push_back(static_cast<int64_t>(d));
        taps_.push_back(taps(in_shape_[d], out_shape_[d], mode, align_corners));
      }
    }
  }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    // The whole input is converted to double, then resampled one axis at a time into a new buffer.
    // `shape` tracks the extents so far, so later axes see the new extents of earlier ones.
    std::vector<int64_t> shape = in_shape_;
    std::vector<double> data(static_cast<size_t>(numel(shape)));
    ConvertBuffer(in[0].data, elem_, data.data(), Elem::F64, numel(shape));
    for (size_t k = 0; k < axes_.size(); ++k) {
      const int64_t axis = axes_[k];
      int64_t outer = 1, inner = 1;
      for (int64_t d = 0; d < axis; ++d) outer *= shape[d];
      for (size_t d = static_cast<size_t>(axis) + 1; d < shape.size(); ++d) inner *= shape[d];
      const int64_t n_in = shape[axis], n_out = out_shape_[axis];
      std::vector<double> next(static_cast<size_t>(outer * n_out * inner));
      const std::vector<std::vector<Tap>>& tap = taps_[k];
      // Each (outer, j) row writes `inner` contiguous doubles, a weighted sum of the input rows
      // its taps name.
      ParallelFor(outer * n_out, 16, [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) {
          const int64_t o = r / n_out, j = r % n_out;
          double* dst = next.data() + r * inner;
          std::fill(dst, dst + inner, 0.0);
          for (const Tap& t : tap[j]) {
            const double* src = data.data() + (o * n_in + t.index) * inner;
            for (int64_t i = 0; i < inner; ++i) dst[i] += t.weight * src[i];
          }
        }
      });
      data.swap(next);
      shape[axis] = n_out;
    }
    // The result returns to the input's element type through ConvertBuffer.
    ConvertBuffer(data.data(), Elem::F64, out[0].data, elem_, out[0].numel());
  }

 private:
  Elem elem_;
  std::vector<int64_t> in_shape_, out_shape_;
  std::vector<int64_t> axes_;
  std::vector<std::vector<std::vector<Tap>>> taps_;
};

// Resampling computes weighted sums, which bool elements are excluded from.
bool resampleSupports(const KernelSetup& s) { return sameElems(s) && s.in_elems[0] != Elem::Bool; }

// The kernel K of a node: made from the node where K reads its fields, from
// the setup alone where it needs none.
template <typename XNode, typename K>
std::unique_ptr<Kernel> makeShape(const XNode& node, const KernelSetup& s) {
  // K is built from the node when it has a (node, setup) constructor, else from the setup alone.
  if constexpr (std::is_constructible_v<K, const XNode&, const KernelSetup&>) {
    return std::make_unique<K>(node, s);
  } else {
    return std::make_unique<K>(s);
  }
}

ORVANE_REGISTER_KERNEL(zemi::ReshapeNode, sameElems, makeShape<zemi::ReshapeNode, CopyKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::SqueezeNode, sameElems, makeShape<zemi::SqueezeNode, CopyKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::CopyNode, sameElems, makeShape<zemi::CopyNode, CopyKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::TransposeNode, sameElems, makeShape<zemi::TransposeNode, TransposeKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::SliceNode, sameElems, makeShape<zemi::SliceNode, SliceKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::SplitNode, sameElems, makeShape<zemi::SplitNode, SplitKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::UnstackNode, sameElems, makeShape<zemi::UnstackNode, UnstackKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::StackNode, sameElems, makeShape<zemi::StackNode, StackKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::SwapOrderNode, sameElems, makeShape<zemi::SwapOrderNode, SwapOrderKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::RollNode, sameElems, makeShape<zemi::RollNode, RollKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::ConcatNode, sameElems, makeShape<zemi::ConcatNode, ConcatKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::PadNode, sameElems, makeShape<zemi::PadNode, PadKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::AlignAxisNode, sameElems, makeShape<zemi::AlignAxisNode, AlignAxisKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::PruneAxisNode, sameElems, makeShape<zemi::PruneAxisNode, PruneAxisKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::ChannelShuffleNode, sameElems,
                       makeShape<zemi::ChannelShuffleNode, ChannelShuffleKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::PixelShuffleNode, sameElems, makeShape<zemi::PixelShuffleNode, PixelShuffleKernel>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::ExpandNode, sameElems, makeShape<zemi::ExpandNode, ExpandKernel>, kMoves);
// Cast accepts any pair of element types and checks only the counts of inputs and outputs.
ORVANE_REGISTER_KERNEL(
    zemi::CastNode, [](const KernelSetup& s) { return s.in_elems.size() == 1 && s.out_elems.size() == 1; },
    makeShape<zemi::CastNode, CastKernel>);

Sampling samplingOf(zemi::UpsampleNode::Interpolation mode) {
  switch (mode) {
    case zemi::UpsampleNode::Interpolation::NEAREST: return Sampling::Nearest;
    case zemi::UpsampleNode::Interpolation::BILINEAR: return Sampling::Linear;
    // Every mode other than NEAREST and BILINEAR resamples as cubic.
    default: return Sampling::Cubic;
  }
}

bool nearest(const zemi::UpsampleNode& node) {
  return node.interpolation == zemi::UpsampleNode::Interpolation::NEAREST;
}

bool nearest(const zemi::ResizeNode& node) {
  return node.interpolation == zemi::ResizeInterpolation::INTER_NEAREST;
}

ORVANE_REGISTER_KERNEL(
    zemi::UpsampleNode, resampleSupports,
    [](const zemi::UpsampleNode& node, const KernelSetup& s) -> std::unique_ptr<Kernel> {
      // Nearest resampling is a table copy. The other modes go through ResampleKernel with the
      // node's align_corners. The last argument is given nearest(node).
      if (nearest(node)) return std::make_unique<NearestKernel>(s);
      return std::make_unique<ResampleKernel>(s, samplingOf(node.interpolation), node.align_corners);
    },
    [](const zemi::UpsampleNode& node) { return nearest(node); });
ORVANE_REGISTER_KERNEL(
    zemi::ResizeNode, resampleSupports,
    [](const zemi::ResizeNode& node, const KernelSetup& s) -> std::unique_ptr<Kernel> {
      if (nearest(node)) return std::make_unique<NearestKernel>(s);
      // Any interpolation of a Resize other than nearest resamples linearly, without aligned
      // corners.
      return std::make_unique<ResampleKernel>(s, Sampling::Linear, false);
    },
    [](const zemi::ResizeNode& node) { return nearest(node); });

}  // namespace

}  // namespace ambra
}  // namespace orvane
