// Max and average pooling in one to three dimensions. Max pooling skips the
// padding (a window wholly in it gives the lowest value of the type) and
// takes a NaN as the maximum; it computes in every element type. Average
// pooling (floats) divides by divisor_override when set, else by the window
// size with count_include_pad, else by the window's elements inside the input.
// Both also compute on the codes of quantized values, exactly (MakeCodesPool).
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "exact_codes.h"
#include "kernel.h"
#include "onednn.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/ops/pool_norm.h"
#include "window.h"

namespace orvane {
namespace ambra {

namespace {

// Max pooling, or average pooling with its counting of padded positions and
// its divisor (0: the count).
struct PoolMode {
  bool average = false;
  bool include_pad = false;
  int64_t divisor = 0;
};

// The windows of a pooling: for every output position, the largest element
// inside the input and the sum of those elements (in Sum), their count, and
// the divisor of the average.
class PoolWindows {
 public:
  PoolWindows(const zemi::SpatialGeometry& g, const PoolMode& mode, const std::vector<int64_t>& in_shape,
              const std::vector<int64_t>& out_shape)
      : mode_(mode),
        taps_(MakeWindowTaps(g, Border::kZeros)),
        x_(TensorStrides(in_shape, g)),
        y_(TensorStrides(out_shape, g)) {}

  const PoolMode& mode() const { return mode_; }

  // Calls write(output offset, best, sum, inside, divisor) for every window
  // (best is the lowest number of T, or -infinity, when no element is inside;
  // the sum is taken only for an average).
  template <typename T, typename Sum, typename Write>
  void each(const T* x, Write&& write) const {
    const int64_t kd_n = taps_.axes[0].taps, kh_n = taps_.axes[1].taps, kw_n = taps_.axes[2].taps;
    const int64_t channels = y_.channels;
    const bool average = mode_.average;
    ForEachWindow(y_.batch * channels, taps_,
                  [&](int64_t task, int64_t od, int64_t oh, int64_t ow, const int64_t* td, const int64_t* th,
                      const int64_t* tw) {
      const int64_t n = task / channels, c = task % channels;
      const T* xc = x + n * x_.batch_stride + c * x_.channel_stride;
      Sum sum = 0;
      int64_t inside = 0;
      T best = std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity()
                                                    : std::numeric_limits<T>::lowest();
      for (int64_t kd = 0; kd < kd_n; ++kd) {
        if (td[kd] < 0) continue;
        for (int64_t kh = 0; kh < kh_n; ++kh) {
          if (th[kh] < 0) continue;
          const T* row = xc + td[kd] * x_.stride[0] + th[kh] * x_.stride[1];
          for (int64_t kw = 0; kw < kw_n; ++kw) {
            if (tw[kw] < 0) continue;
            const T v = row[tw[kw] * x_.stride[2]];
            ++inside;
            if (average) {
              sum += static_cast<Sum>(v);
            } else if constexpr (std::is_floating_point_v<T>) {
              if (v > best || std::isnan(v)) best = v;
            } else {
              if (v > best) best = v;
            }
          }
        }
      }
      const int64_t divisor = mode_.divisor != 0 ? mode_.divisor : mode_.include_pad ? kd_n * kh_n * kw_n : inside;
      write(n * y_.batch_stride + c * y_.channel_stride + od * y_.stride[0] + oh * y_.stride[1] + ow * y_.stride[2],
            best, sum, inside, divisor);
    });
  }

 private:
  PoolMode mode_;
  WindowTaps taps_;
  WindowStrides x_, y_;
};

class PoolKernel : public Kernel {
 public:
  PoolKernel(const KernelSetup& s, const zemi::SpatialGeometry& g, const PoolMode& mode)
      : elem_(s.in_elems[0]), windows_(g, mode, s.inputs[0]->shape.toVector(), s.outputs[0]->shape.toVector()) {}

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      T* y = out[0].as<T>();
      const bool average = std::is_floating_point_v<T> && windows_.mode().average;
      windows_.each<T, double>(in[0].as<T>(), [&](int64_t o, T best, double sum, int64_t, int64_t divisor) {
        y[o] = average ? static_cast<T>(sum / static_cast<double>(divisor)) : best;
      });
    });
  }

 private:
  Elem elem_;
  PoolWindows windows_;
};

