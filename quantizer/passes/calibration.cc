#include "calibration.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#include "orvane-ambra/ambra.h"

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
  const double log_eps = std::log(kEps);
  double best = std::numeric_limits<double>::infinity();
  size_t best_edge = bins;
  for (size_t i = L; i <= bins; ++i) {
    // P: bins [0, i) with the tail folded into the last one; Q: the same bins
    // without the tail in L groups of consecutive bins, group g being
    // [g i / L, (g + 1) i / L), each group's sum spread evenly over the bins
    // where P is not zero (the others zero). Both smoothed as Smooth does,
    // then normalised; KL(P||Q) is summed group by group, Q being constant
    // over a group's non-zero bins.
    const double last = hist[i - 1] + tail[i];
    const size_t p_zeros = zeros[i - 1] + (last == 0);
    if (p_zeros == i) continue;
    const double p_taken = kEps * static_cast<double>(p_zeros) / static_cast<double>(i - p_zeros);
    // First pass: Q's zero count, to know how much its smoothing takes.
    size_t q_zeros = p_zeros;
    for (size_t g = 0; g < L; ++g) {
      const size_t a = g * i / L, b = (g + 1) * i / L;
      const double sum = tail[a] - tail[b];
      const size_t used = (b - a) - (zeros[b] - zeros[a]) + (b == i && hist[i - 1] == 0 && last != 0 ? 1 : 0);
      if (sum == 0) q_zeros += used;
    }
    if (q_zeros == i) continue;
    const double q_taken = kEps * static_cast<double>(q_zeros) / static_cast<double>(i - q_zeros);
    const double p_total = tail[0], q_total = tail[0] - tail[i];
    // sum p' log p' - sum p' log q', over all bins.
    double plogp = static_cast<double>(p_zeros) * kEps * log_eps, plogq = 0;
    bool valid = true;
    for (size_t g = 0; g < L && valid; ++g) {
      const size_t a = g * i / L, b = (g + 1) * i / L;
      const double sum = tail[a] - tail[b];
      double mass = 0;  // of the smoothed P over the group's non-zero bins
      size_t used = 0;
      for (size_t j = a; j < b; ++j) {
        const double pj = j + 1 == i ? last : hist[j];
        if (pj == 0) continue;
        const double v = pj - p_taken;
        if (v <= 0) {
          valid = false;
          break;
        }
        plogp += v * std::log(v);
        mass += v;
        ++used;
      }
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

size_t EmsEdge(const std::vector<double>& hist, double amax, int64_t qmax) {
  const size_t bins = hist.size();
  const double width = amax / static_cast<double>(bins);
  double best = std::numeric_limits<double>::infinity();
  size_t best_edge = bins;
  for (size_t edge = 1; edge <= bins; ++edge) {
    const double sat = static_cast<double>(edge) * width;
    const double step = sat / static_cast<double>(qmax);
    double cost = 0;
    for (size_t j = 0; j < bins; ++j) {
      if (hist[j] == 0) continue;
      const double x = (static_cast<double>(j) + 0.5) * width;
      const double y = x >= sat ? sat : std::nearbyint(x / step) * step;
      cost += hist[j] * (x - y) * (x - y);
    }
    if (cost < best) {
      best = cost;
      best_edge = edge;
    }
  }
  return best_edge;
}

void ForEachIndex(size_t count, const std::function<void(size_t)>& f) {
  const size_t threads = std::min<size_t>(count, static_cast<size_t>(std::max(1, qorm::Ambra::getThreadsNum())));
  if (threads <= 1) {
    for (size_t k = 0; k < count; ++k) f(k);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex mutex;
  auto work = [&] {
    for (size_t k = next++; k < count; k = next++) {
      try {
        f(k);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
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
