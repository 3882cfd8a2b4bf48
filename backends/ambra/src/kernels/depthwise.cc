// Depthwise convolutions in FP32. Every channel plane of every sample is one
// task, split over the kernel threads: the input plane is laid out padded
// (and split by stride phase) in a buffer of the thread, then the whole
// output plane is one vector loop over contiguous memory (the taps unrolled
// for the usual square windows of 3, 5 and 7; any other window loops over
// its taps), so borders, strides and dilations cost nothing in the loop.
// Bias and post-ops are applied while the plane is in cache. The vector
// loops are compiled three times, for AVX-512, for AVX2 with FMA and for the
// baseline, and the kernel takes the widest the processor has.
#include "depthwise.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "isa.h"
#include "window.h"

// The explicit vectors pass through always-inline helpers compiled without a
// target of their own, which GCC takes and clang refuses (a vector argument
// outside its target changes the ABI); under clang the rows take the
// compiler-vectorised loops.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define ORVANE_DW_INTRINSICS 1
#endif

// Rows here are short: a copy loop turned into a call to memmove costs more
// than the copy itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

namespace orvane {
namespace ambra {

namespace {

// For r < rows and j < n: out[r * out_pitch + j] = bias + the sum over the
// window (kh, kw) of w[kh * taps_w + kw] * row[kh][col[kw] + r * in_pitch + j].
struct TapsArgs {
  const float* const* row;
  const int64_t* col;
  const float* w;
  float bias;
  float* out;
  int64_t n, rows, in_pitch, out_pitch, taps_h, taps_w;
  int64_t col_phase;  // from one column phase to the next (tapsVector)
};
using TapsFn = void (*)(const TapsArgs& a);

// One output row of a K x K window. `out` is a parameter so that its
// restrict holds once inlined: the loop needs no alias checks.
template <int K, bool kFma>
inline __attribute__((always_inline)) void rowFixed(const float* const* row, const int64_t* col, const float* wk,
                                                    float bias, float* __restrict out, int64_t n, int64_t in) {
  for (int64_t j = 0; j < n; ++j) {
    float acc = bias;
    // Unrolled: the loop over j is the one to vectorise.
#pragma GCC unroll 8
    for (int kh = 0; kh < K; ++kh) {
#pragma GCC unroll 8
      for (int kw = 0; kw < K; ++kw) {
        const float v = row[kh][col[kw] + in + j];
        acc = kFma ? __builtin_fmaf(wk[kh * K + kw], v, acc) : acc + wk[kh * K + kw] * v;
      }
    }
    out[j] = acc;
  }
}

template <int K, bool kFma>
inline __attribute__((always_inline)) void tapsFixed(const TapsArgs& a) {
  // In locals (few enough to stay in registers), unrolled.
  const float* row[K];
  int64_t col[K];
  float wk[K * K];
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) {
    row[k] = a.row[k];
    col[k] = a.col[k];
  }
#pragma GCC unroll 64
  for (int t = 0; t < K * K; ++t) wk[t] = a.w[t];
  for (int64_t r = 0; r < a.rows; ++r) rowFixed<K, kFma>(row, col, wk, a.bias, a.out + r * a.out_pitch, a.n, r * a.in_pitch);
}

// Floats past its end that a buffer tapsVector reads must hold.
constexpr int64_t kVectorSlack = 16;

#ifdef ORVANE_DW_INTRINSICS
// The vectors of AVX-512 and of AVX2: unaligned loads and stores, the first
// `count` lanes of a vector as a mask (none at or below 0, all at or above
// the lane count), loads and stores of the masked lanes only (a masked load
// never touches memory outside its lanes), and the even lanes of two.
struct Avx512Vec {
  using V = __m512;
  using M = __mmask16;
  static constexpr int kLanes = 16;
  ORVANE_TARGET_AVX512 static inline V set1(float v) { return _mm512_set1_ps(v); }
  ORVANE_TARGET_AVX512 static inline V load(const float* p) { return _mm512_loadu_ps(p); }
  ORVANE_TARGET_AVX512 static inline void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  ORVANE_TARGET_AVX512 static inline V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  ORVANE_TARGET_AVX512 static inline M mask(int64_t count) {
    return count <= 0 ? M(0) : count >= kLanes ? M(0xFFFF) : M((1u << count) - 1u);
  }
  ORVANE_TARGET_AVX512 static inline V load(const float* p, M m) {
    return _mm512_maskz_loadu_ps(m, p);
  }
  ORVANE_TARGET_AVX512 static inline void store(float* p, M m, V v) {
    _mm512_mask_storeu_ps(p, m, v);
  }
  // The even lanes of lo, then those of hi.
  ORVANE_TARGET_AVX512 static inline V even(V lo, V hi) {
    return _mm512_permutex2var_ps(lo, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), hi);
  }
};

struct Avx2Vec {
  using V = __m256;
  using M = __m256i;
  static constexpr int kLanes = 8;
  ORVANE_TARGET_AVX2 static inline V set1(float v) { return _mm256_set1_ps(v); }
  ORVANE_TARGET_AVX2 static inline V load(const float* p) { return _mm256_loadu_ps(p); }
  ORVANE_TARGET_AVX2 static inline void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  ORVANE_TARGET_AVX2 static inline V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  ORVANE_TARGET_AVX2 static inline M mask(int64_t count) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(count, 0), kLanes));
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  ORVANE_TARGET_AVX2 static inline V load(const float* p, M m) {
    return _mm256_maskload_ps(p, m);
  }
  ORVANE_TARGET_AVX2 static inline void store(float* p, M m, V v) {
    _mm256_maskstore_ps(p, m, v);
  }
  ORVANE_TARGET_AVX2 static inline V even(V lo, V hi) {
    // lo0 lo2 hi0 hi2 lo4 lo6 hi4 hi6, its 64-bit pairs put in order.
    const __m256d mixed = _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0x88));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(mixed, 0xD8));
  }
};