// Pooling on codes, exactly: the largest code (the rescale keeps the order of
// codes), or the sum of the centred codes over the divisor, mapped once.
class CodesPoolKernel : public Kernel {
 public:
  CodesPoolKernel(const zemi::SpatialGeometry& g, const PoolMode& mode, const zemi::Operation& op,
                  int64_t zero_point, Rescale map)
      : windows_(g, mode, op->inputs[0].tensorType()->shape.toVector(),
                 op->outputs[0].tensorType()->shape.toVector()),
        zero_point_(zero_point),
        map_(map) {}

  bool writesWholeOutputs() const override { return true; }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const Scratch memory(static_cast<uint64_t>(out[0].numel()) * sizeof(int64_t));
    int64_t* codes = memory.as<int64_t>();
    DispatchElem(in[0].elem, [&](auto t) {
      using T = decltype(t);
      if constexpr (std::is_integral_v<T> && sizeof(T) <= 4 && !std::is_same_v<T, bool>) {
        const bool average = windows_.mode().average;
        windows_.each<T, int64_t>(in[0].as<T>(), [&](int64_t o, T best, int64_t sum, int64_t inside,
                                                     int64_t divisor) {
          if (!average) {
            // A window wholly in the padding gives the lowest code.
            codes[o] = inside == 0 ? map_.lowest() : map_(static_cast<i128>(best) - zero_point_);
            return;
          }
          // Padding counts as 0; nothing to average gives 0 (the zero point).
          const i128 centred = static_cast<i128>(sum) - static_cast<i128>(inside) * zero_point_;
          codes[o] = divisor == 0 ? map_(0) : divisor > 0 ? map_(centred, divisor) : map_(-centred, -divisor);
        });
      }
    });
    ConvertParallel(codes, Elem::I64, out[0].data, out[0].elem, out[0].numel());
  }

 private:
  PoolWindows windows_;
  int64_t zero_point_;
  Rescale map_;
};

// ---------------------------------------------------------------------------
// FP32 on the kernel library: max pooling and the two averages. A divisor
// override, and a window that reads padding only, stay on the loops above.

// The dims and strides of a window tensor: batch, channels, spatial axes.
dnnl::memory::desc windowDesc(const WindowStrides& t, int64_t dims) {
  std::vector<int64_t> extents = {t.batch, t.channels}, strides = {t.batch_stride, t.channel_stride};
  for (int64_t i = 3 - dims; i < 3; ++i) {
    extents.push_back(t.extent[i]);
    strides.push_back(t.stride[i]);
  }
  return onednn::PlainDesc(extents, strides);
}

// Max pooling or an average on the library, reading and writing the
// operation's own layouts.
std::unique_ptr<Kernel> libraryPool(const KernelSetup& s, const zemi::SpatialGeometry& g, dnnl::algorithm algorithm) {
  const dnnl::memory::desc src = windowDesc(TensorStrides(s.inputs[0]->shape.toVector(), g), g.dims);
  const dnnl::memory::desc dst = windowDesc(TensorStrides(s.outputs[0]->shape.toVector(), g), g.dims);
  dnnl::memory::dims strides, kernel, dilation, pad_l, pad_r;
  for (int64_t i = 0; i < g.dims; ++i) {
    const zemi::SpatialAxis& a = g.axes[i];
    strides.push_back(a.stride);
    kernel.push_back(a.kernel);
    dilation.push_back(a.dilation - 1);
    pad_l.push_back(a.pad_begin);
    pad_r.push_back(a.pad_end);
  }
  const dnnl::pooling_v2_forward::desc d(dnnl::prop_kind::forward_inference, algorithm, src, dst, strides, kernel,
                                         dilation, pad_l, pad_r);
  const dnnl::pooling_v2_forward::primitive_desc pd(d, onednn::Attr(), onednn::Engine());
  return std::make_unique<onednn::PrimitiveKernel>(dnnl::pooling_v2_forward(pd), src, dst);
}

// Whether some window reads padding only.
bool somePaddingOnly(const WindowTaps& taps) {
  for (const AxisTaps& axis : taps.axes) {
    for (int64_t o = 0; o < axis.out; ++o) {
      const int64_t* row = axis.row(o);
      if (std::all_of(row, row + axis.taps, [](int64_t src) { return src < 0; })) return true;
    }
  }
  return false;
}

