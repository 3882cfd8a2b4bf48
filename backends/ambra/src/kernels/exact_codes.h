// Activations and pools of quantized values computed on their codes, exactly:
// their results are input values, bounds or averages, so the output code is
// the real result rounded once to the output's step (quant.h), whatever the
// storage width. With x = (c - z_x) s_x the real input and
// code(r) = rne(r / s_y) + z_y, saturated to the output's storage:
//
//   ReLU       x < threshold: code(0), or code(alpha x) when alpha != 0
//              (threshold 0); else code(min(x, max_value))
//   Hardtanh, ClampScalar   code(min(max(x, low), high)), low tested first
//   MaxPool*   code(the largest x of the window)
//   AvgPool*   code(the sum of the window's x / the divisor)
//
// Comparisons with the attributes are made on the codes against the exact
// quotients attribute / s_x. Operations that only move elements keep the
// codes of their inputs (or of the outputs' quantization, docs/quantizer.md).
#pragma once

#include <memory>

#include "kernel.h"
#include "quant.h"

namespace orvane {
namespace ambra {

// The kernel of `op` on codes (its run takes the inputs and outputs as stored):
// for a ReLU (alpha 0, or threshold 0), Hardtanh, ClampScalar, MaxPool1d/2d/3d
// or AvgPool1d/2d/3d whose input and output are quantized with one step and
// one zero point each and stored in integers of at most 32 bits; and for an
// operation whose kernel moves elements (KernelMovesElements) whose outputs
// are quantized with one and the same step and zero point, its inputs
// quantized too, all stored in integers of at most 32 bits: the registered
// kernel made for the outputs' storage, which moves the inputs quantized as
// the outputs as they are and maps the others first (CodeMap, of 8 and 16-bit
// codes). nullptr for any other operation, which computes on real values.
std::unique_ptr<Kernel> MakeExactCodesKernel(const zemi::Operation& op);

// The pooling `op` on codes: the windows of the centred codes (c - zero
// point), mapped to the output's codes by `map`; nullptr when `op` is no
// pooling (kernels/pool.cc).
std::unique_ptr<Kernel> MakeCodesPool(const zemi::Operation& op, int64_t zero_point, const Rescale& map);

}  // namespace ambra
}  // namespace orvane
