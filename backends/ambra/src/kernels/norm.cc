// Softmax, LogSoftmax and the normalisations, in floats; statistics in double.
//   Softmax/LogSoftmax: along one axis, the maximum subtracted first.
//   Normalize: x / max(||x||_p, eps) over the axes together (p = inf: the
//     largest magnitude; p = 0: the count of non-zero elements).
//   LayerNorm: (x - mean) / sqrt(var + eps) over the axes together, the
//     biased variance, then gamma and beta per element of those axes.
//   InstanceNorm: the same over the spatial axes of each sample and channel,
//     gamma and beta per channel.
//   BatchNorm: the folded form x * variance[c] + mean[c].
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "isa.h"
#include "kernel.h"
#include "onednn.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/ops/pool_norm.h"
#include "orvane-zemi/ops/spatial.h"

namespace orvane {
namespace ambra {

namespace {

// A tensor split into groups of elements: group g holds the elements at
// outer[g] + inner[j]. `grouped` marks the axes a group spans.
struct Groups {
  std::vector<int64_t> outer, inner;
};

std::vector<int64_t> offsetsOver(const std::vector<int64_t>& shape, const std::vector<bool>& take) {
  const std::vector<int64_t> strides = RowMajorStrides(shape);
  std::vector<int64_t> offsets = {0};
  for (size_t a = 0; a < shape.size(); ++a) {
    if (!take[a]) continue;
    std::vector<int64_t> next;
    next.reserve(offsets.size() * static_cast<size_t>(shape[a]));
    for (int64_t base : offsets) {
      for (int64_t i = 0; i < shape[a]; ++i) next.push_back(base + i * strides[a]);
    }
    offsets.swap(next);
  }
  return offsets;
}

Groups splitAxes(const std::vector<int64_t>& shape, const std::vector<bool>& grouped) {
  std::vector<bool> rest(grouped.size());
  for (size_t a = 0; a < grouped.size(); ++a) rest[a] = !grouped[a];
  return Groups{offsetsOver(shape, rest), offsetsOver(shape, grouped)};
}

std::vector<bool> axesMask(const std::vector<int64_t>& axes, int64_t rank, const char* what) {
  std::vector<bool> mask(static_cast<size_t>(rank), false);
  for (int64_t axis : axes) mask[static_cast<size_t>(NormalizeAxis(axis, rank, what))] = true;
  return mask;
}

bool floatsOnly(const KernelSetup& s) {
  return s.in_elems.size() == 1 && s.out_elems.size() == 1 && s.in_elems[0] == s.out_elems[0] &&
         IsFloat(s.in_elems[0]);
}

// Calls body(x, y, group) for every group in parallel, with T the element type.
template <typename Body>
void forEachGroup(Elem elem, const Groups& groups, const KTensor& in, const KTensor& out, Body&& body) {
  DispatchElem(elem, [&](auto t) {
    using T = decltype(t);
    if constexpr (std::is_floating_point_v<T>) {
      const T* x = in.as<T>();
      T* y = out.as<T>();
      const int64_t grain = std::max<int64_t>(1, 16384 / std::max<size_t>(1, groups.inner.size()));
      ParallelFor(static_cast<int64_t>(groups.outer.size()), grain, [&](int64_t begin, int64_t end) {
        for (int64_t g = begin; g < end; ++g) body(x + groups.outer[g], y + groups.outer[g], g);
      });
    }
  });
}

// ---------------------------------------------------------------------------
// Softmax, LogSoftmax

class SoftmaxKernel : public Kernel {
 public:
  SoftmaxKernel(const KernelSetup& s, int64_t axis, bool log) : elem_(s.in_elems[0]), log_(log) {
    const std::vector<int64_t> shape = s.inputs[0]->shape.toVector();
    const auto rank = static_cast<int64_t>(shape.size());
    groups_ = splitAxes(shape, axesMask({axis}, rank, "softmax axis"));
  }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const std::vector<int64_t>& inner = groups_.inner;
    forEachGroup(elem_, groups_, in[0], out[0], [&](const auto* x, auto* y, int64_t) {
      using T = std::remove_cv_t<std::remove_pointer_t<decltype(x)>>;
      double top = -std::numeric_limits<double>::infinity();
      for (int64_t o : inner) top = std::max(top, static_cast<double>(x[o]));
      double sum = 0;
      for (int64_t o : inner) sum += std::exp(static_cast<double>(x[o]) - top);
      const double log_sum = std::log(sum);
      for (int64_t o : inner) {
        const double shifted = static_cast<double>(x[o]) - top;
        y[o] = static_cast<T>(log_ ? shifted - log_sum : std::exp(shifted) / sum);
      }
    });
  }

