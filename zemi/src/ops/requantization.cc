/*
 * Decides whether an operation carrying requantization scales (cut_scale) can be computed on
 * integer codes, describing the first problem found as a message or returning nullopt.
 * CheckComputable runs the type check first, then RequantizationScaleProblem, then
 * QuantizationProblem on every defined input and output, and throws on the first message.
 * requantizationProblem checks, in order: Add's coefficients, the number of cut scales against the
 * output channels, the scale values, each value's codes through valuesProblem and CodesProblem,
 * and finally the axis of per-channel weight steps. Errors thrown while reading a scale array
 * become messages rather than escaping.
 */
#include "orvane-zemi/ops/requantization.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "orvane-utils/logging.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/ops/arithmetic.h"
#include "orvane-zemi/ops/conv.h"

namespace orvane {
namespace zemi {

namespace {

// Where an operation's output channels lie: the weights' output-channel axis
// (-1: the weights have none) and their number (-1: unknown).
struct OutputChannels {
  // -1 means the weights have no output-channel axis.
  int64_t weights_axis = -1;
  // -1 means the channel count is not known yet.
  int64_t count = -1;
};

// Returns true whenever the op is an XNode, even when the input or weights types are unknown; the
// fields then stay -1.
template <typename XNode>
bool convChannels(const Operation& op, OutputChannels* out) {
  const auto* node = dynamic_cast<const XNode*>(op.get());
  if (node == nullptr) return false;
  const WindowInputs in = WindowInputTypes(op, true);
  if (in.input.defined() && in.weights.defined()) {
    const SpatialGeometry g = NodeGeometry(*node, in.input, in.weights);
    out->weights_axis = g.weights_out_index;
    out->count = g.out_channels;
  }
  return true;
}

bool matmulChannels(const Operation& op, OutputChannels* out) {
  if (dynamic_cast<const MatmulNode*>(op.get()) == nullptr) return false;
  // The second input acts as the weights; a missing or undefined one leaves both fields at -1.
  const TensorType k = op->inputs.size() >= 2 && op->inputs[1].defined() ? op->inputs[1].tensorType() : TensorType();
  if (k.defined()) {
    const auto rank = static_cast<int64_t>(k->shape.size());
    // A matrix's output channels are its columns; a vector has one.
    out->weights_axis = rank >= 2 ? rank - 1 : -1;
    // Example: weights of shape [64, 128] give axis 1 and 128 channels. A rank-1 or rank-0 operand
    // gives one channel and no axis.
    out->count = rank >= 2 ? k->shape[rank - 1] : 1;
  }
  return true;
}

QuantizedType quantizedTypeOf(const Value& v) {
  const TensorType type = v.defined() ? v.tensorType() : TensorType();
  return type.defined() ? Downcast<QuantizedType>(type->element_dtype) : QuantizedType();
}

// The largest exponent magnitude of Add's scales: its two terms are brought
// over one power of two.
constexpr int64_t kAddExponentLimit = 65535;
// Accepts signed or unsigned integers of 8, 16 or 32 bits.
bool codeStorage(const ScalarType& storage) {
  for (uint64_t bits : {8, 16, 32}) {
    if (storage.isSInt(bits) || storage.isUInt(bits)) return true;
  }
  return false;
}

// How the messages name element i of a scale array: `before` i `after`.
struct ScaleNames {
  std::string before, after;
  std::string element(size_t i) const { return fmt::format("{}{}{}", before, i, after); }
};

// Why the scales of `scale` cannot be read exactly, or none: in the exponent
// form m above 0 (`positive`) and exponents within +-`exp_limit` (an exponent
// without its m is the array's own Error, ExactScales); else finite origin
// scales, above 0 (`positive`).
std::optional<std::string> scalesProblem(const QuantizedScaleArray& scale, const ScaleNames& names, bool positive,
                                         int64_t exp_limit) {
  const char* rule = positive ? "finite and positive" : "finite";
  // Exponent-form scales are read as exact mantissa and exponent pairs. Messages print a pair as m
  // * 2^-exp, so the exponent check applies to exp as stored.
  if (ExponentForm(scale) != nullptr) {
    const std::vector<Dyadic> scales = ExactScales(scale);
    for (size_t i = 0; i < scales.size(); ++i) {
      const Dyadic& s = scales[i];
      if (positive && s.m <= 0) {
        return fmt::format("{} is {} * 2^-{}; it must be {}", names.element(i), s.m, s.exp, rule);
      }
      if (s.exp < -exp_limit || s.exp > exp_limit) {
        return fmt::format("{} is {} * 2^-{}; its exponent must lie within +-{}", names.element(i), s.m, s.exp,
                           exp_limit);
      }
    }
  } else if (scale.defined()) {
    // Plain scales are checked only for being finite and, when required, above 0; the !(s > 0)
    // test also rejects NaN.
    for (size_t i = 0; i < scale->origin_scale.size(); ++i) {
      const float s = scale->origin_scale[i];
      if (!std::isfinite(s) || (positive && !(s > 0))) {
        return fmt::format("{} is {}; it must be {}", names.element(i), s, rule);
      }
    }
  }
  return std::nullopt;
}

// The values of an operation computed on codes: a convolution's or Matmul's
// input, weights, bias (where quantized) and output, which read the steps of
// all but the output; Add's or Multiply's operands and output.
std::optional<std::string> valuesProblem(const Operation& op, bool per_channel) {
  const Array<Value>& ins = op->inputs;
  if (per_channel) {
    // Convolutions and Matmul need at least two inputs; a third input is treated as bias and
    // checked only when it is quantized.
    if (ins.size() < 2 || op->outputs.size() != 1) return std::string("it takes an input and weights, and one result");
    // The input must have one step and one zero point, while the weights may have any number; only
    // the output's zero-point count is restricted.
    std::optional<std::string> problem = CodesProblem(ins[0], "input", CodesTake::kOneEach, true, true);
    if (!problem) problem = CodesProblem(ins[1], "weights", CodesTake::kAny, true, true);
    if (!problem && ins.size() > 2 && quantizedTypeOf(ins[2]).defined()) {
      problem = CodesProblem(ins[2], "bias", CodesTake::kAny, true);
    }
    if (!problem) problem = CodesProblem(op->outputs[0], "output", CodesTake::kOneZeroPoint);
    return problem;
  }
  // Add and Multiply need exactly two operands, each with a single step and zero point, like their
  // output.
  if (ins.size() != 2 || op->outputs.size() != 1) return std::string("it takes two operands and one result");
  std::optional<std::string> problem = CodesProblem(ins[0], "left operand", CodesTake::kOneEach);
  if (!problem) problem = CodesProblem(ins[1], "right operand", CodesTake::kOneEach);
  if (!problem) problem = CodesProblem(op->outputs[0], "output", CodesTake::kOneEach);
  return problem;
}

// Add's coefficient lists against the channels of its result (axis 1, one
// below two dimensions; unknown: any count); on codes they must be finite.
std::optional<std::string> coefficientProblem(const AddNode& node, const Operation& op, bool on_codes) {
  // Channels are axis 1 of the result, or 1 below rank 2. Example: a result of [8, 16, 32] has 16
  // channels, so alpha may hold 1 or 16 entries. An unknown result allows any count.
  const TensorType y = !op->outputs.empty() && op->outputs[0].defined() ? op->outputs[0].tensorType() : TensorType();
  int64_t channels = -1;
  if (y.defined()) channels = y->shape.size() >= 2 ? y->shape[1] : 1;
  for (const auto& [name, list] : {std::make_pair("alpha", &node.alpha), std::make_pair("beta", &node.beta)}) {
    const auto count = static_cast<int64_t>(list->size());
    if (count > 1 && channels >= 0 && count != channels) {
      return fmt::format("it has {} coefficients {} for {} channels (axis 1 of its result); it takes one, or one "
                         "per channel",
                         count, name, channels);
    }
    // Every entry must be a defined handle, even when not computing on codes.
    for (int64_t i = 0; i < count; ++i) {
      const ScalarImm& c = (*list)[i];
      if (!c.defined()) return fmt::format("its coefficient {} {} is an empty handle", name, i);
      const auto* f = dynamic_cast<const FloatImmNode*>(c.get());
      // Only float immediates can be non-finite; other kinds of coefficient skip this test.
      if (on_codes && f != nullptr && !std::isfinite(f->value)) {
        return fmt::format("its coefficient {} {} is {}; computed on codes, every coefficient must be finite", name,
                           i, f->value);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> QuantizedChannelsProblem(const TensorType& type) {
  const QuantizedType q = type.defined() ? Downcast<QuantizedType>(type->element_dtype) : QuantizedType();
  if (!q.defined()) return std::nullopt;
  // One step and one zero point need no axis at all.
  const size_t steps = ScaleCount(q->scale), zero_points = q->zero_points.size();
  if (steps <= 1 && zero_points <= 1) return std::nullopt;
  const auto rank = static_cast<int64_t>(type->shape.size());
  const int64_t given = q->scale.defined() ? q->scale->axis : -1;
  // A negative axis counts from the back, e.g. -3 on rank 4 is axis 1; an undefined scale array
  // gives -1, the last axis.
  const int64_t axis = given < 0 ? given + rank : given;
  const std::string counts = fmt::format("{} steps and {} zero points", steps, zero_points);
  if (axis < 0 || axis >= rank) {
    return fmt::format("{} along axis {}, which a value of {} dimensions does not have", counts, given, rank);
  }
  const int64_t extent = type->shape[axis];
  if (extent < 0) return std::nullopt;  // not known yet
  for (const size_t count : {steps, zero_points}) {
    // Each count may be 1 or equal the axis extent. Example: extent 16 accepts 16 steps with 1
    // zero point but rejects 4 steps.
    if (count > 1 && count != static_cast<size_t>(extent)) {
      return fmt::format("{} along axis {} of extent {}; a quantized value takes one of each, or one per element "
                         "along its axis",
                         counts, given, extent);
    }
  }
  return std::nullopt;
}

std::optional<std::string> StepsProblem(const std::vector<Dyadic>& steps) {
  for (const Dyadic& s : steps) {
    // m at or below 0 also covers steps read as the empty Dyadic{} by QuantizationProblem.
    if (s.m <= 0) return std::string("a step that is not a finite positive number");
    if (s.exp < -kStepExponentLimit || s.exp > kStepExponentLimit) {
      return fmt::format("a step {} * 2^-{} out of range", s.m, s.exp);
    }
  }
  return std::nullopt;
}

std::optional<std::string> QuantizationProblem(const TensorType& type) {
  // The channel-count rule is checked before the steps are read.
  if (auto problem = QuantizedChannelsProblem(type)) return problem;
  const QuantizedType q = type.defined() ? Downcast<QuantizedType>(type->element_dtype) : QuantizedType();
  if (!q.defined() || !q->scale.defined()) return std::nullopt;
  // A step without a value (not finite, an exponent without its m) reads as 0.
  return StepsProblem(ExactScales(q->scale, Dyadic{}));
}

std::optional<std::string> CodesProblem(const Value& v, const char* what, CodesTake take, bool steps,
                                        bool positive) {
  const QuantizedType q = quantizedTypeOf(v);
  // The checks run in a fixed order, and the first failure is the only one reported.
  if (!q.defined()) return fmt::format("its {} is not quantized", what);
  if (!codeStorage(q->storage_dtype)) return fmt::format("its {} is not stored in integers of at most 32 bits", what);
  if (auto problem = QuantizedChannelsProblem(v.tensorType())) return fmt::format("its {} has {}", what, *problem);
  for (int64_t z : q->zero_points) {
    // Zero points must lie within +-kZeroPointLimit.
    if (z < -kZeroPointLimit || z > kZeroPointLimit) {
      return fmt::format("its {} has the zero point {}, far outside its storage", what, z);
    }
  }
  // Zero steps or zero points count as one, so an absent scale array passes the one-of-each rules.
  const size_t step_count = std::max<size_t>(ScaleCount(q->scale), 1);
  const size_t zero_count = std::max<size_t>(q->zero_points.size(), 1);
  if (take == CodesTake::kOneEach && (step_count != 1 || zero_count != 1)) {
    return fmt::format("its {} has {} steps and {} zero points; computing on codes takes one of each", what,
                       step_count, zero_count);
  }
  if (take == CodesTake::kOneZeroPoint && zero_count != 1) {
    return fmt::format("its {} has {} zero points; computing on codes takes one", what, zero_count);
  }
  if (!steps) return std::nullopt;
  const std::string of = fmt::format(" of its {}", what);
  return scalesProblem(q->scale, ScaleNames{"step ", of}, positive, kStepExponentLimit);
}

// The returned pointer points into the node, so it stays valid only while `op` keeps that node
// alive.
const QuantizedScaleArray* RequantizationScalesOf(const Operation& op) {
  if (const auto* c = dynamic_cast<const Conv1dNode*>(op.get())) return &c->cut_scale;
  if (const auto* c = dynamic_cast<const Conv2dNode*>(op.get())) return &c->cut_scale;
  if (const auto* c = dynamic_cast<const Conv3dNode*>(op.get())) return &c->cut_scale;
  if (const auto* m = dynamic_cast<const MatmulNode*>(op.get())) return &m->cut_scale;
  if (const auto* a = dynamic_cast<const AddNode*>(op.get())) return &a->cut_scale;
  if (const auto* m = dynamic_cast<const MultiplyNode*>(op.get())) return &m->cut_scale;
  return nullptr;
}

namespace {

std::optional<std::string> requantizationProblem(const Operation& op) {
  if (!op.defined()) return std::nullopt;
  const QuantizedScaleArray* cut = RequantizationScalesOf(op);
  if (cut == nullptr) return std::nullopt;
  // Codes are used only when there is at least one cut scale and the first output is quantized;
  // otherwise only Add's coefficients are checked.
  const bool on_codes = ScaleCount(*cut) > 0 && !op->outputs.empty() &&
                        quantizedTypeOf(op->outputs[0]).defined();
  const auto* add = dynamic_cast<const AddNode*>(op.get());
  if (add != nullptr) {
    // Add's coefficient counts are checked even when the operation is not computed on codes.
    if (auto problem = coefficientProblem(*add, op, on_codes)) return problem;
  }
  if (!on_codes) return std::nullopt;

  const ScaleNames names{"its requantization scale ", " (cut_scale)"};
  const size_t count = ScaleCount(*cut);
  OutputChannels channels;
  // The checks short-circuit, so only the matching kind fills `channels`; Add and Multiply leave
  // per_channel false.
  const bool per_channel = convChannels<Conv1dNode>(op, &channels) || convChannels<Conv2dNode>(op, &channels) ||
                           convChannels<Conv3dNode>(op, &channels) || matmulChannels(op, &channels);
  if (per_channel) {
    // A per-channel op accepts one scale, or one per output channel; an unknown channel count
    // accepts any number.
    if (channels.count >= 0 && count != 1 && count != static_cast<size_t>(channels.count)) {
      return fmt::format("it has {} requantization scales (cut_scale) for {} output channels; it takes one, or one "
                         "per output channel",
                         count, channels.count);
    }
  } else if (count != (add != nullptr ? 2u : 1u)) {
    return fmt::format("it has {} requantization scales (cut_scale); it takes {}", count,
                       add != nullptr ? "two, one per operand" : "one");
  }
  // Only Add's exponents are limited, since its two terms are brought over one power of two.
  const int64_t exp_limit = add != nullptr ? kAddExponentLimit : std::numeric_limits<int64_t>::max();
  if (auto problem = scalesProblem(*cut, names, true, exp_limit)) return problem;
  if (auto problem = valuesProblem(op, per_channel)) return problem;
  if (!per_channel) return std::nullopt;

  const Value weights = op->inputs.size() >= 2 ? op->inputs[1] : Value();
  const QuantizedType w = quantizedTypeOf(weights);
  if (!w.defined()) return std::nullopt;
  const size_t w_count = std::max(ScaleCount(w->scale), static_cast<size_t>(w->zero_points.size()));
  // Weights with at most one step and one zero point need no axis check.
  if (w_count <= 1) return std::nullopt;
  const auto rank = static_cast<int64_t>(weights.tensorType()->shape.size());
  const int64_t given = w->scale.defined() ? w->scale->axis : -1;
  const int64_t axis = given < 0 ? given + rank : given;
  // Per-channel weight steps must lie on the output-channel axis, and when the channel count is
  // known they must match it.
  const bool along_channels = channels.weights_axis >= 0 && axis == channels.weights_axis &&
                              (channels.count < 0 || w_count == static_cast<size_t>(channels.count));
  if (along_channels) return std::nullopt;
  if (channels.weights_axis < 0) {
    return fmt::format("its weights have {} steps along axis {}, but weights without output channels take one",
                       w_count, given);
  }
  return fmt::format("its weights have {} steps along axis {}; requantization takes one, or one per output "
                     "channel along axis {}",
                     w_count, given, channels.weights_axis);
}

}  // namespace

std::optional<std::string> RequantizationScaleProblem(const Operation& op) {
  try {
    return requantizationProblem(op);
  } catch (const Error& error) {
    // Turns an Error thrown inside the checks into the returned message, so callers receive a
    // message rather than an exception.
    return error.message();  // a scale array breaking its own check
  }
}

void CheckComputable(const Operation& op) {
  // The types are checked before any scale is read.
  op.checkTypes();
  if (const std::optional<std::string> problem = RequantizationScaleProblem(op)) {
    ORVANE_THROW("operation {} ({}) cannot be computed: {}", op->op_id, op->typeKey(), *problem);
  }
  // Inputs and outputs are checked in order, and undefined values are skipped; the first problem
  // throws, naming the role and index.
  for (const auto& [values, role] : {std::pair{&op->inputs, "input"}, std::pair{&op->outputs, "output"}}) {
    for (size_t i = 0; i < values->size(); ++i) {
      const Value& v = (*values)[static_cast<int64_t>(i)];
      if (!v.defined()) continue;
      if (const std::optional<std::string> problem = QuantizationProblem(v.tensorType())) {
        ORVANE_THROW("{} {} of operation {} ({}) has {}", role, i, op->op_id, op->typeKey(), *problem);
      }
    }
  }
}

}  // namespace zemi
}  // namespace orvane
