// Convolutions and transposed convolutions in one to three dimensions: every
// stride, pad, dilation, group and output pad; a padding mode other than
// zeros reads the border the mode builds (as if the input were padded first).
// Inputs: input, weights, optional bias. Floats accumulate in double; integers
// wrap in their own width (accumulated modulo 2^64, then narrowed).
#include <vector>
#include <string>
#include <type_traits>

#include "depthwise.h"
#include "kernel.h"
#include "onednn.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/core/data.h"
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

  // Every output position is one window (bool is never taken).
  bool writesWholeOutputs() const override { return true; }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      if constexpr (std::is_floating_point_v<T>) {
        const int64_t out_per_group = y_.channels / groups_;
        if (out_per_group >= 4 && out_per_group <= kChannelBlock) {
          computeByChannels<T>(in, out);
          return;
        }
      }
      if constexpr (!std::is_same_v<T, bool>) compute<T>(in, out);
    });
  }

 private:
  static constexpr int64_t kChannelBlock = 512;

  // The same sums as compute(), each output's in the same order (from the
  // bias, over input channels, then taps), for all output channels of a
  // group at once: one input element times a row of weights laid out by
  // output channel, a vector loop.
  template <typename T>
  void computeByChannels(const std::vector<KTensor>& in, const std::vector<KTensor>& out) const {
    const T* x = in[0].as<T>();
    const T* w = in[1].as<T>();
    const T* b = has_bias_ ? in[2].as<T>() : nullptr;
    T* y = out[0].as<T>();
    const int64_t out_per_group = y_.channels / groups_;
    const int64_t in_per_group = x_.channels / groups_;
    const int64_t kd_n = taps_.axes[0].taps, kh_n = taps_.axes[1].taps, kw_n = taps_.axes[2].taps;
    const int64_t taps = kd_n * kh_n * kw_n;
    // Weights as [input channel][kd][kh][kw][output channel of the group].
    std::vector<double> packed(static_cast<size_t>(x_.channels * taps * out_per_group));
    for (int64_t ic = 0; ic < x_.channels; ++ic) {
      const int64_t group = ic / in_per_group, icl = ic % in_per_group;
      for (int64_t k = 0; k < taps; ++k) {
        const int64_t kd = k / (kh_n * kw_n), kh = (k / kw_n) % kh_n, kw = k % kw_n;
        const int64_t tap = kd * w_tap_[0] + kh * w_tap_[1] + kw * w_tap_[2];
        double* row = packed.data() + (ic * taps + k) * out_per_group;
        for (int64_t ocl = 0; ocl < out_per_group; ++ocl) {
          const int64_t oc = group * out_per_group + ocl;
          row[ocl] = static_cast<double>(transposed_ ? w[ic * w_in_ + ocl * w_out_ + tap]
                                                     : w[oc * w_out_ + icl * w_in_ + tap]);
        }
      }
    }
    ForEachWindow(y_.batch * groups_, taps_,
                  [&](int64_t task, int64_t od, int64_t oh, int64_t ow, const int64_t* td, const int64_t* th,
                      const int64_t* tw) {
      const int64_t n = task / groups_, group = task % groups_;
      double acc[kChannelBlock];
      for (int64_t ocl = 0; ocl < out_per_group; ++ocl) {
        acc[ocl] = b != nullptr ? static_cast<double>(b[group * out_per_group + ocl]) : 0.0;
      }
      for (int64_t icl = 0; icl < in_per_group; ++icl) {
        const int64_t ic = group * in_per_group + icl;
        const T* xc = x + n * x_.batch_stride + ic * x_.channel_stride;
        for (int64_t kd = 0; kd < kd_n; ++kd) {
          if (td[kd] < 0) continue;
          for (int64_t kh = 0; kh < kh_n; ++kh) {
            if (th[kh] < 0) continue;
            const T* xr = xc + td[kd] * x_.stride[0] + th[kh] * x_.stride[1];
            for (int64_t kw = 0; kw < kw_n; ++kw) {
              if (tw[kw] < 0) continue;
              const double v = static_cast<double>(xr[tw[kw] * x_.stride[2]]);
              const double* row = packed.data() + (ic * taps + (kd * kh_n + kh) * kw_n + kw) * out_per_group;
              for (int64_t ocl = 0; ocl < out_per_group; ++ocl) acc[ocl] += v * row[ocl];
            }
          }
        }
      }
      T* yp = y + n * y_.batch_stride + group * out_per_group * y_.channel_stride + od * y_.stride[0] +
              oh * y_.stride[1] + ow * y_.stride[2];
      for (int64_t ocl = 0; ocl < out_per_group; ++ocl) yp[ocl * y_.channel_stride] = static_cast<T>(acc[ocl]);
    });
  }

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