 private:
  Elem elem_;
  bool log_;
  Groups groups_;
};

// ---------------------------------------------------------------------------
// Normalize

class NormalizeKernel : public Kernel {
 public:
  NormalizeKernel(const zemi::NormalizeNode& node, const KernelSetup& s) : elem_(s.in_elems[0]) {
    const std::vector<int64_t> shape = s.inputs[0]->shape.toVector();
    groups_ = splitAxes(shape, axesMask(node.axis.toVector(), static_cast<int64_t>(shape.size()), "Normalize axis"));
    p_ = node.p;
    eps_ = node.eps;
  }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const std::vector<int64_t>& inner = groups_.inner;
    forEachGroup(elem_, groups_, in[0], out[0], [&](const auto* x, auto* y, int64_t) {
      using T = std::remove_cv_t<std::remove_pointer_t<decltype(x)>>;
      double norm = 0;
      for (int64_t o : inner) {
        const double a = std::fabs(static_cast<double>(x[o]));
        if (std::isinf(p_)) {
          norm = std::max(norm, a);
        } else if (p_ == 0) {
          norm += a != 0 ? 1 : 0;
        } else {
          norm += std::pow(a, p_);
        }
      }
      if (!std::isinf(p_) && p_ != 0) norm = std::pow(norm, 1.0 / p_);
      const double divisor = std::max(norm, eps_);
      for (int64_t o : inner) y[o] = static_cast<T>(static_cast<double>(x[o]) / divisor);
    });
  }

 private:
  Elem elem_;
  Groups groups_;
  double p_ = 2, eps_ = 0;
};

// ---------------------------------------------------------------------------
// LayerNorm, InstanceNorm

// The values of an optional parameter attribute; empty when absent.
std::vector<double> optionalParams(const zemi::Optional<zemi::Params>& p, const KernelSetup& s, const char* what) {
  return p.defined() ? ParamsValues(p.value(), s.op, what) : std::vector<double>();
}

class StandardizeKernel : public Kernel {
 public:
  // gamma and beta apply per element of a group (per_channel false) or per
  // channel, the channel of group g being (outer[g] / channel_stride) % channels.
  StandardizeKernel(const KernelSetup& s, Groups groups, double eps, std::vector<double> gamma,
                    std::vector<double> beta, int64_t channel_stride, int64_t channels)
      : elem_(s.in_elems[0]),
        groups_(std::move(groups)),
        eps_(eps),
        gamma_(std::move(gamma)),
        beta_(std::move(beta)),
        channel_stride_(channel_stride),
        channels_(channels) {
    const size_t want = channels_ > 0 ? static_cast<size_t>(channels_) : groups_.inner.size();
    for (const std::vector<double>* v : {&gamma_, &beta_}) {
      ORVANE_CHECK(v->empty() || v->size() == want, "operation {} ({}): gamma and beta must hold {} elements, got {}",
                   s.op->op_id, s.op->typeKey(), want, v->size());
    }
  }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const std::vector<int64_t>& inner = groups_.inner;
    const auto count = static_cast<double>(inner.size());
    forEachGroup(elem_, groups_, in[0], out[0], [&](const auto* x, auto* y, int64_t g) {
      using T = std::remove_cv_t<std::remove_pointer_t<decltype(x)>>;
      double mean = 0;
      for (int64_t o : inner) mean += static_cast<double>(x[o]);
      mean /= count;
      double var = 0;
      for (int64_t o : inner) {
        const double d = static_cast<double>(x[o]) - mean;
        var += d * d;
      }
      const double inv = 1.0 / std::sqrt(var / count + eps_);
      const int64_t c = channels_ > 0 ? (groups_.outer[g] / channel_stride_) % channels_ : -1;
      for (size_t j = 0; j < inner.size(); ++j) {
        const size_t k = c >= 0 ? static_cast<size_t>(c) : j;
        double v = (static_cast<double>(x[inner[j]]) - mean) * inv;
        if (!gamma_.empty()) v *= gamma_[k];
        if (!beta_.empty()) v += beta_[k];
        y[inner[j]] = static_cast<T>(v);
      }
    });
  }