// dst[q] = src[q * S] for q < n, S 1 or 2, on the vectors of I; reads no
// float past the last.
template <typename I, int S>
inline __attribute__((always_inline)) void copyEveryVector(const float* src, float* __restrict dst, int64_t n) {
  for (int64_t q = 0; q < n; q += I::kLanes) {
    const typename I::M m = I::mask(n - q);
    if (S == 1) {
      I::store(dst + q, m, I::load(src + q, m));
    } else {
      const int64_t left = 2 * (n - q) - 1;  // the floats this vector reads
      const typename I::V lo = I::load(src + 2 * q, I::mask(left));
      const typename I::V hi = I::load(src + 2 * q + I::kLanes, I::mask(left - I::kLanes));
      I::store(dst + q, m, I::even(lo, hi));
    }
  }
}

// tapsFixed on explicit vectors, for windows whose columns are not dilated
// and a column stride S of 1 or 2: tap column kw then reads column phase
// kw % S (the phases `col_phase` apart) at kw / S, a constant offset from
// one pointer per phase. A row is cut into vectors, its last one stored
// masked (no scalar tail: rows of any width can run in place; the loads run up
// to a vector past the row, kVectorSlack); the vectors of all rows, in
// order, are taken kBlock at a time, each its own accumulator, so that the
// chain of K * K dependent multiply-adds of one vector overlaps with the
// others' (one accumulator waits on the latency of every tap), and a block
// may span rows when they are narrow; the last block is cut to what is left.
// The sum runs in the same order as tapsFixed's, from the bias.
template <typename I, int K, int S, int U>
inline __attribute__((always_inline)) void tapsBlock(const TapsArgs& a, const int64_t* in, const int64_t* out,
                                                     const typename I::M* m) {
  using V = typename I::V;
  V acc[U];
#pragma GCC unroll 8
  for (int u = 0; u < U; ++u) acc[u] = I::set1(a.bias);
#pragma GCC unroll 8
  for (int kh = 0; kh < K; ++kh) {
    const float* x[U][S];
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
#pragma GCC unroll 2
      for (int p = 0; p < S; ++p) x[u][p] = a.row[kh] + p * a.col_phase + in[u];
    }
#pragma GCC unroll 8
    for (int kw = 0; kw < K; ++kw) {
      const V w = I::set1(a.w[kh * K + kw]);
#pragma GCC unroll 8
      for (int u = 0; u < U; ++u) acc[u] = I::fma(w, I::load(x[u][kw % S] + kw / S), acc[u]);
    }
  }
#pragma GCC unroll 8
  for (int u = 0; u < U; ++u) I::store(a.out + out[u], m[u], acc[u]);
}

