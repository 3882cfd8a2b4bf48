// Matrix products: Matmul (numpy's matmul with an optional bias).
#include <algorithm>

#include "kernel.h"
#include "orvane-utils/logging.h"

namespace orvane {
namespace ambra {

namespace {

// x [..., M, K] times k [..., K, N]: the batch dims broadcast; a 1-D x is
// [1, K] and a 1-D k is [K, 1] (the added dim is dropped from the result).
class MatmulKernel : public Kernel {
 public:
  explicit MatmulKernel(const KernelSetup& s) : elem_(s.in_elems[0]), has_bias_(s.inputs.size() == 3) {}

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    std::vector<int64_t> xs = in[0].shape, ks = in[1].shape;
    if (xs.size() == 1) xs.insert(xs.begin(), 1);
    if (ks.size() == 1) ks.push_back(1);
    const int64_t M = xs[xs.size() - 2], K = xs.back(), N = ks.back();
    ORVANE_CHECK(ks[ks.size() - 2] == K, "matmul inner extents differ: {} and {}", K, ks[ks.size() - 2]);
    const std::vector<int64_t> xb(xs.begin(), xs.end() - 2), kb(ks.begin(), ks.end() - 2);
    std::vector<int64_t> batch(std::max(xb.size(), kb.size()), 1);
    for (size_t i = 0; i < batch.size(); ++i) {
      const int64_t a = i + xb.size() >= batch.size() ? xb[i + xb.size() - batch.size()] : 1;
      const int64_t b = i + kb.size() >= batch.size() ? kb[i + kb.size() - batch.size()] : 1;
      batch[i] = std::max(a, b);
    }
    const std::vector<int64_t> sx = BroadcastStrides(xb, batch), sk = BroadcastStrides(kb, batch);
    int64_t batches = 1;
    for (int64_t d : batch) batches *= d;
    // The bias broadcast to the result [batch..., M, N].
    std::vector<int64_t> full = batch;
    full.push_back(M);
    full.push_back(N);
    const std::vector<int64_t> sbias =
        has_bias_ ? BroadcastStrides(biasAgainst(in[2].shape, in[0].shape.size() == 1,
                                                 in[1].shape.size() == 1),
                                     full)
                  : std::vector<int64_t>();

    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      using Acc = std::conditional_t<std::is_floating_point_v<T>, double, uint64_t>;
      const T* x = in[0].as<T>();
      const T* k = in[1].as<T>();
      const T* bias = has_bias_ ? in[2].as<T>() : nullptr;
      T* y = out[0].as<T>();
      ParallelFor(batches * M, 1, [&](int64_t b, int64_t e) {
        std::vector<Acc> acc(static_cast<size_t>(N));
        for (int64_t row = b; row < e; ++row) {
          const int64_t bi = row / M, m = row % M;
          const T* xr = x + OffsetOf(bi, batch, sx) * M * K + m * K;
          const T* kb0 = k + OffsetOf(bi, batch, sk) * K * N;
          std::fill(acc.begin(), acc.end(), Acc(0));
          for (int64_t kk = 0; kk < K; ++kk) {
            const Acc a = static_cast<Acc>(xr[kk]);
            const T* kr = kb0 + kk * N;
            for (int64_t n = 0; n < N; ++n) acc[n] += a * static_cast<Acc>(kr[n]);
          }
          T* yr = y + row * N;
          for (int64_t n = 0; n < N; ++n) {
            Acc v = acc[n];
            if (bias != nullptr) v += static_cast<Acc>(bias[OffsetOf(row * N + n, full, sbias)]);
            yr[n] = static_cast<T>(v);  // integers wrap like the type
          }
        }
      });
    });
  }

 private:
  // The bias shape as it lines up with [batch..., M, N]: where x was 1-D the
  // result has no M dim and where k was 1-D no N dim, so such a bias is
  // widened by an extent-1 dim at that place.
  static std::vector<int64_t> biasAgainst(std::vector<int64_t> shape, bool x_vector, bool k_vector) {
    if (k_vector) shape.push_back(1);
    if (x_vector && shape.size() >= 2) shape.insert(shape.end() - 1, 1);
    return shape;
  }

  Elem elem_;
  bool has_bias_;
};

ORVANE_REGISTER_KERNEL(
    "orvane::zemi::MatmulNode",
    [](const KernelSetup& s) {
      if (s.in_elems.size() < 2 || s.in_elems.size() > 3 || s.out_elems.size() != 1) return false;
      for (Elem e : s.in_elems) {
        if (e != s.in_elems[0]) return false;
      }
      return s.out_elems[0] == s.in_elems[0] && s.in_elems[0] != Elem::Bool;
    },
    [](const KernelSetup& s) -> std::unique_ptr<Kernel> { return std::make_unique<MatmulKernel>(s); });

}  // namespace

}  // namespace ambra
}  // namespace orvane
