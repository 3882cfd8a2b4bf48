// Matrix products: Matmul (numpy's matmul with an optional bias) and Einsum.
#include <algorithm>
#include <map>

#include "kernel.h"
#include "onednn.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/ops/arithmetic.h"

namespace orvane {
namespace ambra {

namespace {

// The bias shape as it lines up with [batch..., M, N]: where x was 1-D the
// result has no M dim and where k was 1-D no N dim, so such a bias is widened
// by an extent-1 dim at that place.
std::vector<int64_t> biasAgainst(std::vector<int64_t> shape, bool x_vector, bool k_vector) {
  // A 1-D k leaves no N dim in the result, so a trailing extent-1 dim restores that slot in the
  // bias.
  if (k_vector) shape.push_back(1);
  // A 1-D x leaves no M dim, so an extent-1 dim goes just before the last one: a bias [2, 5]
  // against a result [B, N] becomes [2, 1, 5], lining up with [B, 1, N].
  if (x_vector && shape.size() >= 2) shape.insert(shape.end() - 1, 1);
  return shape;
}

// x [..., M, K] times k [..., K, N]: the batch dims broadcast; a 1-D x is
// [1, K] and a 1-D k is [K, 1] (the added dim is dropped from the result).
class MatmulKernel : public Kernel {
 public:
  // The registration below requires every input to have the first input's element type, so one
  // Elem serves x, k and the bias.
  explicit MatmulKernel(const KernelSetup& s) : elem_(s.in_elems[0]), has_bias_(s.inputs.size() == 3) {}

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    // The shapes are copied so that 1-D operands can be padded to matrices without touching the
    // inputs.
    std::vector<int64_t> xs = in[0].shape, ks = in[1].shape;
    if (xs.size() == 1) xs.insert(xs.begin(), 1);
    if (ks.size() == 1) ks.push_back(1);
    const int64_t M = xs[xs.size() - 2], K = xs.back(), N = ks.back();
    ORVANE_CHECK(ks[ks.size() - 2] == K, "matmul inner extents differ: {} and {}", K, ks[ks.size() - 2]);
    // The batch dims broadcast right-aligned: xb [2, 1] and kb [3] give batch [2, 3], a missing
    // leading dim counting as extent 1.
    const std::vector<int64_t> xb(xs.begin(), xs.end() - 2), kb(ks.begin(), ks.end() - 2);
    std::vector<int64_t> batch(std::max(xb.size(), kb.size()), 1);
    for (size_t i = 0; i < batch.size(); ++i) {
      const int64_t a = i + xb.size() >= batch.size() ? xb[i + xb.size() - batch.size()] : 1;
      const int64_t b = i + kb.size() >= batch.size() ? kb[i + kb.size() - batch.size()] : 1;
      batch[i] = std::max(a, b);
    }
    // These strides count whole matrices, so the offsets below are scaled by M * K for x and K * N
    // for k.
    const std::vector<int64_t> sx = BroadcastStrides(xb, batch), sk = BroadcastStrides(kb, batch);
    int64_t batches = 1;
    for (int64_t d : batch) batches *= d;
    // The bias broadcast to the result [batch..., M, N].
    std::vector<int64_t> full = batch;
    full.push_back(M);
    full.push_back(N);
    // Empty without a bias; it is read only when the bias pointer is non-null.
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
      // One work item per output row over all batches; with M = 3, row 7 is batch 2, row 1.
      ParallelFor(batches * M, 1, [&](int64_t b, int64_t e) {
        // Allocated once per chunk and cleared per row, so no allocation happens inside the row
        // loop.
        std::vector<Acc> acc(static_cast<size_t>(N));
        for (int64_t row = b; row < e; ++row) {
          const int64_t bi = row / M, m = row % M;
          const T* xr = x + OffsetOf(bi, batch, sx) * M * K + m * K;
          const T* kb0 = k + OffsetOf(bi, batch, sk) * K * N;
          std::fill(acc.begin(), acc.end(), Acc(0));
          // With kk outside, each step reads a contiguous row of k and updates all N accumulators,
          // a loop the compiler can vectorise.
          for (int64_t kk = 0; kk < K; ++kk) {
            const Acc a = static_cast<Acc>(xr[kk]);
            const T* kr = kb0 + kk * N;
            for (int64_t n = 0; n < N; ++n) acc[n] += a * static_cast<Acc>(kr[n]);
          }
          T* yr = y + row * N;
          for (int64_t n = 0; n < N; ++n) {
            Acc v = acc[n];
            // The bias element is found from the flat output index through the broadcast strides
            // over `full`, so extent-1 bias dims repeat.
            if (bias != nullptr) v += static_cast<Acc>(bias[OffsetOf(row * N + n, full, sbias)]);
            yr[n] = static_cast<T>(v);  // integers wrap like the type
          }
        }
      });
    });
  }

