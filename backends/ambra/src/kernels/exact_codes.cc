#include "exact_codes.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/ops/activation.h"
#include "orvane-zemi/ops/requantization.h"

namespace orvane {
namespace ambra {

namespace {

// A map of centred codes n in three pieces: below `low_below` the low piece
// (a code, or `low_map`), above `high_above` the code `high`, else `map`.
// Bounds are centred codes; the lowest and highest int64 stand for none.
struct Pieces {
  int64_t low_below = std::numeric_limits<int64_t>::min();
  int64_t low = 0;
  std::optional<Rescale> low_map;
  int64_t high_above = std::numeric_limits<int64_t>::max();
  int64_t high = 0;
};

class PiecewiseCodesKernel : public Kernel {
 public:
  PiecewiseCodesKernel(Elem in_elem, int64_t zero_point, Rescale map, Pieces pieces)
      : zero_point_(zero_point), map_(map), pieces_(std::move(pieces)) {
    // Codes of 8 and 16 bits: every input code's result, once.
    const auto range = StorageRange(in_elem);
    if (range.second - range.first < (int64_t{1} << 16)) {
      first_ = range.first;
      for (int64_t c = range.first; c <= range.second; ++c) table_.push_back(codeOf(c));
    }
  }

  bool writesWholeOutputs() const override { return true; }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const int64_t n = in[0].numel();
    const Scratch memory(static_cast<uint64_t>(n) * sizeof(int64_t));
    int64_t* codes = memory.as<int64_t>();
    DispatchElem(in[0].elem, [&](auto t) {
      using T = decltype(t);
      if constexpr (std::is_integral_v<T> && sizeof(T) <= 4 && !std::is_same_v<T, bool>) {
        const T* x = in[0].as<T>();
        ParallelFor(n, kElementGrain, [&](int64_t begin, int64_t end) {
          if (!table_.empty()) {
            for (int64_t i = begin; i < end; ++i) codes[i] = table_[static_cast<size_t>(x[i] - first_)];
          } else {
            for (int64_t i = begin; i < end; ++i) codes[i] = codeOf(x[i]);
          }
        });
      }
    });
    ConvertParallel(codes, Elem::I64, out[0].data, out[0].elem, n);
  }

 private:
  int64_t codeOf(int64_t c) const {
    const int64_t n = c - zero_point_;
    if (n < pieces_.low_below) return pieces_.low_map ? (*pieces_.low_map)(n) : pieces_.low;
    if (n > pieces_.high_above) return pieces_.high;
    return map_(n);
  }

  int64_t zero_point_;
  Rescale map_;
  Pieces pieces_;
  int64_t first_ = 0;
  std::vector<int64_t> table_;  // by code - first_
};

// The centred codes n with n s_x < t: n < ceil(t / s_x); none for NaN.
int64_t belowOf(double t, const Dyadic& step) {
  return CeilOver(t, step).value_or(std::numeric_limits<int64_t>::min());
}

// A clamp to [low, high], low tested first: ClampScalar and Hardtanh.
Pieces clampPieces(double low, double high, const Dyadic& step, const Rescale& map) {
  Pieces p;
  p.low_below = belowOf(low, step);
  p.low = map.code(low);
  // n s_x > high: n > floor(high / s_x)
  p.high_above = FloorOver(high, step).value_or(std::numeric_limits<int64_t>::max());
  p.high = map.code(high);
  return p;
}

// ReLU: below the threshold 0, or alpha x (threshold 0); from it on x, capped
// at max_value (x >= max_value: n > ceil(max_value / s_x) - 1). None for
// alpha and threshold both non-zero.
std::optional<Pieces> reluPieces(const zemi::ReLUNode& node, const Dyadic& from, const Dyadic& to,
                                 int64_t zero_point, Elem storage, const Rescale& map) {
  if (!std::isfinite(node.alpha) || (node.alpha != 0.0f && node.threshold != 0.0f)) return std::nullopt;
  Pieces p;
  p.low_below = belowOf(node.threshold, from);
  p.low = map.code(0.0);
  if (node.alpha != 0.0f) p.low_map.emplace(from, to, zero_point, storage, node.alpha);
  if (const std::optional<int64_t> cap = CeilOver(node.max_value, from)) p.high_above = *cap - 1;
  p.high = map.code(node.max_value);
  return p;
}

// Two steps of one value.
bool sameStep(Dyadic a, Dyadic b) {
  for (Dyadic* d : {&a, &b}) {
    while (d->m != 0 && d->m % 2 == 0) {
      d->m /= 2;
      --d->exp;
    }
  }
  return a.m == b.m && a.exp == b.exp;
}

// An operation that moves elements, on codes: the inputs quantized as the
// outputs are moved as they are; each other input is first mapped to the
// outputs' codes (CodeMap), as the real-valued road maps each of its values.
class MovingCodesKernel : public Kernel {
 public:
  MovingCodesKernel(std::unique_ptr<Kernel> moves, std::vector<std::optional<CodeMap>> maps, Elem elem)
      : moves_(std::move(moves)), maps_(std::move(maps)), elem_(elem) {}

  bool writesWholeOutputs() const override { return moves_->writesWholeOutputs(); }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    std::vector<KTensor> codes = in;
    std::vector<Scratch> mapped;
    mapped.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      if (!maps_[i]) continue;
      mapped.emplace_back(static_cast<uint64_t>(in[i].numel()) * ElemSize(elem_));
      maps_[i]->run(in[i], mapped.back().data());
      codes[i].data = mapped.back().data();
      codes[i].elem = elem_;
    }
    moves_->run(codes, out);
  }