 private:
  Elem elem_;
  Groups groups_;
  double eps_;
  std::vector<double> gamma_, beta_;
  int64_t channel_stride_, channels_;
};

// The channel axis of a normalised tensor and, when batched, its batch axis.
struct ChannelAxes {
  int64_t channel = 1, batch = -1;
};

ChannelAxes channelAxes(const zemi::TensorType& type, bool batched) {
  ChannelAxes axes;
  axes.channel = zemi::ChannelIndex(type, batched);
  if (batched) {
    const zemi::Layout layout = type->layout;
    if (layout.defined() && layout.has('N') && layout.has('C')) {
      axes.batch = static_cast<int64_t>(layout.getIndexOf('N'));
    } else {
      axes.batch = axes.channel == 0 ? 1 : 0;
    }
  }
  return axes;
}

// ---------------------------------------------------------------------------
// FP32 fast paths: softmax along the last axis and layer norm over trailing
// axes on loops of our own, softmax along another axis and instance norm
// channels first on the kernel library.
// The rest stays on the loops above.

bool onLibrary(const KernelSetup& s) { return s.in_elems[0] == Elem::F32 && LibraryKernels(); }

// Makes a library kernel through `make` (for the thread count), or nullptr
// when the library has no primitive for it. `make` holds copies of all it
// reads (shapes, axes, scales), so it may be made again whatever changes.
std::unique_ptr<Kernel> tryLibrary(std::function<std::unique_ptr<Kernel>()> make) {
  try {
    return onednn::ForThreadCount(std::move(make));
  } catch (const dnnl::error&) {
    return nullptr;
  }
}

std::unique_ptr<Kernel> librarySoftmax(const KernelSetup& s, int64_t softmax_axis, bool log) {
  const std::vector<int64_t> shape = s.inputs[0]->shape.toVector();
  const auto rank = static_cast<int64_t>(shape.size());
  if (!onLibrary(s) || rank < 1 || rank > DNNL_MAX_NDIMS) return nullptr;
  const int axis = static_cast<int>(NormalizeAxis(softmax_axis, rank, "softmax axis"));
  return tryLibrary([=]() -> std::unique_ptr<Kernel> {
    const dnnl::memory::desc md = onednn::PlainDesc(shape);
    const dnnl::softmax_v2_forward::desc d(dnnl::prop_kind::forward_inference,
                                           log ? dnnl::algorithm::softmax_log : dnnl::algorithm::softmax_accurate,
                                           md, md, axis);
    return std::make_unique<onednn::PrimitiveKernel>(
        dnnl::softmax_v2_forward(dnnl::softmax_v2_forward::primitive_desc(d, onednn::Attr(), onednn::Engine())), md, md);
  });
}

