// Vector loops compiled for more than the baseline instruction set: a loop
// that pays for it is written once as an always-inline template and
// instantiated in three functions, one plain and two marked
// ORVANE_TARGET_AVX2 (AVX2 with FMA) and ORVANE_TARGET_AVX512 (AVX-512 F,
// VL, BW, DQ), of which the kernel takes the widest the processor runs
// (ForIsa, when it is made). The baseline build needs nothing more.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVANE_TARGET_AVX2 __attribute__((target("avx2,fma")))
#ifdef __clang__
#define ORVANE_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma")))
#else
#define ORVANE_TARGET_AVX512 \
  __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma,prefer-vector-width=512")))
#endif
#else
#define ORVANE_TARGET_AVX2
#define ORVANE_TARGET_AVX512
#endif

namespace orvane {
namespace ambra {

enum class Isa { kBaseline, kAvx2, kAvx512 };

// The widest of the three this processor runs (found once), at most the
// limit SetIsaLimit set.
Isa WidestIsa();

// Kernels made from now on use at most `limit` (tests run the narrower
// loops so on a processor that has wider ones); kAvx512 lifts the limit.
void SetIsaLimit(Isa limit);

// The function of the widest instruction set.
template <typename Fn>
Fn ForIsa(Fn baseline, Fn avx2, Fn avx512) {
  switch (WidestIsa()) {
    case Isa::kAvx512: return avx512;
    case Isa::kAvx2: return avx2;
    case Isa::kBaseline: break;
  }
  return baseline;
}

}  // namespace ambra
}  // namespace orvane