// ---------------------------------------------------------------------------
// FP32 on the kernel library. A border other than zeros, and negative pads
// (a crop), are built into a padded copy of the input first, which the
// library then convolves without pads.

// The data of parameter input `index` of the operation, when it holds it as
// FP32 (quantized codes reach the kernel as the real values they stand for).
const float* paramsData(const KernelSetup& s, size_t index) {
  if (index >= s.op->inputs.size()) return nullptr;
  const zemi::Params p = zemi::Downcast<zemi::Params>(s.op->inputs[index]);
  if (!p.defined() || !p.hasData()) return nullptr;
  const zemi::TensorType stored = p.tensorType();
  if (!stored.defined() || ElemOf(stored->element_dtype) != Elem::F32) return nullptr;
  if (!p->data || p->data_bytes < static_cast<uint64_t>(s.inputs[index]->numElements()) * sizeof(float)) return nullptr;
  return reinterpret_cast<const float*>(p->data.get());
}

bool negativePads(const zemi::SpatialGeometry& g) {
  for (int64_t i = 0; i < g.dims; ++i) {
    if (g.axes[i].pad_begin < 0 || g.axes[i].pad_end < 0) return true;
  }
  return false;
}

class LibraryConv : public Kernel {
 public:
  LibraryConv(const KernelSetup& s, const zemi::SpatialGeometry& g, Border border)
      : transposed_(g.kind == zemi::WindowKind::kTransposed), x_(TensorStrides(s.inputs[0]->shape.toVector(), g)) {
    const WindowStrides y = TensorStrides(s.outputs[0]->shape.toVector(), g);
    const int64_t first = 3 - g.dims;
    pad_first_ = !transposed_ && (border != Border::kZeros || negativePads(g));
    // Source, padded when built first.
    std::vector<int64_t> src_dims = {x_.batch, x_.channels}, src_strides = {x_.batch_stride, x_.channel_stride};
    std::vector<int64_t> dst_dims = {y.batch, y.channels}, dst_strides = {y.batch_stride, y.channel_stride};
    dnnl::memory::dims strides, dilates, pad_l, pad_r, kernel;
    for (int64_t i = 0; i < g.dims; ++i) {
      const zemi::SpatialAxis& a = g.axes[i];
      if (pad_first_) {
        zemi::SpatialAxis whole = a;
        whole.kernel = whole.stride = whole.dilation = 1;
        whole.output = a.input + a.pad_begin + a.pad_end;
        pad_taps_.axes[first + i] = SlidingTaps(whole, border);
        src_dims.push_back(whole.output);
      } else {
        src_dims.push_back(x_.extent[first + i]);
        src_strides.push_back(x_.stride[first + i]);
      }
      // An output pad beyond the trailing pad adds outputs no input reaches:
      // the library computes the others, the bias fills these.
      const int64_t trailing = pad_first_ ? 0 : a.pad_end - (transposed_ ? a.output_pad : 0);
      computed_[first + i] = y.extent[first + i] + std::min<int64_t>(trailing, 0);
      filled_ = filled_ || trailing < 0;
      dst_dims.push_back(computed_[first + i]);
      dst_strides.push_back(y.stride[first + i]);
      kernel.push_back(a.kernel);
      strides.push_back(a.stride);
      dilates.push_back(a.dilation - 1);
      pad_l.push_back(pad_first_ ? 0 : a.pad_begin);
      pad_r.push_back(std::max<int64_t>(trailing, 0));
    }
    y_ = y;
    ORVANE_CHECK(s.post_ops.empty() || !filled_, "outputs no input reaches take no post-ops");
    const dnnl::memory::desc user_src = pad_first_ ? onednn::PlainDesc(src_dims) : onednn::PlainDesc(src_dims, src_strides);
    if (pad_first_) padded_at_ = parts_.add(user_src.get_size());
    const dnnl::memory::desc user_dst = onednn::PlainDesc(dst_dims, dst_strides);
    const dnnl::memory::desc user_w = weightsDesc(s, g);
    const int64_t c_out = y.channels;
    has_bias_ = s.inputs.size() > 2;
    const dnnl::memory::desc bias_md = onednn::PlainDesc({c_out});
    auto any = [](const dnnl::memory::desc& d) {
      return dnnl::memory::desc(d.dims(), dnnl::memory::data_type::f32, dnnl::memory::format_tag::any);
    };
    const dnnl::memory::desc no_bias;
    const auto kind = dnnl::prop_kind::forward_inference;
    // A pointwise convolution is a matrix product on the tensors as they are;
    // others run faster on the blocked layouts the library picks, their
    // input and output reordered at every run.
    bool pointwise = !transposed_ && !pad_first_;
    for (int64_t i = 0; i < g.dims; ++i) {
      const zemi::SpatialAxis& a = g.axes[i];
      pointwise = pointwise && a.kernel == 1 && a.stride == 1 && a.dilation == 1 && a.pad_begin == 0 && a.pad_end == 0;
    }
    // An input of very few channels is read as it is: the blocked layouts
    // pad its channels to a whole vector (3 to 16), reordering and reading
    // five times the bytes, where the library has a kernel for the plain one.
    const bool few_channels = !transposed_ && !pad_first_ && g.groups == 1 && x_.channels <= 4;
    bool plain_src = pointwise || few_channels;
    dnnl::memory::desc src_md, w_md, dst_md;
    auto build = [&](auto tag, dnnl::algorithm algorithm) {
      using P = decltype(tag);
      const typename P::desc d(kind, algorithm, plain_src ? user_src : any(user_src), any(user_w),
                               has_bias_ ? bias_md : no_bias, pointwise ? user_dst : any(user_dst), strides,
                               dilates, pad_l, pad_r);
      const typename P::primitive_desc pd(d, onednn::PostOpsAttr(s.post_ops, user_dst, true), onednn::Engine());
      // Post-ops only where they cost less than running on their own.
      if (!s.post_ops.empty() && std::string(pd.impl_info_str()).find("gemm") != std::string::npos) {
        throw dnnl::error(dnnl_unimplemented, "post-ops on a matrix-product convolution");
      }
      prim_ = P(pd);
      src_md = pd.src_desc(), w_md = pd.weights_desc(), dst_md = pd.dst_desc();
    };
    // 3x3 windows of stride 1 with constant weights run faster by
    // Winograd's minimal filtering, where the library has it for the shape
    // (its weight transform is too dear to repeat at every run).
    bool winograd = !transposed_ && g.dims == 2 && paramsData(s, 1) != nullptr;
    for (int64_t i = 0; i < g.dims; ++i) {
      const zemi::SpatialAxis& a = g.axes[i];
      winograd = winograd && a.kernel == 3 && a.stride == 1 && a.dilation == 1;
    }
    auto choose = [&]() {
      if (transposed_) {
        build(dnnl::deconvolution_forward(), dnnl::algorithm::deconvolution_direct);
      } else if (winograd) {
        try {
          build(dnnl::convolution_forward(), dnnl::algorithm::convolution_winograd);
        } catch (const dnnl::error&) {
          build(dnnl::convolution_forward(), dnnl::algorithm::convolution_direct);
        }
      } else {
        build(dnnl::convolution_forward(), dnnl::algorithm::convolution_direct);
      }
    };
    try {
      choose();
    } catch (const dnnl::error&) {
      // No primitive reads these few channels as they are: the blocked ones.
      if (pointwise || !few_channels) throw;
      plain_src = false;
      choose();
    }
    src_ = onednn::Staged(user_src, src_md, false, parts_);
    dst_ = onednn::Staged(user_dst, dst_md, true, parts_);
    // Weights and bias held by the operation are taken once, in the
    // library's layout; others are read at every run.
    if (const float* w = paramsData(s, 1)) {
      weights_ = onednn::Reordered(onednn::Memory(user_w, const_cast<float*>(w)), w_md);
    } else {
      weights_stage_ = onednn::Staged(user_w, w_md, false, parts_);
    }
    if (has_bias_) {
      if (const float* b = paramsData(s, 2)) bias_ = onednn::Reordered(onednn::Memory(bias_md, const_cast<float*>(b)), bias_md);
      bias_md_ = bias_md;
    }
  }