template <typename I, int K, int S>
inline __attribute__((always_inline)) void tapsVector(const TapsArgs& a) {
  using M = typename I::M;
  constexpr int kBlock = 8;
  const int64_t per_row = (a.n + I::kLanes - 1) / I::kLanes;
  const M full = I::mask(I::kLanes), last = I::mask(a.n - (per_row - 1) * I::kLanes);
  // The next vector: row r, lanes from v * kLanes.
  int64_t r = 0, v = 0;
  while (r < a.rows) {
    int64_t in[kBlock], out[kBlock];
    M m[kBlock];
    int count = 0;
    for (; count < kBlock && r < a.rows; ++count) {
      in[count] = r * a.in_pitch + v * I::kLanes;
      out[count] = r * a.out_pitch + v * I::kLanes;
      m[count] = v + 1 < per_row ? full : last;
      if (++v == per_row) {
        v = 0;
        ++r;
      }
    }
    if (count == kBlock) {
      tapsBlock<I, K, S, kBlock>(a, in, out, m);
      continue;
    }
    // The last, partial block in blocks of 4, 2 and 1.
    int done = 0;
    if (count & 4) tapsBlock<I, K, S, 4>(a, in + done, out + done, m + done), done += 4;
    if (count & 2) tapsBlock<I, K, S, 2>(a, in + done, out + done, m + done), done += 2;
    if (count & 1) tapsBlock<I, K, S, 1>(a, in + done, out + done, m + done);
  }
}
#endif

// One output row of any window: a vector loop per tap.
void rowAny(const TapsArgs& a, float* __restrict out, int64_t in) {
  for (int64_t j = 0; j < a.n; ++j) out[j] = a.bias;
  for (int64_t kh = 0; kh < a.taps_h; ++kh) {
    for (int64_t kw = 0; kw < a.taps_w; ++kw) {
      const float* x = a.row[kh] + a.col[kw] + in;
      const float wt = a.w[kh * a.taps_w + kw];
      for (int64_t j = 0; j < a.n; ++j) out[j] += wt * x[j];
    }
  }
}

void tapsAny(const TapsArgs& a) {
  for (int64_t r = 0; r < a.rows; ++r) rowAny(a, a.out + r * a.out_pitch, r * a.in_pitch);
}

// The square windows of 3, 5 and 7, one function per instruction set.
// The square windows of 3, 5 and 7, one function per instruction set.
#define ORVANE_DW_FIXED(X) X(3) X(5) X(7)
#define ORVANE_DW_DEFINE(K)                                                                       \
  void taps##K(const TapsArgs& a) { tapsFixed<K, false>(a); }                                     \
  ORVANE_TARGET_AVX2 void taps##K##Avx2(const TapsArgs& a) { tapsFixed<K, true>(a); }             \
  ORVANE_TARGET_AVX512 void taps##K##Avx512(const TapsArgs& a) { tapsFixed<K, true>(a); }
ORVANE_DW_FIXED(ORVANE_DW_DEFINE)
#undef ORVANE_DW_DEFINE

