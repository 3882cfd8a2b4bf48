// Max and average pooling in one to three dimensions. Max pooling skips the
// padding (a window wholly in it gives the lowest value of the type) and
// takes a NaN as the maximum; it computes in every element type. Average
// pooling (floats) divides by divisor_override when set, else by the window
// size with count_include_pad, else by the window's elements inside the input.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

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

class PoolKernel : public Kernel {
 public:
  PoolKernel(const KernelSetup& s, const zemi::SpatialGeometry& g, const PoolMode& mode)
      : elem_(s.in_elems[0]),
        average_(mode.average),
        include_pad_(mode.include_pad),
        divisor_(mode.divisor),
        taps_(MakeWindowTaps(g, Border::kZeros)),
        x_(TensorStrides(s.inputs[0]->shape.toVector(), g)),
        y_(TensorStrides(s.outputs[0]->shape.toVector(), g)) {}

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      if constexpr (std::is_floating_point_v<T>) {
        if (average_) return compute<T, true>(in[0].as<T>(), out[0].as<T>());
      }
      compute<T, false>(in[0].as<T>(), out[0].as<T>());
    });
  }

 private:
  template <typename T, bool kAverage>
  void compute(const T* x, T* y) const {
    const int64_t kd_n = taps_.axes[0].taps, kh_n = taps_.axes[1].taps, kw_n = taps_.axes[2].taps;
    const int64_t channels = y_.channels;
    ForEachWindow(y_.batch * channels, taps_,
                  [&](int64_t task, int64_t od, int64_t oh, int64_t ow, const int64_t* td, const int64_t* th,
                      const int64_t* tw) {
      const int64_t n = task / channels, c = task % channels;
      const T* xc = x + n * x_.batch_stride + c * x_.channel_stride;
      double sum = 0;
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
            if constexpr (kAverage) {
              sum += static_cast<double>(v);
              ++inside;
            } else if constexpr (std::is_floating_point_v<T>) {
              if (v > best || std::isnan(v)) best = v;
            } else {
              if (v > best) best = v;
            }
          }
        }
      }
      T result = best;
      if constexpr (kAverage) {
        const int64_t count = divisor_ != 0 ? divisor_ : include_pad_ ? kd_n * kh_n * kw_n : inside;
        result = static_cast<T>(sum / static_cast<double>(count));
      }
      y[n * y_.batch_stride + c * y_.channel_stride + od * y_.stride[0] + oh * y_.stride[1] + ow * y_.stride[2]] =
          result;
    });
  }

  Elem elem_;
  bool average_;
  bool include_pad_;
  int64_t divisor_;
  WindowTaps taps_;
  WindowStrides x_, y_;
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
    return onednn::ForThreadCount([s, g, algorithm] { return libraryPool(s, g, algorithm); });
  } catch (const dnnl::error&) {
    return nullptr;  // no primitive for this combination
  }
}

template <typename XNode, bool kAverage>
std::unique_ptr<Kernel> makePool(const XNode& node, const KernelSetup& s) {
  PoolMode mode;
  if constexpr (kAverage) mode = PoolMode{true, node.count_include_pad, node.divisor_override};
  const zemi::SpatialGeometry g = zemi::NodeGeometry(node, s.inputs[0]);
  bool known = g.in_channels >= 0;
  for (int64_t i = 0; i < g.dims; ++i) known = known && g.axes[i].input >= 0 && g.axes[i].output >= 1;
  ORVANE_CHECK(known, "operation {} ({}) has unknown extents", s.op->op_id, s.op->typeKey());
  if (std::unique_ptr<Kernel> fast = makeLibraryPool(s, g, mode)) return fast;
  return std::make_unique<PoolKernel>(s, g, mode);
}

// One input and one output of one element type; average pooling in floats.
template <bool kAverage>
bool supportsPool(const KernelSetup& s) {
  return s.in_elems.size() == 1 && s.out_elems.size() == 1 && s.in_elems[0] == s.out_elems[0] &&
         (!kAverage || IsFloat(s.in_elems[0]));
}

ORVANE_REGISTER_KERNEL(zemi::MaxPool1dNode, supportsPool<false>, makePool<zemi::MaxPool1dNode, false>);
ORVANE_REGISTER_KERNEL(zemi::MaxPool2dNode, supportsPool<false>, makePool<zemi::MaxPool2dNode, false>);
ORVANE_REGISTER_KERNEL(zemi::MaxPool3dNode, supportsPool<false>, makePool<zemi::MaxPool3dNode, false>);
ORVANE_REGISTER_KERNEL(zemi::AvgPool1dNode, supportsPool<true>, makePool<zemi::AvgPool1dNode, true>);
ORVANE_REGISTER_KERNEL(zemi::AvgPool2dNode, supportsPool<true>, makePool<zemi::AvgPool2dNode, true>);
ORVANE_REGISTER_KERNEL(zemi::AvgPool3dNode, supportsPool<true>, makePool<zemi::AvgPool3dNode, true>);

}  // namespace

}  // namespace ambra
}  // namespace orvane