  bool usesLibrary() const override { return true; }
  // The primitive's outputs, and the bias beyond them (fillUnreached).
  bool writesWholeOutputs() const override { return true; }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    uint8_t* run = onednn::RunMemory(parts_.bytes());
    float* padded = pad_first_ ? reinterpret_cast<float*>(run + padded_at_) : nullptr;
    if (pad_first_) padInput(in[0].as<float>(), padded);
    std::unordered_map<int, dnnl::memory> args = {
        {DNNL_ARG_SRC, src_.before(pad_first_ ? padded : in[0].data, run)},
        {DNNL_ARG_WEIGHTS, weights_ ? weights_ : weights_stage_.before(in[1].data, run)},
        {DNNL_ARG_DST, dst_.before(out[0].data, run)}};
    if (has_bias_) args[DNNL_ARG_BIAS] = bias_ ? bias_ : onednn::Memory(bias_md_, in[2].data);
    // The add of a tensor sums onto the destination, which holds it first.
    const size_t first = has_bias_ ? 3 : 2;
    if (in.size() > first) dst_.load(args[DNNL_ARG_DST], in[first].data);
    onednn::Execute(prim_, args);
    dst_.after(args[DNNL_ARG_DST], out[0].data);
    if (filled_) fillUnreached(has_bias_ ? static_cast<const float*>(args[DNNL_ARG_BIAS].get_data_handle()) : nullptr,
                               out[0].as<float>());
  }

 private:
  // Weights as the library indexes them: [G,] O/G, I/G, *kernel.
  dnnl::memory::desc weightsDesc(const KernelSetup& s, const zemi::SpatialGeometry& g) const {
    const std::vector<int64_t> shape = s.inputs[1]->shape.toVector();
    const std::vector<int64_t> ws = RowMajorStrides(shape);
    const int64_t groups = g.groups;
    const int64_t w_out = ws[g.weights_out_index], w_in = ws[g.weights_in_index];
    const int64_t out_g = transposed_ ? shape[g.weights_out_index] : shape[g.weights_out_index] / groups;
    const int64_t in_g = transposed_ ? shape[g.weights_in_index] / groups : shape[g.weights_in_index];
    std::vector<int64_t> dims, strides;
    if (groups > 1) {
      dims.push_back(groups);
      strides.push_back(transposed_ ? in_g * w_in : out_g * w_out);
    }
    dims.push_back(out_g);
    strides.push_back(w_out);
    dims.push_back(in_g);
    strides.push_back(w_in);
    for (int64_t i = 0; i < g.dims; ++i) {
      dims.push_back(shape[g.axes[i].kernel_index]);
      strides.push_back(ws[g.axes[i].kernel_index]);
    }
    return onednn::PlainDesc(dims, strides);
  }

  // `x` laid out padded into `p`.
  void padInput(const float* x, float* p) const {
    const WindowTaps& taps = pad_taps_;
    const int64_t plane = taps.outputs();
    const int64_t channels = x_.channels;
    ForEachWindow(x_.batch * channels, taps,
                  [&](int64_t task, int64_t od, int64_t oh, int64_t ow, const int64_t* td, const int64_t* th,
                      const int64_t* tw) {
                    const int64_t n = task / channels, c = task % channels;
                    const bool inside = td[0] >= 0 && th[0] >= 0 && tw[0] >= 0;
                    p[task * plane + (od * taps.axes[1].out + oh) * taps.axes[2].out + ow] =
                        inside ? x[n * x_.batch_stride + c * x_.channel_stride + td[0] * x_.stride[0] +
                                   th[0] * x_.stride[1] + tw[0] * x_.stride[2]]
                               : 0.0f;
                  });
  }

  // Outputs past the computed extents hold the bias (zero without one).
  void fillUnreached(const float* bias, float* y) const {
    ParallelFor(y_.batch * y_.channels, 1, [&](int64_t begin, int64_t end) {
      for (int64_t task = begin; task < end; ++task) {
        const int64_t n = task / y_.channels, c = task % y_.channels;
        float* plane = y + n * y_.batch_stride + c * y_.channel_stride;
        for (int64_t d = 0; d < y_.extent[0]; ++d)
          for (int64_t h = 0; h < y_.extent[1]; ++h)
            for (int64_t w = 0; w < y_.extent[2]; ++w) {
              if (d >= computed_[0] || h >= computed_[1] || w >= computed_[2]) {
                plane[d * y_.stride[0] + h * y_.stride[1] + w * y_.stride[2]] = bias != nullptr ? bias[c] : 0.0f;
              }
            }
      }
    });
  }

  bool transposed_;
  WindowStrides x_, y_;
  std::array<int64_t, 3> computed_{1, 1, 1};
  bool filled_ = false;
  bool pad_first_ = false;
  WindowTaps pad_taps_;
  // What a run writes besides its output: the input padded first (at
  // padded_at_), the copies in the layouts the library chose.
  onednn::RunParts parts_;
  size_t padded_at_ = 0;
  bool has_bias_ = false;
  dnnl::primitive prim_;
  onednn::Staged src_, dst_, weights_stage_;
  dnnl::memory weights_, bias_;
  dnnl::memory::desc bias_md_;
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
zemi::SpatialGeometry convGeometry(const XNode& node, const KernelSetup& s) {
  const zemi::SpatialGeometry g = zemi::NodeGeometry(
      node, s.inputs[0], s.inputs[1], s.inputs.size() > 2 ? s.inputs[2] : zemi::TensorType());
  bool known = g.in_channels >= 0 && g.out_channels >= 0;
  for (int64_t i = 0; i < g.dims; ++i) {
    known = known && g.axes[i].input >= 0 && g.axes[i].kernel >= 0 && g.axes[i].output >= 1;
  }
  ORVANE_CHECK(known, "operation {} ({}) has unknown extents", s.op->op_id, s.op->typeKey());
  return g;
}