TapsFn tapsFor(int64_t kh, int64_t kw) {
#define ORVANE_DW_PICK(K) \
  if (kh == K && kw == K) return ForIsa<TapsFn>(taps##K, taps##K##Avx2, taps##K##Avx512);
  ORVANE_DW_FIXED(ORVANE_DW_PICK)
#undef ORVANE_DW_PICK
  return tapsAny;
}

#ifdef ORVANE_DW_INTRINSICS
#define ORVANE_DW_DEFINE(K)                                                                                    \
  ORVANE_TARGET_AVX2 void taps##K##S1Avx2(const TapsArgs& a) { tapsVector<Avx2Vec, K, 1>(a); }                \
  ORVANE_TARGET_AVX2 void taps##K##S2Avx2(const TapsArgs& a) { tapsVector<Avx2Vec, K, 2>(a); }                \
  ORVANE_TARGET_AVX512 void taps##K##S1Avx512(const TapsArgs& a) { tapsVector<Avx512Vec, K, 1>(a); }          \
  ORVANE_TARGET_AVX512 void taps##K##S2Avx512(const TapsArgs& a) { tapsVector<Avx512Vec, K, 2>(a); }
ORVANE_DW_FIXED(ORVANE_DW_DEFINE)
#undef ORVANE_DW_DEFINE
#endif

// The explicit vectors for a square window of kh x kw with a column stride
// and dilation (see tapsVector); null where there are none.
TapsFn vectorTapsFor(int64_t kh, int64_t kw, int64_t stride_w, int64_t dilation_w) {
#ifdef ORVANE_DW_INTRINSICS
  if (WidestIsa() == Isa::kBaseline || dilation_w != 1 || stride_w > 2) return nullptr;
#define ORVANE_DW_PICK(K)                                                                      \
  if (kh == K && kw == K) {                                                                    \
    return stride_w == 1 ? ForIsa<TapsFn>(nullptr, taps##K##S1Avx2, taps##K##S1Avx512)         \
                         : ForIsa<TapsFn>(nullptr, taps##K##S2Avx2, taps##K##S2Avx512);        \
  }
  ORVANE_DW_FIXED(ORVANE_DW_PICK)
#undef ORVANE_DW_PICK
#else
  (void)kh, (void)kw, (void)stride_w, (void)dilation_w;
#endif
  return nullptr;
}
#undef ORVANE_DW_FIXED

// One spatial axis of the convolution.
struct DwAxis {
  int64_t in = 1, out = 1, taps = 1, stride = 1, dilation = 1, pad = 0;
  int64_t padded = 1;        // extent of the padded input the outputs read
  int64_t phase_extent = 1;  // extent of each stride phase of it
};

// Whether `t` is laid out [batch,] channel, spatial axes, contiguous.
bool channelsFirstContiguous(const WindowStrides& t) {
  const int64_t plane = t.extent[1] * t.extent[2];
  return t.extent[0] == 1 && (t.extent[2] == 1 || t.stride[2] == 1) && (t.extent[1] == 1 || t.stride[1] == t.extent[2]) &&
         (t.channels == 1 || t.channel_stride == plane) && (t.batch == 1 || t.batch_stride == t.channels * plane);
}

// dst[q] = from[q * step] for q < n, as a vector loop.
inline __attribute__((always_inline)) void copyEvery(const float* from, int64_t step, float* __restrict dst,
                                                     int64_t n) {
  for (int64_t q = 0; q < n; ++q) dst[q] = from[q * step];
}

// Lays the input rows of a plane into its padded, phase-split buffer (see
// DepthwiseConv); the padding there is zero already.
struct LayOutArgs {
  const float* x;
  float* phases;
  int64_t rows_begin, rows_end;  // the padded rows that hold input rows
  int64_t pad_h, stride_h, stride_w, in_w, cols, phase_plane;
  // Per column phase p: its columns [first, last) hold input columns
  // from[p] + (q - first) * stride_w.
  const int64_t *first, *last, *from;
};
using LayOutFn = void (*)(const LayOutArgs& a);

// With I (a vector type of tapsVector, or void) the rows of column stride 1
// and 2 are copied on its vectors.
template <int S, typename I>
inline __attribute__((always_inline)) void layOutStride(const LayOutArgs& a) {
  const int64_t s = S != 0 ? S : a.stride_w;
  int64_t phase_h = a.rows_begin % a.stride_h, at = a.rows_begin / a.stride_h;
  for (int64_t r = a.rows_begin; r < a.rows_end; ++r) {
    const float* src = a.x + (r - a.pad_h) * a.in_w;
    float* row = a.phases + phase_h * s * a.phase_plane + at * a.cols;
    for (int64_t p = 0; p < s; ++p) {
      const float* from = src + a.from[p];
      float* to = row + p * a.phase_plane + a.first[p];
      const int64_t n = a.last[p] - a.first[p];
      if constexpr (!std::is_void_v<I> && (S == 1 || S == 2)) {
        copyEveryVector<I, S>(from, to, n);
      } else {
        copyEvery(from, s, to, n);
      }
    }
    if (++phase_h == a.stride_h) {
      phase_h = 0;
      ++at;
    }
  }
}

template <typename I>
inline __attribute__((always_inline)) void layOutAny(const LayOutArgs& a) {
  if (a.stride_w == 1) {
    layOutStride<1, I>(a);
  } else if (a.stride_w == 2) {
    layOutStride<2, I>(a);
  } else {
    layOutStride<0, I>(a);
  }
}

#ifdef ORVANE_DW_INTRINSICS
using LayOutAvx2Vec = Avx2Vec;
using LayOutAvx512Vec = Avx512Vec;
#else
using LayOutAvx2Vec = void;
using LayOutAvx512Vec = void;
#endif
void layOutBase(const LayOutArgs& a) { layOutAny<void>(a); }
ORVANE_TARGET_AVX2 void layOutAvx2(const LayOutArgs& a) { layOutAny<LayOutAvx2Vec>(a); }
ORVANE_TARGET_AVX512 void layOutAvx512(const LayOutArgs& a) { layOutAny<LayOutAvx512Vec>(a); }

// r computed by the convolution, then each post-op in turn (an add reads
// the next of `adds` at `offset`).
using PostOpsFn = void (*)(const std::vector<PostOp>& ops, const std::vector<const float*>& adds, int64_t offset,
                           float* y, int64_t n);

inline __attribute__((always_inline)) void postOpsAny(const std::vector<PostOp>& ops,
                                                      const std::vector<const float*>& adds, int64_t offset,
                                                      float* __restrict y, int64_t n) {
  size_t next_add = 0;
  for (const PostOp& op : ops) {
    const float alpha = op.alpha, beta = op.beta;
    switch (op.kind) {
      case PostOp::Kind::kRelu:
        // As the ReLU kernel: +0 below zero without a slope, never 0 * x.
        for (int64_t i = 0; i < n; ++i) {
          const float below = alpha == 0.0f ? 0.0f : alpha * y[i];
          y[i] = y[i] < 0.0f ? below : y[i];
        }
        break;
      case PostOp::Kind::kClip:
        for (int64_t i = 0; i < n; ++i) y[i] = y[i] < alpha ? alpha : (y[i] > beta ? beta : y[i]);
        break;
      case PostOp::Kind::kSigmoid:
        for (int64_t i = 0; i < n; ++i) y[i] = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(y[i]))));
        break;
      case PostOp::Kind::kTanh:
        for (int64_t i = 0; i < n; ++i) y[i] = static_cast<float>(std::tanh(static_cast<double>(y[i])));
        break;
      case PostOp::Kind::kElu:
        for (int64_t i = 0; i < n; ++i) {
          y[i] = y[i] > 0.0f ? y[i] : static_cast<float>(alpha * std::expm1(static_cast<double>(y[i])));
        }
        break;
      case PostOp::Kind::kHardswish:
        // As the Hardswish kernel: x * min(max(x + 3, 0), 6) / 6.
        for (int64_t i = 0; i < n; ++i) y[i] = y[i] * std::min(std::max(y[i] + 3.0f, 0.0f), 6.0f) / 6.0f;
        break;
      case PostOp::Kind::kAdd: {
        const float* a = adds[next_add++] + offset;
        for (int64_t i = 0; i < n; ++i) y[i] += a[i];
        break;
      }
    }
  }
}

