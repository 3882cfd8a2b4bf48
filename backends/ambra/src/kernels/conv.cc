// Convolutions and transposed convolutions in one to three dimensions: every
// stride, pad, dilation, group and output pad; a padding mode other than
// zeros reads the border the mode builds (as if the input were padded first).
// Inputs: input, weights, optional bias. Floats accumulate in double; integers
// wrap in their own width (accumulated modulo 2^64, then narrowed).
#include <type_traits>

#include "kernel.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/ops/conv.h"
#include "window.h"

namespace orvane {
namespace ambra {

namespace {

template <typename T>
using Accumulator = std::conditional_t<std::is_floating_point_v<T>, double, uint64_t>;


class ConvKernel : public Kernel {
 public:
  ConvKernel(const KernelSetup& s, const zemi::SpatialGeometry& g, Border border)
      : elem_(s.in_elems[0]),
        transposed_(g.kind == zemi::WindowKind::kTransposed),
        groups_(g.groups),
        has_bias_(s.inputs.size() > 2),
        taps_(MakeWindowTaps(g, border)),
        x_(TensorStrides(s.inputs[0]->shape.toVector(), g)),
        y_(TensorStrides(s.outputs[0]->shape.toVector(), g)) {
    const std::vector<int64_t> wshape = s.inputs[1]->shape.toVector();
    const std::vector<int64_t> ws = RowMajorStrides(wshape);
    w_out_ = ws[g.weights_out_index];
    w_in_ = ws[g.weights_in_index];
    for (int64_t i = 0; i < g.dims; ++i) w_tap_[Slot3(g, i)] = ws[g.axes[i].kernel_index];
  }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      if constexpr (!std::is_same_v<T, bool>) compute<T>(in, out);
    });
  }

 private:
  template <typename T>
  void compute(const std::vector<KTensor>& in, const std::vector<KTensor>& out) const {
    using A = Accumulator<T>;
    const T* x = in[0].as<T>();
    const T* w = in[1].as<T>();
    const T* b = has_bias_ ? in[2].as<T>() : nullptr;
    T* y = out[0].as<T>();
    const int64_t c_out = y_.channels;
    const int64_t out_per_group = c_out / groups_;
    const int64_t in_per_group = x_.channels / groups_;
    const int64_t kd_n = taps_.axes[0].taps, kh_n = taps_.axes[1].taps, kw_n = taps_.axes[2].taps;
    ForEachWindow(y_.batch * c_out, taps_,
                  [&](int64_t task, int64_t od, int64_t oh, int64_t ow, const int64_t* td,
                      const int64_t* th, const int64_t* tw) {
      const int64_t n = task / c_out;
      const int64_t oc = task % c_out;
      const int64_t group = oc / out_per_group;
      A acc = b != nullptr ? static_cast<A>(b[oc]) : A(0);
      for (int64_t icl = 0; icl < in_per_group; ++icl) {
        const int64_t ic = group * in_per_group + icl;
        const T* xc = x + n * x_.batch_stride + ic * x_.channel_stride;
        const T* wc = transposed_ ? w + ic * w_in_ + (oc % out_per_group) * w_out_
                                  : w + oc * w_out_ + icl * w_in_;
        for (int64_t kd = 0; kd < kd_n; ++kd) {
          if (td[kd] < 0) continue;
          for (int64_t kh = 0; kh < kh_n; ++kh) {
            if (th[kh] < 0) continue;
            const T* xr = xc + td[kd] * x_.stride[0] + th[kh] * x_.stride[1];
            const T* wr = wc + kd * w_tap_[0] + kh * w_tap_[1];
            for (int64_t kw = 0; kw < kw_n; ++kw) {
              if (tw[kw] < 0) continue;
              acc += static_cast<A>(xr[tw[kw] * x_.stride[2]]) * static_cast<A>(wr[kw * w_tap_[2]]);
            }
          }
        }
      }
      y[n * y_.batch_stride + oc * y_.channel_stride + od * y_.stride[0] + oh * y_.stride[1] +
        ow * y_.stride[2]] = static_cast<T>(acc);  // integers keep the low bits
    });
  }

  Elem elem_;
  bool transposed_;
  int64_t groups_;
  bool has_bias_;
  WindowTaps taps_;
  WindowStrides x_, y_;
  int64_t w_out_ = 0, w_in_ = 0;
  std::array<int64_t, 3> w_tap_{0, 0, 0};
};

// Input, weights, optional bias and the output of one element type.
bool supportsConv(const KernelSetup& s) {
  if (s.in_elems.size() < 2 || s.in_elems.size() > 3 || s.out_elems.size() != 1) return false;
  for (Elem e : s.in_elems) {
    if (e != s.out_elems[0]) return false;
  }
  return s.out_elems[0] != Elem::Bool;
}

// The geometry of a convolution node on the setup's types; every extent must
// be known.
template <typename XNode>
zemi::SpatialGeometry convGeometry(const KernelSetup& s) {
  const auto& node = static_cast<const XNode&>(*s.op.get());
  const zemi::SpatialGeometry g = zemi::NodeGeometry(
      node, s.inputs[0], s.inputs[1], s.inputs.size() > 2 ? s.inputs[2] : zemi::TensorType());
  bool known = g.in_channels >= 0 && g.out_channels >= 0;
  for (int64_t i = 0; i < g.dims; ++i) {
    known = known && g.axes[i].input >= 0 && g.axes[i].kernel >= 0 && g.axes[i].output >= 1;
  }
  ORVANE_CHECK(known, "operation {} ({}) has unknown extents", s.op->op_id, s.op->typeKey());
  return g;
}

template <typename XNode>
std::unique_ptr<Kernel> makeConv(const KernelSetup& s) {
  const zemi::SpatialGeometry g = convGeometry<XNode>(s);
  Border border = Border::kZeros;
  if constexpr (std::is_same_v<XNode, zemi::Conv1dNode> || std::is_same_v<XNode, zemi::Conv2dNode> ||
                std::is_same_v<XNode, zemi::Conv3dNode>) {
    border = static_cast<Border>(static_cast<const XNode&>(*s.op.get()).padding_mode);
  }
  return std::make_unique<ConvKernel>(s, g, border);
}

template <typename XNode>
bool registerConv() {
  return RegisterKernel(std::string(zemi::TypeKeyOf<XNode>()), KernelEntry{supportsConv, makeConv<XNode>});
}

[[maybe_unused]] const bool kRegistered = registerConv<zemi::Conv1dNode>() && registerConv<zemi::Conv2dNode>() &&
                         registerConv<zemi::Conv3dNode>() && registerConv<zemi::ConvTranspose1dNode>() &&
                         registerConv<zemi::ConvTranspose2dNode>() &&
                         registerConv<zemi::ConvTranspose3dNode>();

}  // namespace

}  // namespace ambra
}  // namespace orvane