 private:
  Elem elem_;
  bool has_bias_;
};

// FP32 on the kernel library: x [..., M, K], k [..., K, N] and the bias laid
// out at the result's full rank, extent-1 dims broadcasting.
class LibraryMatmul : public Kernel {
 public:
  explicit LibraryMatmul(const KernelSetup& s) : has_bias_(s.inputs.size() == 3), post_ops_(s.post_ops) {
    std::vector<int64_t> xs = s.inputs[0]->shape.toVector(), ks = s.inputs[1]->shape.toVector();
    const bool x_vector = xs.size() == 1, k_vector = ks.size() == 1;
    if (x_vector) xs.insert(xs.begin(), 1);
    if (k_vector) ks.push_back(1);
    // Both operands are left-padded with 1s to a common rank: x [4, 3] and k [2, 3, 5] give rank 3
    // and x [1, 4, 3].
    const size_t rank = std::max(xs.size(), ks.size());
    auto widen = [rank](std::vector<int64_t> shape) {
      shape.insert(shape.begin(), rank - std::min(rank, shape.size()), 1);
      return shape;
    };
    xs = widen(xs);
    ks = widen(ks);
    std::vector<int64_t> ys(rank);
    // Batch extents take the larger of the two, the extent-1 side broadcasting; M comes from x and
    // N from k.
    for (size_t i = 0; i + 2 < rank; ++i) ys[i] = std::max(xs[i], ks[i]);
    ys[rank - 2] = xs[rank - 2];
    ys[rank - 1] = ks[rank - 1];
    src_ = onednn::PlainDesc(xs);
    weights_ = onednn::PlainDesc(ks);
    dst_ = onednn::PlainDesc(ys);
    ORVANE_CHECK(static_cast<int64_t>(rank) <= DNNL_MAX_NDIMS, "matmul rank {} is beyond the library", rank);
    dnnl::memory::desc bias_md;
    if (has_bias_) {
      // The bias goes through the same alignment as in the loop kernel, then is left-padded to the
      // result's rank.
      const std::vector<int64_t> b = biasAgainst(s.inputs[2]->shape.toVector(), x_vector, k_vector);
      ORVANE_CHECK(b.size() <= rank, "the bias has more dims than the result");
      bias_ = onednn::PlainDesc(widen(b));
      // Without a bias, bias_md stays a default descriptor and the primitive is built with no
      // bias.
      bias_md = bias_;
    }
    const dnnl::matmul::desc d(src_, weights_, bias_md, dst_);
    // Built once here; a dnnl::error thrown for unsupported shapes reaches the registration's try
    // below.
    prim_ = dnnl::matmul(dnnl::matmul::primitive_desc(d, onednn::PostOpsAttr(post_ops_, dst_), onednn::Engine()));
  }

  bool usesLibrary() const override { return true; }
  bool writesWholeOutputs() const override { return true; }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    // Memories are rebuilt each run around the current buffers; only the descriptors and the
    // primitive are kept.
    std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_SRC, onednn::Memory(src_, in[0].data)},
                                                  {DNNL_ARG_WEIGHTS, onednn::Memory(weights_, in[1].data)},
                                                  {DNNL_ARG_DST, onednn::Memory(dst_, out[0].data)}};
    if (has_bias_) args[DNNL_ARG_BIAS] = onednn::Memory(bias_, in[2].data);
    // The post-ops' own operands follow x, k and the optional bias in the input list, so they
    // start at index 3 or 2.
    onednn::AddPostOpArgs(post_ops_, dst_, in, has_bias_ ? 3 : 2, args);
    onednn::Execute(prim_, args);
  }

 private:
  bool has_bias_;
  std::vector<PostOp> post_ops_;
  dnnl::memory::desc src_, weights_, dst_, bias_;
  dnnl::primitive prim_;
};