// Scale and shift flags and memories of a normalisation with `count` of each.
dnnl::normalization_flags scaleShift(const std::vector<double>& gamma, const std::vector<double>& beta,
                                     std::unordered_map<int, dnnl::memory>& kept) {
  auto flags = dnnl::normalization_flags::none;
  if (!gamma.empty()) {
    flags |= dnnl::normalization_flags::use_scale;
    kept[DNNL_ARG_SCALE] = onednn::KeptValues(onednn::PlainDesc({static_cast<int64_t>(gamma.size())}), gamma);
  }
  if (!beta.empty()) {
    flags |= dnnl::normalization_flags::use_shift;
    kept[DNNL_ARG_SHIFT] = onednn::KeptValues(onednn::PlainDesc({static_cast<int64_t>(beta.size())}), beta);
  }
  return flags;
}

// Standardises the rows of `data` (layer norm: [rows, inner]; batch norm
// layout [1, groups, inner]: per group).
template <typename P>
std::unique_ptr<Kernel> libraryStandardize(const dnnl::memory::desc& data, float eps, const std::vector<double>& gamma,
                                           const std::vector<double>& beta) {
  return tryLibrary([=]() -> std::unique_ptr<Kernel> {
    std::unordered_map<int, dnnl::memory> kept;
    const dnnl::normalization_flags flags = scaleShift(gamma, beta, kept);
    const typename P::desc d(dnnl::prop_kind::forward_inference, data, eps, flags);
    const typename P::primitive_desc pd(d, onednn::Attr(), onednn::Engine());
    return std::make_unique<onednn::PrimitiveKernel>(P(pd), data, data, std::move(kept),
                                                     onednn::WrittenArgs(pd, {DNNL_ARG_MEAN, DNNL_ARG_VARIANCE}));
  });
}

// Layer norm over trailing axes in FP32: rows of `inner` contiguous floats,
// each read twice while it is in cache. First the statistics, in float
// vector lanes over blocks whose sums are added in double,
// of the elements less the row's first (a shift that keeps the variance of a
// row with a large mean from cancelling); then one multiply-add per element.
// y = (x - mean) / sqrt(var + eps) * g + b over a row of n.
template <bool kFma>
inline __attribute__((always_inline)) void layerNormRow(const float* x, float* __restrict y, int64_t n,
                                                        const float* g, const float* b, double eps) {
  constexpr int64_t kBlock = 256;
  const float shift = x[0];
  double sum = 0, squares = 0;
  for (int64_t begin = 0; begin < n; begin += kBlock) {
    const int64_t end = std::min(n, begin + kBlock);
    float s1 = 0, s2 = 0;
    // A reduction the compiler may reorder into vector lanes.
#pragma omp simd reduction(+ : s1, s2)
    for (int64_t i = begin; i < end; ++i) {
      const float d = x[i] - shift;
      s1 += d;
      s2 = kFma ? __builtin_fmaf(d, d, s2) : s2 + d * d;
    }
    sum += s1;
    squares += s2;
  }
  const double mean = sum / static_cast<double>(n);
  const double var = std::max(0.0, squares / static_cast<double>(n) - mean * mean);
  const auto centre = static_cast<float>(shift + mean);
  const auto inv = static_cast<float>(1.0 / std::sqrt(var + eps));
  for (int64_t i = 0; i < n; ++i) {
    const float scale = inv * g[i];
    y[i] = kFma ? __builtin_fmaf(x[i] - centre, scale, b[i]) : (x[i] - centre) * scale + b[i];
  }
}

using LayerNormRowFn = void (*)(const float* x, float* y, int64_t n, const float* g, const float* b, double eps);
void layerNormRowBase(const float* x, float* y, int64_t n, const float* g, const float* b, double eps) {
  layerNormRow<false>(x, y, n, g, b, eps);
}
ORVANE_TARGET_AVX2 void layerNormRowAvx2(const float* x, float* y, int64_t n, const float* g, const float* b,
                                         double eps) {
  layerNormRow<true>(x, y, n, g, b, eps);
}
ORVANE_TARGET_AVX512 void layerNormRowAvx512(const float* x, float* y, int64_t n, const float* g, const float* b,
                                             double eps) {
  layerNormRow<true>(x, y, n, g, b, eps);
}

