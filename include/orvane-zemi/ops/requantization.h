// The requantization scales (`cut_scale`) of the operations with output
// channels, Conv1d, Conv2d, Conv3d and Matmul: the scales by which the
// accumulator of output channel c becomes its output code. Every consumer of
// the scales (the host backend's integer kernels, the code generator, the
// adapter's served check) asks this one check, so they accept and refuse the
// same operations.
#pragma once

#include <optional>
#include <string>

#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/core/operation.h"

namespace orvane {
namespace zemi {

// Why the requantization scales of `op` cannot serve it, or none. Only a
// Conv1d/Conv2d/Conv3d or Matmul whose result is quantized and whose
// `cut_scale` is not empty is checked (a scale is m * 2^-exp in the exponent
// form, m 1 where missing, else its origin scale):
// - there is one scale, or one per output channel (the convolution's output
//   channels; the last extent of Matmul's k, 1 for a vector);
// - every scale is finite and positive;
// - weights quantized with more than one step or zero point have one per
//   output channel, along the weights' output-channel axis (axis 0 of
//   convolution weights unless their layout names O; the last axis of k).
// The reason names no operation: each caller says which one it refuses.
std::optional<std::string> RequantizationScaleProblem(const Operation& op);

// The `cut_scale` field of a Conv1d/Conv2d/Conv3d or Matmul; nullptr for
// every other operation.
const QuantizedScaleArray* RequantizationScalesOf(const Operation& op);

// The number of scales `scale` holds as its consumers read it: its exponents
// in the exponent form, else its origin scales.
size_t RequantizationScaleCount(const QuantizedScaleArray& scale);

}  // namespace zemi
}  // namespace orvane