void postOpsBase(const std::vector<PostOp>& ops, const std::vector<const float*>& adds, int64_t offset, float* y,
                 int64_t n) {
  postOpsAny(ops, adds, offset, y, n);
}
ORVANE_TARGET_AVX2 void postOpsAvx2(const std::vector<PostOp>& ops, const std::vector<const float*>& adds,
                                    int64_t offset, float* y, int64_t n) {
  postOpsAny(ops, adds, offset, y, n);
}
ORVANE_TARGET_AVX512 void postOpsAvx512(const std::vector<PostOp>& ops, const std::vector<const float*>& adds,
                                        int64_t offset, float* y, int64_t n) {
  postOpsAny(ops, adds, offset, y, n);
}

// The input plane of a channel is first laid out padded with zeros and
// split by stride phase: element (r, q) of the padded plane goes to phase
// plane (r % stride_h, q % stride_w) at (r / stride_h, q / stride_w). Output
// (oh, ow) is then j = oh * cols + ow of one flat loop over the plane, and
// every tap reads its phase plane at j plus a fixed offset; the columns
// from the output width to `cols` are computed and dropped.
class DepthwiseConv : public Kernel {
 public:
  DepthwiseConv(const KernelSetup& s, const zemi::SpatialGeometry& g, const WindowStrides& x, const WindowStrides& y)
      : channels_(x.channels), samples_(x.batch), has_bias_(s.inputs.size() > 2), post_ops_(s.post_ops) {
    auto axis = [&](const zemi::SpatialAxis& a) {
      DwAxis d{a.input, a.output, a.kernel, a.stride, a.dilation, a.pad_begin};
      d.padded = (d.out - 1) * d.stride + (d.taps - 1) * d.dilation + 1;
      d.phase_extent = (d.padded + d.stride - 1) / d.stride;
      return d;
    };
    w_ = axis(g.axes[static_cast<size_t>(g.dims - 1)]);
    if (g.dims == 2) h_ = axis(g.axes[0]);
    in_plane_ = x.extent[1] * x.extent[2];
    out_plane_ = y.extent[1] * y.extent[2];
    phase_plane_ = h_.phase_extent * w_.phase_extent;
    flat_ = (h_.out - 1) * w_.phase_extent + w_.out;
    // Rows of 16 outputs or more are computed in place; narrower planes as
    // one flat row (the vector loop then runs long enough to pay). Explicit
    // vectors mask the ends of narrow rows: they take the flat row only
    // for rows narrower than a vector, where it needs fewer vectors.
    taps_fn_ = vectorTapsFor(h_.taps, w_.taps, w_.stride, w_.dilation);
    if (taps_fn_ != nullptr) {
      const int64_t lanes = WidestIsa() == Isa::kAvx512 ? 16 : 8;
      auto vectors = [&](int64_t n) { return (n + lanes - 1) / lanes; };
      in_place_ = w_.out >= lanes || vectors(flat_) >= h_.out;
    } else {
      in_place_ = w_.out >= 16;
      taps_fn_ = tapsFor(h_.taps, w_.taps);
    }
    // Tap (kh, kw) reads padded row oh * stride_h + kh * dilation_h, column
    // ow * stride_w + kw * dilation_w: at j of its phase plane plus a row
    // offset of kh and a column offset of kw.
    for (int64_t kh = 0; kh < h_.taps; ++kh) {
      const int64_t d = kh * h_.dilation;
      row_offsets_.push_back((d % h_.stride) * w_.stride * phase_plane_ + (d / h_.stride) * w_.phase_extent);
    }
    for (int64_t kw = 0; kw < w_.taps; ++kw) {
      const int64_t d = kw * w_.dilation;
      col_offsets_.push_back((d % w_.stride) * phase_plane_ + d / w_.stride);
    }
    // Column q of phase p holds padded column q * stride + p, input column
    // q * stride + p - pad: inside for q in [first, last).
    for (int64_t p = 0; p < w_.stride; ++p) {
      const int64_t cols = w_.phase_extent;
      const int64_t first = std::min(cols, (w_.pad - p + w_.stride - 1) / w_.stride);
      col_first_.push_back(first);
      col_last_.push_back(std::max(first, std::min(cols, (w_.in + w_.pad - p + w_.stride - 1) / w_.stride)));
      col_from_.push_back(first * w_.stride + p - w_.pad);
    }
    // Weights [C, 1, *window] in any order of their axes.
    const std::vector<int64_t> ws = RowMajorStrides(s.inputs[1]->shape.toVector());
    w_channel_ = ws[static_cast<size_t>(g.weights_out_index)];
    w_tap_w_ = ws[static_cast<size_t>(g.axes[static_cast<size_t>(g.dims - 1)].kernel_index)];
    w_tap_h_ = g.dims == 2 ? ws[static_cast<size_t>(g.axes[0].kernel_index)] : 0;
  }

