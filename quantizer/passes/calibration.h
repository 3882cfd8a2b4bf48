// The arithmetic of calibration: value statistics, saturation points and the
// scale and zero point they give. Kept apart from the pass so each method is
// one function of its inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "orvane-quantizer/quantizer.h"

namespace orvane {
namespace qt {

// The code range of the storage type.
struct Limits {
  int64_t qmin = 0;
  int64_t qmax = 0;
  // Levels of the magnitude |x| that kld spreads the histogram over.
  int64_t levels() const { return qmax + 1; }
};

// What calibration learns about one value.
struct Range {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  float amax = 0;
  double sum = 0;      // of x
  double squares = 0;  // of x^2
  uint64_t count = 0;
  std::vector<double> hist;  // of |x|: bins of width amax / size over [0, amax]

  void add(const float* x, size_t n);
  void addHist(const float* x, size_t n, size_t bins);
  // max|x|^2 over the variance: large for values with heavy tails.
  double tailWeight() const;
};

// The quantization of one tensor or slice.
struct Quant {
  float scale = 1;
  int32_t exp = 0;
  int64_t zero_point = 0;
};

// Scale (and zero point in asymmetric mode) for the range [lo, hi] saturated
// at `sat`: symmetric sat/qmax; asymmetric over [max(min(lo,0),-sat),
// min(max(hi,0),sat)]. exp = floor(log2(1/scale)).
Quant Choose(float lo, float hi, float sat, bool asymmetric, Limits q);

// Entropy calibration on a histogram of |x| (bins over [0, amax]): the
// candidate i in [levels, bins] whose clipped reference P and its
// `levels`-group spread Q diverge least; returns i.
size_t KldEdge(const std::vector<double>& hist, int64_t levels);

// The histogram edge with the least squared quantization error.
size_t EmsEdge(const std::vector<double>& hist, double amax, int64_t qmax);

// Calls f(0) .. f(count - 1) through the host's ParallelFor (its threads, at
// most one per index); the first exception is rethrown once the loop ends.
void ForEachIndex(size_t count, const std::function<void(size_t)>& f);

// The saturation point of the mode: max|x| (null), or the upper edge of the
// chosen bin.
float Saturate(const Range& r, options::Saturation mode, Limits q);

}  // namespace qt
}  // namespace orvane
