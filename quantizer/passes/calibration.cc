#include "calibration.h"

#include <algorithm>
#include <cmath>

#include "orvane-ambra/parallel.h"

namespace orvane {
namespace qt {

void Range::add(const float* x, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    lo = std::min(lo, x[i]);
    hi = std::max(hi, x[i]);
    amax = std::max(amax, std::fabs(x[i]));
    sum += x[i];
    squares += static_cast<double>(x[i]) * x[i];
  }
  count += n;
}

void Range::addHist(const float* x, size_t n, size_t bins) {
  if (hist.empty()) hist.assign(bins, 0);
  if (amax <= 0) return;
  for (size_t i = 0; i < n; ++i) {
    // Exact zeros are stored exactly by every saturation (as the zero
    // point): they take no part in choosing one.
    if (x[i] == 0) continue;
    const size_t b = static_cast<size_t>(std::fabs(static_cast<double>(x[i])) / amax * static_cast<double>(bins));
    hist[std::min(b, bins - 1)] += 1;
  }
}

double Range::tailWeight() const {
  if (count == 0) return 0;
  const double mean = sum / static_cast<double>(count);
  const double variance = squares / static_cast<double>(count) - mean * mean;
  const double peak = static_cast<double>(amax) * amax;
  return variance > 0 ? peak / variance : (peak > 0 ? std::numeric_limits<double>::infinity() : 0);
}

Quant Choose(float lo, float hi, float sat, bool asymmetric, Limits q) {
  Quant r;
  if (asymmetric) {
    const float l = std::max(std::min(lo, 0.0f), -sat);
    const float h = std::min(std::max(hi, 0.0f), sat);
    if (h - l <= 0) return r;
    r.scale = (h - l) / static_cast<float>(q.qmax - q.qmin);
    r.zero_point = q.qmin - static_cast<int64_t>(std::nearbyint(l / r.scale));
  } else {
    if (sat <= 0) return r;
    r.scale = sat / static_cast<float>(q.qmax);
  }
  r.exp = static_cast<int32_t>(std::floor(std::log2(1.0 / r.scale)));
  return r;
}


namespace {

// Sums of f(u) = u log u over the non-zero bins of a histogram prefix with
// every bin lowered by the same small amount c, in O(1) per prefix: f(u - c)
// = u log u - c (log u + 1) + sum over k >= 2 of c^k / (k (k - 1) u^(k-1)),
// a series that converges fast while c is well below the smallest bin.
class ShiftedEntropy {
 public:
  explicit ShiftedEntropy(const std::vector<double>& hist)
      : hist_(hist), n_(hist.size() + 1, 0), ulogu_(n_.size(), 0), logu_(n_.size(), 0),
        low_(n_.size(), std::numeric_limits<double>::infinity()), inv_(kTerms * n_.size(), 0) {
    const size_t stride = n_.size();
    for (size_t j = 0; j < hist.size(); ++j) {
      const double u = hist[j];
      n_[j + 1] = n_[j];
      ulogu_[j + 1] = ulogu_[j];
      logu_[j + 1] = logu_[j];
      low_[j + 1] = low_[j];
      for (size_t k = 0; k < kTerms; ++k) inv_[k * stride + j + 1] = inv_[k * stride + j];
      if (u == 0) continue;
      const double log_u = std::log(u);
      n_[j + 1] += 1;
      ulogu_[j + 1] += u * log_u;
      logu_[j + 1] += log_u;
      low_[j + 1] = std::min(low_[j + 1], u);
      double power = 1;
      for (size_t k = 0; k < kTerms; ++k) {
        power /= u;
        inv_[k * stride + j + 1] += power;
      }
    }
  }

  // The smallest non-zero bin of [0, m) (infinity when there is none).
  double smallest(size_t m) const { return low_[m]; }

  // Sum of (u - c) log(u - c) over the non-zero bins u of [0, m); every such
  // u - c must be positive.
  double sum(size_t m, double c) const {
    if (n_[m] == 0) return 0;
    if (c == 0) return ulogu_[m];
    if (c > low_[m] * kRatio) {
      double total = 0;
      for (size_t j = 0; j < m; ++j) {
        if (hist_[j] != 0) total += (hist_[j] - c) * std::log(hist_[j] - c);
      }
      return total;
    }
    const size_t stride = n_.size();
    double series = 0, power = c;
    for (size_t k = 0; k < kTerms; ++k) {
      power *= c;  // c^(k + 2)
      series += power / static_cast<double>((k + 2) * (k + 1)) * inv_[k * stride + m];
    }
    return ulogu_[m] - c * (logu_[m] + n_[m]) + series;
  }