class RowLayerNorm : public Kernel {
 public:
  RowLayerNorm(int64_t rows, int64_t inner, float eps, const std::vector<double>& gamma,
               const std::vector<double>& beta)
      : rows_(rows), inner_(inner), eps_(eps) {
    gamma_.assign(static_cast<size_t>(inner), 1.0f);
    beta_.assign(static_cast<size_t>(inner), 0.0f);
    std::copy(gamma.begin(), gamma.end(), gamma_.begin());
    std::copy(beta.begin(), beta.end(), beta_.begin());
  }

  bool usesLibrary() const override { return true; }
  bool writesWholeOutputs() const override { return true; }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const float* x = in[0].as<float>();
    float* y = out[0].as<float>();
    ParallelFor(rows_, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, inner_)), [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) row_(x + r * inner_, y + r * inner_, inner_, gamma_.data(), beta_.data(), eps_);
    });
  }

 private:
  int64_t rows_, inner_;
  double eps_;
  std::vector<float> gamma_, beta_;  // 1 and 0 when the operation has none
  LayerNormRowFn row_ = ForIsa<LayerNormRowFn>(layerNormRowBase, layerNormRowAvx2, layerNormRowAvx512);
};

// ---------------------------------------------------------------------------
// Softmax and LogSoftmax along the last axis in FP32: rows of contiguous
// floats, three vector passes each while the row is in cache (the maximum;
// the exponentials of x - maximum and their sum; the scaling). The library's
// primitive costs about 10 us a run before it computes anything.

// e^x for x <= 0 (a softmax's shifted inputs) in float, as a loop the
// compiler vectorises: x = n ln 2 + r with |r| <= ln 2 / 2, e^r by its
// polynomial of degree 6, 2^n built in the exponent bits. Within 2 ulp; below
// -87.3 (where e^x leaves the normal floats) it gives e^-87.3.
template <bool kFma>
inline __attribute__((always_inline)) float expNonPositive(float x) {
  auto madd = [](float a, float b, float c) { return kFma ? __builtin_fmaf(a, b, c) : a * b + c; };
  x = x < -87.3f ? -87.3f : x;
  // Rounded to the nearest integer by the float addition itself.
  const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  const float r = madd(n, -1.42860677e-6f, madd(n, -0.693145752f, x));
  float p = 1.9875691500e-4f;
  p = madd(p, r, 1.3981999507e-3f);
  p = madd(p, r, 8.3334519073e-3f);
  p = madd(p, r, 4.1665795894e-2f);
  p = madd(p, r, 1.6666665459e-1f);
  p = madd(p, r, 5.0000001201e-1f);
  p = madd(p, r * r, r) + 1.0f;
  const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

template <bool kFma, bool kLog>
inline __attribute__((always_inline)) void softmaxRow(const float* x, float* __restrict y, int64_t n) {
  // The maximum in 16 lanes (element-wise maxima the compiler vectorises).
  constexpr int64_t kLanes = 16;
  float lanes[kLanes];
  for (int64_t l = 0; l < kLanes; ++l) lanes[l] = -std::numeric_limits<float>::infinity();
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int64_t l = 0; l < kLanes; ++l) lanes[l] = x[i + l] > lanes[l] ? x[i + l] : lanes[l];
  }
  for (; i < n; ++i) lanes[0] = x[i] > lanes[0] ? x[i] : lanes[0];
  float top = lanes[0];
  for (int64_t l = 1; l < kLanes; ++l) top = lanes[l] > top ? lanes[l] : top;
  float sum = 0;
  if (kLog) {
#pragma omp simd reduction(+ : sum)
    for (int64_t j = 0; j < n; ++j) sum += expNonPositive<kFma>(x[j] - top);
    const float shift = top + static_cast<float>(std::log(static_cast<double>(sum)));
    for (int64_t j = 0; j < n; ++j) y[j] = x[j] - shift;
  } else {
#pragma omp simd reduction(+ : sum)
    for (int64_t j = 0; j < n; ++j) {
      y[j] = expNonPositive<kFma>(x[j] - top);
      sum += y[j];
    }
    const float inv = 1.0f / sum;
    for (int64_t j = 0; j < n; ++j) y[j] *= inv;
  }
}