  bool usesLibrary() const override { return true; }
  bool writesWholeOutputs() const override { return true; }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const float* x = in[0].as<float>();
    const float* bias = has_bias_ ? in[2].as<float>() : nullptr;
    float* y = out[0].as<float>();
    const int64_t window = h_.taps * w_.taps;
    // The weights of each channel together, in window order.
    std::vector<float> weights(static_cast<size_t>(channels_ * window));
    const float* w = in[1].as<float>();
    for (int64_t c = 0; c < channels_; ++c) {
      for (int64_t kh = 0; kh < h_.taps; ++kh) {
        for (int64_t kw = 0; kw < w_.taps; ++kw) {
          weights[static_cast<size_t>((c * h_.taps + kh) * w_.taps + kw)] =
              w[c * w_channel_ + kh * w_tap_h_ + kw * w_tap_w_];
        }
      }
    }
    std::vector<const float*> adds;
    size_t next = has_bias_ ? 3 : 2;
    for (const PostOp& op : post_ops_) {
      if (op.kind == PostOp::Kind::kAdd) adds.push_back(in.at(next++).as<float>());
    }
    const int64_t planes = samples_ * channels_;
    const int64_t grain = std::max<int64_t>(1, (1 << 15) / std::max<int64_t>(1, flat_ * window));
    ParallelFor(planes, grain, [&](int64_t begin, int64_t end) {
      // Zeros where the padding is: layOut writes the inside only.
      std::vector<float> phases(static_cast<size_t>(h_.stride * w_.stride * phase_plane_ + kVectorSlack), 0.0f);
      std::vector<float> flat(in_place_ ? 0 : static_cast<size_t>(flat_));
      std::vector<const float*> rows(row_offsets_.size());
      for (size_t kh = 0; kh < rows.size(); ++kh) rows[kh] = phases.data() + row_offsets_[kh];
      for (int64_t plane = begin; plane < end; ++plane) {
        const int64_t c = plane % channels_;
        layOut(x + plane * in_plane_, phases.data());
        float* yp = y + plane * out_plane_;
        TapsArgs a{rows.data(), col_offsets_.data(), weights.data() + c * window, bias != nullptr ? bias[c] : 0.0f,
                   yp, w_.out, h_.out, w_.phase_extent, w_.out, h_.taps, w_.taps, phase_plane_};
        if (!in_place_) {
          // One row over the whole plane into `flat`, the rows copied out.
          a.out = flat.data();
          a.n = flat_;
          a.rows = 1;
        }
        taps_fn_(a);
        for (int64_t oh = 0; oh < h_.out && !in_place_; ++oh) {
          copyEvery(flat.data() + oh * w_.phase_extent, 1, yp + oh * w_.out, w_.out);
        }
        // Over the whole plane at once: it is contiguous.
        if (!post_ops_.empty()) post_ops_fn_(post_ops_, adds, plane * out_plane_, yp, out_plane_);
      }
    });
  }

 private:
  // The padded plane of input plane `x`, split by phase, into `phases`.
  void layOut(const float* x, float* phases) const {
    const LayOutArgs a{x, phases, std::max<int64_t>(0, h_.pad), std::min(h_.padded, h_.pad + h_.in), h_.pad,
                       h_.stride, w_.stride, w_.in, w_.phase_extent, phase_plane_, col_first_.data(),
                       col_last_.data(), col_from_.data()};
    lay_out_(a);
  }

  int64_t channels_, samples_;
  bool has_bias_;
  std::vector<PostOp> post_ops_;
  DwAxis h_, w_;
  int64_t in_plane_ = 1, out_plane_ = 1, phase_plane_ = 1, flat_ = 1;
  bool in_place_ = true;  // rows computed into the output, else the plane as one flat row
  std::vector<int64_t> row_offsets_, col_offsets_;
  std::vector<int64_t> col_first_, col_last_, col_from_;
  LayOutFn lay_out_ = ForIsa<LayOutFn>(layOutBase, layOutAvx2, layOutAvx512);
  PostOpsFn post_ops_fn_ = ForIsa<PostOpsFn>(postOpsBase, postOpsAvx2, postOpsAvx512);
  TapsFn taps_fn_ = nullptr;
  int64_t w_channel_ = 0, w_tap_h_ = 0, w_tap_w_ = 0;
};

}  // namespace