 private:
  // With c at most kRatio of the smallest bin the terms left out weigh less
  // than c kRatio^kTerms / kTerms^2 per bin, below the last bit of the sum.
  static constexpr size_t kTerms = 12;
  static constexpr double kRatio = 1.0 / 32;
  const std::vector<double>& hist_;
  std::vector<double> n_, ulogu_, logu_, low_, inv_;
};

}  // namespace

size_t KldEdge(const std::vector<double>& hist, int64_t levels) {
  // Smoothing gives each zero entry of P and Q this weight, taken evenly from
  // the non-zero ones, so that a P bin over an empty Q bin costs much but not
  // infinitely; a candidate where an entry would not stay positive is out.
  constexpr double kEps = 1e-4;
  const size_t bins = hist.size();
  const size_t L = static_cast<size_t>(levels);
  if (L == 0 || bins < L) return bins;
  // Tail sums: tail[i] = sum of hist[i, bins); zeros[i]: zero bins in [0, i).
  std::vector<double> tail(bins + 1, 0);
  for (size_t j = bins; j-- > 0;) tail[j] = tail[j + 1] + hist[j];
  std::vector<size_t> zeros(bins + 1, 0);
  for (size_t j = 0; j < bins; ++j) zeros[j + 1] = zeros[j] + (hist[j] == 0);
  const ShiftedEntropy entropy(hist);
  const double log_eps = std::log(kEps);
  double best = std::numeric_limits<double>::infinity();
  size_t best_edge = bins;
  for (size_t i = L; i <= bins; ++i) {
    // P: bins [0, i) with the tail folded into the last one; Q: the same bins
    // without the tail in L groups of consecutive bins, group g being
    // [g i / L, (g + 1) i / L), each group's sum spread evenly over the bins
    // where P is not zero (the others zero). Both smoothed as Smooth does,
    // then normalised; KL(P||Q) is summed group by group, Q being constant
    // over a group's non-zero bins. Every sum over bins comes from prefix
    // sums, so a candidate costs O(L).
    const double last = hist[i - 1] + tail[i];
    const size_t p_zeros = zeros[i - 1] + (last == 0);
    if (p_zeros == i) continue;
    const double p_taken = kEps * static_cast<double>(p_zeros) / static_cast<double>(i - p_zeros);
    const double smallest = last != 0 ? std::min(entropy.smallest(i - 1), last) : entropy.smallest(i - 1);
    if (smallest - p_taken <= 0) continue;
    // The non-zero bins of P in group [a, b).
    auto used_in = [&](size_t a, size_t b) {
      return (b - a) - (zeros[b] - zeros[a]) + (b == i && hist[i - 1] == 0 && last != 0 ? 1 : 0);
    };
    // Q's zero count, to know how much its smoothing takes.
    size_t q_zeros = p_zeros;
    for (size_t g = 0; g < L; ++g) {
      const size_t a = g * i / L, b = (g + 1) * i / L;
      if (tail[a] - tail[b] == 0) q_zeros += used_in(a, b);
    }
    if (q_zeros == i) continue;
    const double q_taken = kEps * static_cast<double>(q_zeros) / static_cast<double>(i - q_zeros);
    const double p_total = tail[0], q_total = tail[0] - tail[i];
    // sum p' log p' - sum p' log q', over all bins.
    double plogp = static_cast<double>(p_zeros) * kEps * log_eps + entropy.sum(i - 1, p_taken);
    if (last != 0) plogp += (last - p_taken) * std::log(last - p_taken);
    double plogq = 0;
    bool valid = true;
    for (size_t g = 0; g < L; ++g) {
      const size_t a = g * i / L, b = (g + 1) * i / L;
      const double sum = tail[a] - tail[b];
      const size_t used = used_in(a, b);
      // The smoothed P over the group's non-zero bins (the tail in the last).
      const double mass = sum + (b == i ? tail[i] : 0) - static_cast<double>(used) * p_taken;
      const double zero_mass = static_cast<double>((b - a) - used) * kEps;
      if (sum == 0 || used == 0) {
        plogq += (mass + zero_mass) * log_eps;
        continue;
      }
      const double q = sum / static_cast<double>(used) - q_taken;
      if (q <= 0) {
        valid = false;
        break;
      }
      plogq += mass * std::log(q) + zero_mass * log_eps;
    }
    if (!valid) continue;
    const double cost = (plogp - plogq) / p_total + std::log(q_total / p_total);
    if (cost < best) {
      best = cost;
      best_edge = i;
    }
  }
  return best_edge;
}

namespace {

// The squared errors of n bins at centres x with counts h under saturation
// `sat` and `step`: t = h (x - y)^2, y being sat past it, else x rounded to
// the step. Each term is independent (a vector loop); the caller sums them in
// order. Compiled also for AVX, which rounds in vectors; neither form fuses a
// multiply and an add, so both give the same terms.
inline __attribute__((always_inline)) void emsTermsBody(const double* x, const double* h, size_t n, double sat,
                                                        double step, double* __restrict t) {
  for (size_t k = 0; k < n; ++k) {
    const double rounded = std::nearbyint(x[k] / step) * step;
    const double y = x[k] >= sat ? sat : rounded;
    t[k] = h[k] * (x[k] - y) * (x[k] - y);
  }
}

using EmsTermsFn = void (*)(const double*, const double*, size_t, double, double, double*);

void emsTermsBase(const double* x, const double* h, size_t n, double sat, double step, double* t) {
  emsTermsBody(x, h, n, sat, step, t);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Without trapping math the select becomes a vector blend; the values are the
// same, only the floating-point flags of the lanes not taken could differ.
__attribute__((target("avx"), optimize("no-trapping-math"))) void emsTermsAvx(const double* x, const double* h,
                                                                              size_t n, double sat, double step,
                                                                              double* t) {
  emsTermsBody(x, h, n, sat, step, t);
}
#endif

EmsTermsFn emsTerms() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx")) return emsTermsAvx;
#endif
  return emsTermsBase;
}

}  // namespace

size_t EmsEdge(const std::vector<double>& hist, double amax, int64_t qmax) {
  const size_t bins = hist.size();
  const double width = amax / static_cast<double>(bins);
  // The non-zero bins, and suffix sums of h, h c and h c^2 over bin centres c
  // (in bins): they give in O(1) the cost of clipping alone at an edge, a
  // lower bound of its cost that rules out most edges without the full sum.
  std::vector<size_t> used;
  std::vector<double> s0(bins + 1, 0), s1(bins + 1, 0), s2(bins + 1, 0);
  for (size_t j = bins; j-- > 0;) {
    const double c = static_cast<double>(j) + 0.5;
    s0[j] = s0[j + 1] + hist[j];
    s1[j] = s1[j + 1] + hist[j] * c;
    s2[j] = s2[j + 1] + hist[j] * c * c;
  }
  for (size_t j = 0; j < bins; ++j) {
    if (hist[j] != 0) used.push_back(j);
  }
  // Centres and counts of the non-zero bins.
  std::vector<double> centres, counts;
  for (const size_t j : used) {
    centres.push_back((static_cast<double>(j) + 0.5) * width);
    counts.push_back(hist[j]);
  }
  static const EmsTermsFn terms_of = emsTerms();
  constexpr size_t kBlock = 8;
  double terms[kBlock];
  double best = std::numeric_limits<double>::infinity();
  size_t best_edge = bins;
  for (size_t edge = 1; edge <= bins; ++edge) {
    const double e = static_cast<double>(edge);
    // Clipping cost w^2 sum over bins j >= edge of h (c - edge)^2; the margin
    // covers its rounding and that of the full sum below many times over.
    const double clip = width * width * (s2[edge] - 2 * e * s1[edge] + e * e * s0[edge]);
    const double magnitude = width * width * (s2[edge] + 2 * e * s1[edge] + e * e * s0[edge]);
    if (clip - 1e-9 * magnitude > best) continue;
    const double sat = e * width;
    const double step = sat / static_cast<double>(qmax);
    double cost = 0;
    // Terms a block at a time, summed in order; the sum stops once it reaches
    // the best: the terms are not negative, so it cannot win.
    for (size_t u = 0; u < used.size() && cost < best; u += kBlock) {
      const size_t n = std::min(kBlock, used.size() - u);
      terms_of(centres.data() + u, counts.data() + u, n, sat, step, terms);
      for (size_t k = 0; k < n && cost < best; ++k) cost += terms[k];
    }
    if (cost < best) {
      best = cost;
      best_edge = edge;
    }
  }
  return best_edge;
}

void ForEachIndex(size_t count, const std::function<void(size_t)>& f) {
  ambra::ParallelFor(static_cast<int64_t>(count), 1, [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k) f(static_cast<size_t>(k));
  });
}

float Saturate(const Range& r, options::Saturation mode, Limits q) {
  if (mode == options::Saturation::null || r.amax <= 0 || r.hist.empty()) return r.amax;
  const size_t bins = r.hist.size();
  const size_t edge = mode == options::Saturation::kld ? KldEdge(r.hist, q.levels())
                                                       : EmsEdge(r.hist, r.amax, q.qmax);
  return static_cast<float>(static_cast<double>(edge) * (static_cast<double>(r.amax) / bins));
}

}  // namespace qt
}  // namespace orvane