Border borderOf(zemi::PaddingMode mode) {
  switch (mode) {
    case zemi::PaddingMode::REFLECT: return Border::kReflect;
    case zemi::PaddingMode::REPLICATE: return Border::kReplicate;
    case zemi::PaddingMode::CIRCULAR: return Border::kCircular;
    default: return Border::kZeros;
  }
}

template <typename XNode>
std::unique_ptr<Kernel> makeConv(const XNode& node, const KernelSetup& s) {
  const zemi::SpatialGeometry g = convGeometry(node, s);
  Border border = Border::kZeros;
  if constexpr (std::is_same_v<XNode, zemi::Conv1dNode> || std::is_same_v<XNode, zemi::Conv2dNode> ||
                std::is_same_v<XNode, zemi::Conv3dNode>) {
    border = borderOf(node.padding_mode);
  }
  // Negative pads of a transposed convolution widen its output: the loops.
  const bool widened = g.kind == zemi::WindowKind::kTransposed && negativePads(g);
  if (s.out_elems[0] == Elem::F32 && LibraryKernels()) {
    if (std::unique_ptr<Kernel> depthwise = MakeDepthwiseConv(s, g, border == Border::kZeros)) return depthwise;
  }
  if (!s.post_ops.empty()) {
    // Operations joined to this one run only on the library.
    ORVANE_CHECK(s.out_elems[0] == Elem::F32 && LibraryKernels() && !widened, "no library kernel for {}",
                 s.op->typeKey());
    return onednn::ForThreadCount(
        [s, g, border]() -> std::unique_ptr<Kernel> { return std::make_unique<LibraryConv>(s, g, border); },
        onednn::AsMade(s));
  }
  if (s.out_elems[0] == Elem::F32 && LibraryKernels() && !widened) {
    try {
      return onednn::ForThreadCount(
          [s, g, border]() -> std::unique_ptr<Kernel> { return std::make_unique<LibraryConv>(s, g, border); },
        onednn::AsMade(s));
    } catch (const dnnl::error&) {
      // No primitive for this combination: the reference loops compute it.
    }
  }
  return std::make_unique<ConvKernel>(s, g, border);
}

ORVANE_REGISTER_KERNEL(zemi::Conv1dNode, supportsConv, makeConv<zemi::Conv1dNode>);
ORVANE_REGISTER_KERNEL(zemi::Conv2dNode, supportsConv, makeConv<zemi::Conv2dNode>);
ORVANE_REGISTER_KERNEL(zemi::Conv3dNode, supportsConv, makeConv<zemi::Conv3dNode>);
ORVANE_REGISTER_KERNEL(zemi::ConvTranspose1dNode, supportsConv, makeConv<zemi::ConvTranspose1dNode>);
ORVANE_REGISTER_KERNEL(zemi::ConvTranspose2dNode, supportsConv, makeConv<zemi::ConvTranspose2dNode>);
ORVANE_REGISTER_KERNEL(zemi::ConvTranspose3dNode, supportsConv, makeConv<zemi::ConvTranspose3dNode>);

}  // namespace

}  // namespace ambra
}  // namespace orvane