std::unique_ptr<Kernel> MakeDepthwiseConv(const KernelSetup& s, const zemi::SpatialGeometry& g, bool zero_border) {
  if (g.kind != zemi::WindowKind::kConvolution || g.dims < 1 || g.dims > 2 || !zero_border) return nullptr;
  if (g.groups != g.in_channels || g.groups != g.out_channels) return nullptr;
  for (Elem e : s.in_elems) {
    if (e != Elem::F32) return nullptr;
  }
  if (s.out_elems.size() != 1 || s.out_elems[0] != Elem::F32) return nullptr;
  for (int64_t i = 0; i < g.dims; ++i) {
    const zemi::SpatialAxis& a = g.axes[static_cast<size_t>(i)];
    if (a.pad_begin < 0 || a.pad_end < 0 || a.stride < 1 || a.dilation < 1 || a.kernel < 1) return nullptr;
  }
  const WindowStrides x = TensorStrides(s.inputs[0]->shape.toVector(), g);
  const WindowStrides y = TensorStrides(s.outputs[0]->shape.toVector(), g);
  if (!channelsFirstContiguous(x) || !channelsFirstContiguous(y)) return nullptr;
  return std::make_unique<DepthwiseConv>(s, g, x, y);
}

}  // namespace ambra
}  // namespace orvane

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif
