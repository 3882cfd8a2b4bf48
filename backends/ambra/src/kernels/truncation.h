// Operations that carry truncation scales (a non-empty cut_scale on Conv1d/2d/3d,
// Matmul, Add and Multiply), computed as an accelerator computes them: on
// the integer codes, exactly. Products of (code - zero point) are summed
// exactly (in 64 bits, or over slices of the input's bits joined in 128 bits),
// the bias joins as an integer at the accumulator's step (its exact real value
// over input step x weight step, rounded half to even), the accumulator is
// multiplied by the truncation scale m 2^-exp (one, or one per output channel)
// and rounded half to even without any intermediate rounding, offset by the
// output's zero point and saturated to its storage type.
//
//   Conv*, Matmul  y = rne(cut[c] * (sum (x - zx)(w - zw[c]) + rne(bias[c] / (sx sw[c])))) + zy
//   Multiply       y = rne(cut[0] * (a - za)(b - zb)) + zy
//   Add            y = rne(alpha cut[0] (a - za) + beta cut[1] (b - zb)) + zy
//
// The scales are m * 2^-exp as stored in the exponent form, else the origin
// scales (32-bit floats, exactly).
#pragma once

#include <memory>

#include "kernel.h"

namespace orvane {
namespace ambra {

// The kernel of `op` on codes: its run takes the input and output tensors as
// stored (codes in their storage types). nullptr when `op` carries no
// truncation scales or its output is not quantized. `op` has passed
// zemi::RequantizationScaleProblem (AmbraNode::prepare asks it first of every
// operation): its scales, the count, storage, steps and zero points of its
// values, and Add's coefficients are the ones the integer path takes. Held
// parameters are checked against their types here, and a bias beyond 2^120
// steps of the accumulator is refused. Add sums its two terms exactly however
// far apart its coefficients and scales lie.
std::unique_ptr<Kernel> MakeTruncatingKernel(const zemi::Operation& op);

}  // namespace ambra
}  // namespace orvane