ORVANE_REGISTER_KERNEL(
    zemi::MatmulNode,
    [](const KernelSetup& s) {
      // Two or three inputs (the third a bias) and exactly one output, all of one non-Bool type.
      if (s.in_elems.size() < 2 || s.in_elems.size() > 3 || s.out_elems.size() != 1) return false;
      for (Elem e : s.in_elems) {
        if (e != s.in_elems[0]) return false;
      }
      return s.out_elems[0] == s.in_elems[0] && s.in_elems[0] != Elem::Bool;
    },
    [](const zemi::MatmulNode&, const KernelSetup& s) -> std::unique_ptr<Kernel> {
      // Joined operations exist only as library post-ops, so the loop kernel cannot stand in; a
      // dnnl::error here is not caught.
      if (!s.post_ops.empty()) {
        // Operations joined to this one run only on the library.
        ORVANE_CHECK(s.in_elems[0] == Elem::F32 && LibraryKernels(), "no library kernel for {}", s.op->typeKey());
        // The lambda holds a copy of the setup, so the kernel can be made again later.
        return onednn::ForThreadCount([s]() -> std::unique_ptr<Kernel> { return std::make_unique<LibraryMatmul>(s); },
                                        onednn::AsMade(s));
      }
      if (s.in_elems[0] == Elem::F32 && LibraryKernels()) {
        try {
          return onednn::ForThreadCount([s]() -> std::unique_ptr<Kernel> { return std::make_unique<LibraryMatmul>(s); },
                                        onednn::AsMade(s));
        } catch (const dnnl::error&) {
          // No primitive for these shapes: the loops compute them.
        }
      }
      // Reached for non-F32 types, with the library kernels off, or when the library rejects the
      // shapes.
      return std::make_unique<MatmulKernel>(s);
    });