using SoftmaxRowFn = void (*)(const float* x, float* y, int64_t n);
#define ORVANE_SOFTMAX_ROWS(Name, kLog)                                                                           \
  void Name##Base(const float* x, float* y, int64_t n) { softmaxRow<false, kLog>(x, y, n); }                      \
  ORVANE_TARGET_AVX2 void Name##Avx2(const float* x, float* y, int64_t n) { softmaxRow<true, kLog>(x, y, n); }     \
  ORVANE_TARGET_AVX512 void Name##Avx512(const float* x, float* y, int64_t n) { softmaxRow<true, kLog>(x, y, n); }
ORVANE_SOFTMAX_ROWS(softmaxRows, false)
ORVANE_SOFTMAX_ROWS(logSoftmaxRows, true)
#undef ORVANE_SOFTMAX_ROWS

class RowSoftmax : public Kernel {
 public:
  RowSoftmax(int64_t rows, int64_t inner, bool log)
      : rows_(rows),
        inner_(inner),
        row_(log ? ForIsa<SoftmaxRowFn>(logSoftmaxRowsBase, logSoftmaxRowsAvx2, logSoftmaxRowsAvx512)
                 : ForIsa<SoftmaxRowFn>(softmaxRowsBase, softmaxRowsAvx2, softmaxRowsAvx512)) {}

  bool usesLibrary() const override { return true; }
  bool writesWholeOutputs() const override { return true; }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const float* x = in[0].as<float>();
    float* y = out[0].as<float>();
    ParallelFor(rows_, std::max<int64_t>(1, 8192 / std::max<int64_t>(1, inner_)), [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) row_(x + r * inner_, y + r * inner_, inner_);
    });
  }

 private:
  int64_t rows_, inner_;
  SoftmaxRowFn row_;
};

// Layer norm over trailing axes only.
std::unique_ptr<Kernel> fastLayerNorm(const KernelSetup& s, const std::vector<bool>& grouped, float eps,
                                      const std::vector<double>& gamma, const std::vector<double>& beta) {
  if (!onLibrary(s)) return nullptr;
  const std::vector<int64_t> shape = s.inputs[0]->shape.toVector();
  int64_t outer = 1, inner = 1;
  bool trailing = true;
  for (size_t a = 0; a < shape.size(); ++a) {
    (grouped[a] ? inner : outer) *= shape[a];
    if (a + 1 < shape.size() && grouped[a] && !grouped[a + 1]) trailing = false;
  }
  if (!trailing || inner == 0) return nullptr;
  return std::make_unique<RowLayerNorm>(outer, inner, eps, gamma, beta);
}

