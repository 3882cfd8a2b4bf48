// Operations that carry truncation scales (a non-empty cut_scale on Conv1d/2d/3d,
// Matmul, Add and Multiply), computed as an accelerator computes them: on
// the integer codes. Products of (code - zero point) are accumulated in 64-bit
// integers (a bias joins as an integer at the accumulator's step), the
// accumulator is multiplied by the truncation scale (one, or one per output
// channel), rounded half to even, offset by the output's zero point and
// saturated to its storage type.
//
//   Conv*, Matmul  y = rne(cut[c] * (sum (x - zx)(w - zw[c]) + bias[c] / (sx sw[c]))) + zy
//   Multiply       y = rne(cut[0] * (a - za)(b - zb)) + zy
//   Add            y = rne(alpha cut[0] (a - za) + beta cut[1] (b - zb)) + zy
//
// The scales are the values of the scale array (m * 2^-exp in the exponent
// form, else the origin scales).
#pragma once

#include <memory>

#include "kernel.h"

namespace orvane {
namespace ambra {

// The kernel of `op` on codes: its run takes the input and output tensors as
// stored (codes in their storage types). nullptr when `op` carries no
// truncation scales or its output is not quantized. Error when its values cannot be computed in integers: a
// value that is not quantized (the bias may be a float), an activation with
// more than one step or zero point, weights with steps along another axis
// than the output channels, or a count of scales that does not fit.
std::unique_ptr<Kernel> MakeTruncatingKernel(const zemi::Operation& op);

}  // namespace ambra
}  // namespace orvane
