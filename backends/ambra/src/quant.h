// How the host backend maps quantized codes to real values and back; shared by
// the backend's operations and the host utilities.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kernels/kernel.h"
#include "orvane-utils/dyadic.h"
#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/core/tensor_type.h"

namespace orvane {
namespace ambra {

// How a quantized value maps codes to real values: (q - zero point) * step,
// per channel along `axis` when there is more than one step.
struct QuantInfo {
  bool quantized = false;
  std::vector<double> step;
  std::vector<int64_t> zero_point;
  int64_t axis = -1;
};

// For element i of a tensor of `shape`: the index of its step and zero point
// among `count` of them along `axis` (0 for a single one).
struct Channels {
  int64_t inner = 1, extent = 1;
  Channels(const std::vector<int64_t>& shape, int64_t axis, size_t count);
  int64_t of(int64_t i) const { return (i / inner) % extent; }
};

// The values of a scale array: m * 2^-exp in the exponent form (where it has
// exponents), else the origin scales; empty for an empty handle.
std::vector<double> ScaleValues(const zemi::QuantizedScaleArray& scale);
// The same values exactly: (m, exp) as stored in the exponent form (m 1
// where m is missing), else the origin scales (32-bit floats).
std::vector<Dyadic> ExactScaleValues(const zemi::QuantizedScaleArray& scale);

// Not quantized for an empty type or a type whose element is not quantized.
QuantInfo QuantOf(const zemi::TensorType& type);

// The kernel element of a type's storage (a quantized type's storage type);
// none for an empty type or one the host kernels do not compute in.
std::optional<Elem> StorageElem(const zemi::TensorType& type);

// The same type with another element type.
zemi::TensorType WithElement(const zemi::TensorType& type, zemi::ScalarType element);

// `type` with a quantized element stored as FP32 codes (fakeQF results); other
// types unchanged.
zemi::TensorType WithFakeStorage(const zemi::TensorType& type);

// Real values of `codes` into `out` (numel floats), on the kernels' threads.
void Dequantize(const KTensor& codes, const QuantInfo& q, float* out);

// Real values of `codes` in double (so a value on a fine step stays exact).
std::vector<double> RealValues(const KTensor& codes, const QuantInfo& q);

// Codes of `values` into `codes`, on the kernels' threads: rounded half to
// even and saturated to the storage range, or kept exact (no rounding, no
// saturation) when `exact`.
void Quantize(const float* values, const QuantInfo& q, const KTensor& codes, bool exact);

}  // namespace ambra
}  // namespace orvane
