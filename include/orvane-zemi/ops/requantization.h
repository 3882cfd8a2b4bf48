// The requantization scales (`cut_scale`) of the operations that carry them,
// Conv1d, Conv2d, Conv3d, Matmul, Add and Multiply: the scales by which an
// accumulator (a convolution's or Matmul's output channel c, Multiply's
// product, Add's two operands) becomes the output code; the values such an
// operation computes on as codes; and Add's coefficients, which scale its
// operands on the way. Every consumer (the host backend's kernels, the code
// generator, the adapter's served check) asks this one check, so they accept
// and refuse the same operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/core/operation.h"

namespace orvane {
namespace zemi {

// Why the requantization scales or the coefficients of `op` cannot serve it,
// or none. The reason names no operation: each caller says which one it
// refuses.
//
// An Add's coefficient lists `alpha` and `beta` (float or quantized) each
// hold no coefficient (the coefficient 1), one, or one per channel (axis 1 of
// its result; a result of fewer than two dimensions has one channel), and no
// empty element.
//
// The rest is checked where the result is quantized and `cut_scale` is not
// empty, so that the operation is computed on codes (a scale is m * 2^-exp in
// the exponent form, else its origin scale):
// - there is one scale, or one per output channel, for a convolution or
//   Matmul (the convolution's output channels; the last extent of Matmul's k,
//   1 for a vector); one for Multiply; two for Add, one per operand;
// - every scale is finite and positive; Add's exponents lie within +-65535,
//   and its coefficients are finite (an exponent form without an m for every
//   exponent, which no constructor or file makes, breaks the array's own
//   check, ExactScales: its message is the reason);
// - every value it reads and writes is quantized (a bias may stay float),
//   stored in integers of at most 32 bits, with zero points within +-2^40;
//   a convolution's or Matmul's input, and Add's and Multiply's operands and
//   output, have one step and one zero point, a convolution's or Matmul's
//   output one zero point; the steps of its input, weights and bias are read
//   exactly: finite, exponents within +-(2^20 - 1), those of the input and
//   weights positive (CodesProblem below);
// - a convolution's or Matmul's weights quantized with more than one step or
//   zero point have one per output channel, along the weights'
//   output-channel axis (axis 0 of convolution weights unless their layout
//   names O; the last axis of k).
std::optional<std::string> RequantizationScaleProblem(const Operation& op);

// What computing on codes centres on and steps by: zero points within
// +-2^40, step exponents within +-(2^20 - 1).
constexpr int64_t kZeroPointLimit = int64_t{1} << 40;
constexpr int64_t kStepExponentLimit = (int64_t{1} << 20) - 1;

// Why the steps and zero points of a value of the quantized `type` do not
// map onto its elements, or none (none for a type that is not quantized); the
// reason names the counts and the axis ("3 steps and 3 zero points along axis
// 1 of extent 4; ..."), for the caller to say whose:
// each list holds one, applying to every element, or one per element along
// the scale's axis, which lies within the type's dimensions (negative counts
// from the last). Every consumer of codes asks it (the host backend of every
// value it computes, the code generator of every value it writes), so that no
// list is read wrapped around or cut short.
std::optional<std::string> QuantizedChannelsProblem(const TensorType& type);

// Why the codes of a value of the quantized `type` stand for no real values,
// or none (none for a type that is not quantized): its steps and zero points
// do not map onto its elements (QuantizedChannelsProblem), or a step is not a
// finite positive number ("a step that is not a finite positive number"; one
// without a value, an exponent without its m among them, reads as 0) or has
// an exponent beyond +-kStepExponentLimit ("a step m * 2^-exp out of range").
// The host backend asks it of every value it computes on or casts, the code
// generator of every value it writes; the caller says whose value it is.
std::optional<std::string> QuantizationProblem(const TensorType& type);

// The step check of QuantizationProblem, of steps read already (0 for one
// without a value).
std::optional<std::string> StepsProblem(const std::vector<Dyadic>& steps);

// How many steps and zero points computing on codes takes of a value.
enum class CodesTake { kOneEach, kOneZeroPoint, kAny };

// Why `v` cannot be computed on as codes, or none; `what` names it in the
// reason ("its <what> ..."). It must be quantized, stored in integers of 8, 16
// or 32 bits, with its steps and zero points mapping onto its elements
// (QuantizedChannelsProblem), zero points within +-kZeroPointLimit and as
// many steps and zero points as it `take`s; with `steps`, its steps are read exactly:
// finite, exponents within +-kStepExponentLimit, above 0 where `positive`.
// The check of the requantizing operations above asks it of every value they
// compute on; the host backend's activations and pools on codes ask it of
// their input and output (one step and one zero point each).
std::optional<std::string> CodesProblem(const Value& v, const char* what, CodesTake take, bool steps = false,
                                        bool positive = false);

// Error unless `op` can be computed as it stands: the one check of an
// operation that every consumer taking one asks before anything else (the
// host backend before it makes its kernels, the FR760 backend's initOp,
// applied or not, and the adapter's served check), so that they refuse the
// same operations in the same words. In this order:
// - its declared types are those type inference gives (Operation::checkTypes);
// - its requantization scales and Add's coefficients serve it
//   (RequantizationScaleProblem): "operation N (type key) cannot be computed:
//   <reason>";
// - every quantized value it reads or writes maps its steps and zero points
//   onto its elements and has finite positive steps within range
//   (QuantizationProblem): "input I of operation N (type key) has <reason>",
//   likewise "output I".
// What a consumer cannot do beyond that (a type it does not compute in, a
// kernel it does not have) is its own refusal.
void CheckComputable(const Operation& op);

// The `cut_scale` field of a Conv1d/Conv2d/Conv3d, Matmul, Add or Multiply;
// nullptr for every other operation.
const QuantizedScaleArray* RequantizationScalesOf(const Operation& op);

}  // namespace zemi
}  // namespace orvane
