#include "orvane-zemi/ops/requantization.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/ops/arithmetic.h"
#include "orvane-zemi/ops/conv.h"

namespace orvane {
namespace zemi {

namespace {

// Where an operation's output channels lie: the weights' output-channel axis
// (-1: the weights have none) and their number (-1: unknown).
struct OutputChannels {
  int64_t weights_axis = -1;
  int64_t count = -1;
};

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
  const TensorType k = op->inputs.size() >= 2 && op->inputs[1].defined() ? op->inputs[1].tensorType() : TensorType();
  if (k.defined()) {
    const auto rank = static_cast<int64_t>(k->shape.size());
    // A matrix's output channels are its columns; a vector has one.
    out->weights_axis = rank >= 2 ? rank - 1 : -1;
    out->count = rank >= 2 ? k->shape[rank - 1] : 1;
  }
  return true;
}

// The exponent form, where the array is in it and has exponents.
const ExpQuantizedScaleArrayNode* expForm(const QuantizedScaleArray& scale) {
  const auto* exp = scale.defined() ? dynamic_cast<const ExpQuantizedScaleArrayNode*>(scale.get()) : nullptr;
  return exp != nullptr && exp->exp.size() > 0 ? exp : nullptr;
}

QuantizedType quantizedTypeOf(const Value& v) {
  const TensorType type = v.defined() ? v.tensorType() : TensorType();
  return type.defined() ? Downcast<QuantizedType>(type->element_dtype) : QuantizedType();
}

}  // namespace

const QuantizedScaleArray* RequantizationScalesOf(const Operation& op) {
  if (const auto* c = dynamic_cast<const Conv1dNode*>(op.get())) return &c->cut_scale;
  if (const auto* c = dynamic_cast<const Conv2dNode*>(op.get())) return &c->cut_scale;
  if (const auto* c = dynamic_cast<const Conv3dNode*>(op.get())) return &c->cut_scale;
  if (const auto* m = dynamic_cast<const MatmulNode*>(op.get())) return &m->cut_scale;
  return nullptr;
}

size_t RequantizationScaleCount(const QuantizedScaleArray& scale) {
  if (const auto* exp = expForm(scale)) return exp->exp.size();
  return scale.defined() ? scale->origin_scale.size() : 0;
}

std::optional<std::string> RequantizationScaleProblem(const Operation& op) {
  if (!op.defined()) return std::nullopt;
  const QuantizedScaleArray* cut = RequantizationScalesOf(op);
  if (cut == nullptr || RequantizationScaleCount(*cut) == 0) return std::nullopt;
  if (op->outputs.empty() || !quantizedTypeOf(op->outputs[0]).defined()) return std::nullopt;

  OutputChannels channels;
  convChannels<Conv1dNode>(op, &channels) || convChannels<Conv2dNode>(op, &channels) ||
      convChannels<Conv3dNode>(op, &channels) || matmulChannels(op, &channels);

  const size_t count = RequantizationScaleCount(*cut);
  if (channels.count >= 0 && count != 1 && count != static_cast<size_t>(channels.count)) {
    return fmt::format("it has {} requantization scales (cut_scale) for {} output channels; it takes one, or one "
                       "per output channel",
                       count, channels.count);
  }
  if (const auto* exp = expForm(*cut)) {
    for (size_t i = 0; i < exp->exp.size(); ++i) {
      const int64_t m = i < exp->m.size() ? exp->m[i] : 1;
      if (m <= 0) {
        return fmt::format("its requantization scale {} (cut_scale) is {} * 2^-{}; every scale must be finite and "
                           "positive",
                           i, m, exp->exp[i]);
      }
    }
  } else {
    for (size_t i = 0; i < (*cut)->origin_scale.size(); ++i) {
      const float s = (*cut)->origin_scale[i];
      if (!(std::isfinite(s) && s > 0)) {
        return fmt::format("its requantization scale {} (cut_scale) is {}; every scale must be finite and positive",
                           i, s);
      }
    }
  }

  const Value weights = op->inputs.size() >= 2 ? op->inputs[1] : Value();
  const QuantizedType w = quantizedTypeOf(weights);
  if (!w.defined()) return std::nullopt;
  const size_t w_count = std::max(RequantizationScaleCount(w->scale), static_cast<size_t>(w->zero_points.size()));
  if (w_count <= 1) return std::nullopt;
  const auto rank = static_cast<int64_t>(weights.tensorType()->shape.size());
  const int64_t given = w->scale.defined() ? w->scale->axis : -1;
  const int64_t axis = given < 0 ? given + rank : given;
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

}  // namespace zemi
}  // namespace orvane