 private:
  std::unique_ptr<Kernel> moves_;
  std::vector<std::optional<CodeMap>> maps_;  // per input; none: quantized as the outputs
  Elem elem_;
};

// The kernel of an operation that moves elements (KernelMovesElements) on
// codes, made for the storage of its outputs: every output quantized with
// one step and one zero point, the same for all, every input quantized and
// each either alike or mappable (CodeMap); nullptr otherwise.
std::unique_ptr<Kernel> makeMovingCodesKernel(const zemi::Operation& op) {
  if (op->outputs.empty() || !KernelMovesElements(op)) return nullptr;
  for (const zemi::Value& v : op->outputs) {
    if (zemi::CodesProblem(v, "output", zemi::CodesTake::kOneEach, true, true)) return nullptr;
  }
  const zemi::TensorType& first = op->outputs[0].tensorType();
  const QuantInfo y = QuantOf(first);
  const Elem y_elem = *StorageElem(first);
  const zemi::ScalarType storage = zemi::Downcast<zemi::QuantizedType>(first->element_dtype)->storage_dtype;
  auto alike = [&](const zemi::TensorType& type) {
    const QuantInfo q = QuantOf(type);
    return q.step.size() == 1 && q.zero_point.size() == 1 && sameStep(q.step[0], y.step[0]) &&
           q.zero_point[0] == y.zero_point[0] && StorageElem(type) == y_elem;
  };
  KernelSetup setup{op, {}, {}, {}, {}};
  for (const zemi::Value& v : op->outputs) {
    if (!alike(v.tensorType())) return nullptr;
    setup.outputs.push_back(WithElement(v.tensorType(), storage));
    setup.out_elems.push_back(y_elem);
  }
  std::vector<std::optional<CodeMap>> maps;
  for (const zemi::Value& v : op->inputs) {
    if (zemi::CodesProblem(v, "input", zemi::CodesTake::kAny, true, true)) return nullptr;
    const zemi::TensorType& type = v.tensorType();
    maps.emplace_back();
    if (!alike(type)) {
      maps.back() = CodeMap::Make(QuantOf(type), *StorageElem(type), type->shape.toVector(), y, y_elem);
      if (!maps.back()) return nullptr;
    }
    setup.inputs.push_back(WithElement(type, storage));
    setup.in_elems.push_back(y_elem);
  }
  // A constant (a padding value) is written as the code of the number.
  setup.store_constant = [y, y_elem](double value, void* element) {
    Quantize(&value, y, KTensor{element, y_elem, {1}}, false);
  };
  if (!KernelSupportsSetup(setup)) return nullptr;
  return std::make_unique<MovingCodesKernel>(MakeKernel(setup), std::move(maps), y_elem);
}

// The activations and pools of one input and one output on codes.
std::unique_ptr<Kernel> makeActivationOrPool(const zemi::Operation& op) {
  if (op->inputs.size() != 1 || op->outputs.size() != 1) return nullptr;
  const zemi::Value& in = op->inputs[0];
  const zemi::Value& out = op->outputs[0];
  // Codes as the requantizing operations take an operand: one step and one
  // zero point each, the steps read exactly.
  if (zemi::CodesProblem(in, "input", zemi::CodesTake::kOneEach, true, true) ||
      zemi::CodesProblem(out, "output", zemi::CodesTake::kOneEach, true, true)) {
    return nullptr;
  }
  const QuantInfo x = QuantOf(in.tensorType()), y = QuantOf(out.tensorType());
  const Elem x_elem = *StorageElem(in.tensorType()), y_elem = *StorageElem(out.tensorType());
  const Dyadic &from = x.step[0], &to = y.step[0];
  const int64_t zx = x.zero_point[0], zy = y.zero_point[0];
  const Rescale map(from, to, zy, y_elem);
  // Quantized alike in and out, an operation that moves elements (a max pool)
  // moves the codes themselves (makeMovingCodesKernel), nothing mapped.
  const bool moves = sameStep(from, to) && zx == zy && x_elem == y_elem && KernelMovesElements(op);
  if (!moves) {
    if (std::unique_ptr<Kernel> pool = MakeCodesPool(op, zx, map)) return pool;
  }
  std::optional<Pieces> pieces;
  if (const auto* relu = dynamic_cast<const zemi::ReLUNode*>(op.get())) {
    pieces = reluPieces(*relu, from, to, zy, y_elem, map);
  } else if (const auto* hardtanh = dynamic_cast<const zemi::HardtanhNode*>(op.get())) {
    pieces = clampPieces(hardtanh->min_val, hardtanh->max_val, from, map);
  } else if (const auto* clamp = dynamic_cast<const zemi::ClampScalarNode*>(op.get())) {
    pieces = clampPieces(clamp->min, clamp->max, from, map);
  }
  if (!pieces) return nullptr;
  return std::make_unique<PiecewiseCodesKernel>(x_elem, zx, map, std::move(*pieces));
}

}  // namespace

std::unique_ptr<Kernel> MakeExactCodesKernel(const zemi::Operation& op) {
  if (!op.defined()) return nullptr;
  if (std::unique_ptr<Kernel> kernel = makeActivationOrPool(op)) return kernel;
  return makeMovingCodesKernel(op);
}

}  // namespace ambra
}  // namespace orvane