// Einstein summation in full: repeated letters in a term take the diagonal,
// letters missing from the output are summed, "..." dimensions broadcast.
class EinsumKernel : public Kernel {
 public:
  EinsumKernel(const zemi::EinsumNode& node, const KernelSetup& s) : elem_(s.in_elems[0]) {
    const zemi::EinsumEquation eq = zemi::ParseEinsumEquation(node.equation, s.inputs.size());
    // Labels: letters by character, the "..." dimensions as 0, 1, ... from the front.
    int64_t ellipsis_rank = 0;
    std::vector<std::vector<int64_t>> shapes;
    for (size_t i = 0; i < s.inputs.size(); ++i) {
      shapes.push_back(s.inputs[i]->shape.toVector());
      const int64_t letters = static_cast<int64_t>(eq.inputs[i].size()) -
                              (eq.inputs[i].find(zemi::kEinsumEllipsis) != std::string::npos ? 1 : 0);
      ellipsis_rank = std::max(ellipsis_rank, static_cast<int64_t>(shapes[i].size()) - letters);
    }
    auto expand = [&](const std::string& term, int64_t rank) {
      std::vector<int64_t> labels;  // ellipsis dims as 0..; letters as 1000 + character
      for (char c : term) {
        if (c == zemi::kEinsumEllipsis) {
          // The dims this term's "..." covers; labels are right-aligned against ellipsis_rank, so
          // a shorter ellipsis shares the trailing labels, as in broadcasting.
          const int64_t n = rank - static_cast<int64_t>(term.size()) + 1;
          for (int64_t d = 0; d < n; ++d) labels.push_back(ellipsis_rank - n + d);
        } else {
          // Letters are offset by 1000 to keep them apart from the ellipsis labels, which count up
          // from 0.
          labels.push_back(1000 + static_cast<unsigned char>(c));
        }
      }
      return labels;
    };
    std::map<int64_t, int64_t> extent;
    for (size_t i = 0; i < shapes.size(); ++i) {
      input_labels_.push_back(expand(eq.inputs[i], static_cast<int64_t>(shapes[i].size())));
      for (size_t d = 0; d < shapes[i].size(); ++d) {
        // A label's extent is its largest over the inputs, so extent-1 dims broadcast against it.
        int64_t& e = extent[input_labels_[i][d]];
        e = std::max(e, shapes[i][d]);
      }
    }
    const int64_t out_rank = static_cast<int64_t>(s.outputs[0]->shape.size());
    // With "..." the output's real rank decides how many dims it covers; without it, each
    // character is one dim.
    out_labels_ = expand(eq.output, eq.output.find(zemi::kEinsumEllipsis) != std::string::npos
                                        ? out_rank
                                        : static_cast<int64_t>(eq.output.size()));
    // Labels missing from the output are summed; std::map keeps them in ascending label order.
    for (const auto& entry : extent) {
      if (std::find(out_labels_.begin(), out_labels_.end(), entry.first) == out_labels_.end()) {
        sum_labels_.push_back(entry.first);
        sum_extents_.push_back(entry.second);
      }
    }
    for (size_t i = 0; i < shapes.size(); ++i) {
      const std::vector<int64_t> strides = RowMajorStrides(shapes[i]);
      std::map<int64_t, int64_t> by_label;  // a repeated letter adds its strides: the diagonal
      for (size_t d = 0; d < shapes[i].size(); ++d) {
        // An extent-1 dim whose label is larger elsewhere gets no stride, so the same element
        // repeats along it.
        if (shapes[i][d] != 1 || extent[input_labels_[i][d]] == 1) {
          // "ii" on [3, 3] has strides [3, 1], summed to 4, which steps along the diagonal.
          by_label[input_labels_[i][d]] += strides[d];
        }
      }
      std::vector<int64_t> out_strides, sum_strides;
      // A label this input lacks gets stride 0 and leaves the input's offset unchanged.
      for (int64_t label : out_labels_) out_strides.push_back(by_label.count(label) ? by_label[label] : 0);
      for (int64_t label : sum_labels_) sum_strides.push_back(by_label.count(label) ? by_label[label] : 0);
      out_strides_.push_back(out_strides);
      sum_strides_.push_back(sum_strides);
    }
  }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const std::vector<int64_t>& shape = out[0].shape;
    int64_t sum_count = 1;
    // No summed labels gives 1, a single product per output element.
    for (int64_t e : sum_extents_) sum_count *= e;
    const size_t n_in = in.size();
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      using Acc = std::conditional_t<std::is_floating_point_v<T>, double, uint64_t>;
      T* y = out[0].as<T>();
      ParallelFor(out[0].numel(), 16, [&](int64_t b, int64_t e) {
        std::vector<int64_t> base(n_in), index(sum_extents_.size());
        for (int64_t o = b; o < e; ++o) {
          // Each input's starting offset for output element o, through that input's strides over
          // the output labels.
          for (size_t i = 0; i < n_in; ++i) base[i] = OffsetOf(o, shape, out_strides_[i]);
          std::fill(index.begin(), index.end(), 0);
          std::vector<int64_t> offset = base;
          Acc acc = 0;
          // The summed indices advance like an odometer, the last fastest; offsets change by
          // strides rather than being recomputed, and a wrapping digit takes back its whole span.
          for (int64_t k = 0; k < sum_count; ++k) {
            Acc product = 1;
            for (size_t i = 0; i < n_in; ++i) product *= static_cast<Acc>(in[i].as<T>()[offset[i]]);
            acc += product;
            for (int64_t d = static_cast<int64_t>(index.size()) - 1; d >= 0; --d) {
              ++index[d];
              for (size_t i = 0; i < n_in; ++i) offset[i] += sum_strides_[i][d];
              if (index[d] < sum_extents_[d]) break;
              for (size_t i = 0; i < n_in; ++i) offset[i] -= sum_strides_[i][d] * sum_extents_[d];
              index[d] = 0;
            }
          }
          y[o] = static_cast<T>(acc);
        }
      });
    });
  }

 private:
  Elem elem_;
  std::vector<std::vector<int64_t>> input_labels_;
  std::vector<int64_t> out_labels_, sum_labels_, sum_extents_;
  std::vector<std::vector<int64_t>> out_strides_, sum_strides_;
};

ORVANE_REGISTER_KERNEL(
    zemi::EinsumNode,
    [](const KernelSetup& s) {
      // At least one input and exactly one output, all of one non-Bool type.
      if (s.in_elems.empty() || s.out_elems.size() != 1) return false;
      for (Elem e : s.in_elems) {
        if (e != s.in_elems[0]) return false;
      }
      return s.out_elems[0] == s.in_elems[0] && s.in_elems[0] != Elem::Bool;
    },
    [](const zemi::EinsumNode& node, const KernelSetup& s) -> std::unique_ptr<Kernel> {
      return std::make_unique<EinsumKernel>(node, s);
    });

}  // namespace

}  // namespace ambra
}  // namespace orvane