// Instance norm of a channels-first tensor: a batch norm whose channels are
// the (sample, channel) pairs, gamma and beta repeated per sample.
std::unique_ptr<Kernel> libraryInstanceNorm(const KernelSetup& s, const ChannelAxes& axes, float eps,
                                            const std::vector<double>& gamma, const std::vector<double>& beta) {
  const std::vector<int64_t> shape = s.inputs[0]->shape.toVector();
  const bool channels_first = axes.batch >= 0 ? axes.batch == 0 && axes.channel == 1 : axes.channel == 0;
  if (!onLibrary(s) || !channels_first) return nullptr;
  const int64_t samples = axes.batch >= 0 ? shape[0] : 1;
  const int64_t channels = shape[static_cast<size_t>(axes.channel)];
  int64_t inner = 1;
  for (size_t a = static_cast<size_t>(axes.channel) + 1; a < shape.size(); ++a) inner *= shape[a];
  auto repeat = [&](const std::vector<double>& v) {
    std::vector<double> out;
    for (int64_t n = 0; n < samples && !v.empty(); ++n) out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  return libraryStandardize<dnnl::batch_normalization_forward>(onednn::PlainDesc({1, samples * channels, inner}), eps,
                                                               repeat(gamma), repeat(beta));
}

std::unique_ptr<Kernel> makeLayerNorm(const zemi::LayerNormNode& node, const KernelSetup& s) {
  const std::vector<int64_t> shape = s.inputs[0]->shape.toVector();
  std::vector<int64_t> axes(node.axis.begin(), node.axis.end());
  const std::vector<bool> grouped = axesMask(axes, static_cast<int64_t>(shape.size()), "LayerNorm axis");
  std::vector<double> gamma = optionalParams(node.gamma, s, "gamma"), beta = optionalParams(node.beta, s, "beta");
  auto kernel = std::make_unique<StandardizeKernel>(s, splitAxes(shape, grouped), node.eps, gamma, beta, 0, 0);
  if (std::unique_ptr<Kernel> fast = fastLayerNorm(s, grouped, node.eps, gamma, beta)) return fast;
  return kernel;
}

template <typename XNode, int kDims>
std::unique_ptr<Kernel> makeInstanceNorm(const XNode& node, const KernelSetup& s) {
  const std::vector<int64_t> shape = s.inputs[0]->shape.toVector();
  const auto rank = static_cast<int64_t>(shape.size());
  const ChannelAxes axes = channelAxes(s.inputs[0], rank == kDims + 2);
  std::vector<bool> spatial(shape.size(), true);
  spatial[static_cast<size_t>(axes.channel)] = false;
  if (axes.batch >= 0) spatial[static_cast<size_t>(axes.batch)] = false;
  std::vector<double> gamma = optionalParams(node.gamma, s, "gamma"), beta = optionalParams(node.beta, s, "beta");
  auto kernel = std::make_unique<StandardizeKernel>(s, splitAxes(shape, spatial), node.eps, gamma, beta,
                                                    RowMajorStrides(shape)[static_cast<size_t>(axes.channel)],
                                                    shape[static_cast<size_t>(axes.channel)]);
  if (std::unique_ptr<Kernel> fast = libraryInstanceNorm(s, axes, node.eps, gamma, beta)) return fast;
  return kernel;
}

// ---------------------------------------------------------------------------
// BatchNorm: x * variance[c] + mean[c]

// One vectorised pass in the tensor's type, a row (one channel of one
// sample) at a time; with the library kernels off, in double element by
// element (the reference). It beats a oneDNN binary primitive with an
// addition post-op by about 2x on one thread.
class BatchNormKernel : public Kernel {
 public:
  BatchNormKernel(const KernelSetup& s, std::vector<double> scale, std::vector<double> shift)
      : elem_(s.in_elems[0]), scale_(std::move(scale)), shift_(std::move(shift)), fast_(LibraryKernels()) {
    const std::vector<int64_t> shape = s.inputs[0]->shape.toVector();
    const int64_t channel = zemi::ChannelIndex(s.inputs[0], true);
    channels_ = shape[static_cast<size_t>(channel)];
    stride_ = RowMajorStrides(shape)[static_cast<size_t>(channel)];
    for (const std::vector<double>* v : {&scale_, &shift_}) {
      ORVANE_CHECK(static_cast<int64_t>(v->size()) == channels_,
                   "operation {} ({}): variance and mean must hold {} elements, one per channel, got {}",
                   s.op->op_id, s.op->typeKey(), channels_, v->size());
    }
  }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      if constexpr (std::is_floating_point_v<T>) {
        const T* x = in[0].as<T>();
        T* y = out[0].as<T>();
        ParallelFor(out[0].numel() / stride_, std::max<int64_t>(1, 16384 / stride_), [&](int64_t begin, int64_t end) {
          for (int64_t row = begin; row < end; ++row) {
            const int64_t c = row % channels_;
            if (fast_) {
              const T scale = static_cast<T>(scale_[c]), shift = static_cast<T>(shift_[c]);
              const T* xr = x + row * stride_;
              T* yr = y + row * stride_;
              for (int64_t i = 0; i < stride_; ++i) yr[i] = xr[i] * scale + shift;
            } else {
              for (int64_t i = row * stride_; i < (row + 1) * stride_; ++i) {
                y[i] = static_cast<T>(static_cast<double>(x[i]) * scale_[c] + shift_[c]);
              }
            }
          }
        });
      }
    });
  }

  bool usesLibrary() const override { return fast_; }
  bool writesWholeOutputs() const override { return true; }

 private:
  Elem elem_;
  std::vector<double> scale_, shift_;
  bool fast_;
  int64_t channels_ = 1, stride_ = 1;
};