std::unique_ptr<Kernel> makeLibraryPool(const KernelSetup& s, const zemi::SpatialGeometry& g, const PoolMode& mode) {
  if (s.in_elems[0] != Elem::F32 || !LibraryKernels() || somePaddingOnly(MakeWindowTaps(g, Border::kZeros))) {
    return nullptr;
  }
  dnnl::algorithm algorithm = dnnl::algorithm::pooling_max;
  if (mode.average) {
    if (mode.divisor != 0) return nullptr;
    algorithm = mode.include_pad ? dnnl::algorithm::pooling_avg_include_padding
                                 : dnnl::algorithm::pooling_avg_exclude_padding;
  }
  try {
    return onednn::ForThreadCount([s, g, algorithm] { return libraryPool(s, g, algorithm); }, onednn::AsMade(s));
  } catch (const dnnl::error&) {
    return nullptr;  // no primitive for this combination
  }
}

template <bool kAverage, typename XNode>
PoolMode poolMode(const XNode& node) {
  if constexpr (kAverage) return PoolMode{true, node.count_include_pad, node.divisor_override};
  return PoolMode{};
}

// The geometry of a pooling node over an input of `input` type; every extent must be known.
template <typename XNode>
zemi::SpatialGeometry poolGeometry(const XNode& node, const zemi::TensorType& input, const zemi::Operation& op) {
  const zemi::SpatialGeometry g = zemi::NodeGeometry(node, input);
  bool known = g.in_channels >= 0;
  for (int64_t i = 0; i < g.dims; ++i) known = known && g.axes[i].input >= 0 && g.axes[i].output >= 1;
  ORVANE_CHECK(known, "operation {} ({}) has unknown extents", op->op_id, op->typeKey());
  return g;
}

template <typename XNode, bool kAverage>
std::unique_ptr<Kernel> makePool(const XNode& node, const KernelSetup& s) {
  const PoolMode mode = poolMode<kAverage>(node);
  const zemi::SpatialGeometry g = poolGeometry(node, s.inputs[0], s.op);
  if (std::unique_ptr<Kernel> fast = makeLibraryPool(s, g, mode)) return fast;
  return std::make_unique<PoolKernel>(s, g, mode);
}

// One input and one output of one element type; average pooling in floats.
template <bool kAverage>
bool supportsPool(const KernelSetup& s) {
  return s.in_elems.size() == 1 && s.out_elems.size() == 1 && s.in_elems[0] == s.out_elems[0] &&
         (!kAverage || IsFloat(s.in_elems[0]));
}

ORVANE_REGISTER_KERNEL(zemi::MaxPool1dNode, supportsPool<false>, makePool<zemi::MaxPool1dNode, false>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::MaxPool2dNode, supportsPool<false>, makePool<zemi::MaxPool2dNode, false>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::MaxPool3dNode, supportsPool<false>, makePool<zemi::MaxPool3dNode, false>, kMoves);
ORVANE_REGISTER_KERNEL(zemi::AvgPool1dNode, supportsPool<true>, makePool<zemi::AvgPool1dNode, true>);
ORVANE_REGISTER_KERNEL(zemi::AvgPool2dNode, supportsPool<true>, makePool<zemi::AvgPool2dNode, true>);
ORVANE_REGISTER_KERNEL(zemi::AvgPool3dNode, supportsPool<true>, makePool<zemi::AvgPool3dNode, true>);

// The pooling of `op` on codes, of the node class XNode (max or average).
template <typename XNode, bool kAverage>
std::unique_ptr<Kernel> codesPool(const zemi::Operation& op, int64_t zero_point, const Rescale& map) {
  const auto* node = dynamic_cast<const XNode*>(op.get());
  if (node == nullptr) return nullptr;
  const zemi::SpatialGeometry g = poolGeometry(*node, op->inputs[0].tensorType(), op);
  return std::make_unique<CodesPoolKernel>(g, poolMode<kAverage>(*node), op, zero_point, map);
}

}  // namespace

std::unique_ptr<Kernel> MakeCodesPool(const zemi::Operation& op, int64_t zero_point, const Rescale& map) {
  std::unique_ptr<Kernel> kernel;
  for (auto make : {codesPool<zemi::MaxPool1dNode, false>, codesPool<zemi::MaxPool2dNode, false>,
                    codesPool<zemi::MaxPool3dNode, false>, codesPool<zemi::AvgPool1dNode, true>,
                    codesPool<zemi::AvgPool2dNode, true>, codesPool<zemi::AvgPool3dNode, true>}) {
    if ((kernel = make(op, zero_point, map))) break;
  }
  return kernel;
}

}  // namespace ambra
}  // namespace orvane