template <typename XNode>
std::unique_ptr<Kernel> makeBatchNorm(const XNode& node, const KernelSetup& s) {
  return std::make_unique<BatchNormKernel>(s, ParamsValues(node.variance, s.op, "variance"),
                                           ParamsValues(node.mean, s.op, "mean"));
}

template <typename XNode, bool kLog>
std::unique_ptr<Kernel> makeSoftmax(const XNode& node, const KernelSetup& s) {
  const std::vector<int64_t> shape = s.inputs[0]->shape.toVector();
  const auto rank = static_cast<int64_t>(shape.size());
  if (onLibrary(s) && rank >= 1 && NormalizeAxis(node.axis, rank, "softmax axis") == rank - 1 && shape.back() > 0) {
    const int64_t inner = shape.back();
    return std::make_unique<RowSoftmax>(KTensor{nullptr, Elem::F32, shape}.numel() / inner, inner, kLog);
  }
  if (auto fast = librarySoftmax(s, node.axis, kLog)) return fast;
  return std::make_unique<SoftmaxKernel>(s, node.axis, kLog);
}

ORVANE_REGISTER_KERNEL(zemi::SoftmaxNode, floatsOnly, makeSoftmax<zemi::SoftmaxNode, false>);
ORVANE_REGISTER_KERNEL(zemi::LogSoftmaxNode, floatsOnly, makeSoftmax<zemi::LogSoftmaxNode, true>);
ORVANE_REGISTER_KERNEL(zemi::NormalizeNode, floatsOnly,
                       [](const zemi::NormalizeNode& node, const KernelSetup& s) -> std::unique_ptr<Kernel> {
                         return std::make_unique<NormalizeKernel>(node, s);
                       });
ORVANE_REGISTER_KERNEL(zemi::LayerNormNode, floatsOnly, makeLayerNorm);
ORVANE_REGISTER_KERNEL(zemi::InstanceNorm1dNode, floatsOnly, makeInstanceNorm<zemi::InstanceNorm1dNode, 1>);
ORVANE_REGISTER_KERNEL(zemi::InstanceNorm2dNode, floatsOnly, makeInstanceNorm<zemi::InstanceNorm2dNode, 2>);
ORVANE_REGISTER_KERNEL(zemi::InstanceNorm3dNode, floatsOnly, makeInstanceNorm<zemi::InstanceNorm3dNode, 3>);
ORVANE_REGISTER_KERNEL(zemi::BatchNorm1dNode, floatsOnly, makeBatchNorm<zemi::BatchNorm1dNode>);
ORVANE_REGISTER_KERNEL(zemi::BatchNorm2dNode, floatsOnly, makeBatchNorm<zemi::BatchNorm2dNode>);
ORVANE_REGISTER_KERNEL(zemi::BatchNorm3dNode, floatsOnly, makeBatchNorm<zemi::BatchNorm3dNode>);

}  // namespace

}  // namespace ambra
}  // namespace orvane
