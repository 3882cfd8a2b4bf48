// How the host backend maps quantized codes to real values and back, exactly;
// shared by the backend's operations and the host utilities. A code c of a
// value with step s = m * 2^-exp and zero point z stands for (c - z) * s.
//
//   real values   (c - z) * s, rounded once to the FP64 (or FP32) nearest it
//   codes         rne(v / s) + z of a real value v, saturated to the storage
//   rescaled      rne((c - z) * s / s') + z', another quantization's code
//
// rne rounds half to even; each is computed exactly from the integers (no
// intermediate rounding), at every storage width. Codes stored as floats
// (fakeQF's FP32 storage) are the exception: they are read and written in
// FP64 arithmetic, without rounding to an integer and without saturation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernels/kernel.h"
#include "orvane-utils/dyadic.h"
#include "orvane-utils/wide_int.h"
#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/core/tensor_type.h"

namespace orvane {
namespace ambra {

// How a quantized value maps codes to real values: (q - zero point) * step,
// per channel along `axis` when there is more than one step. The steps are
// exact (zemi::ExactScales of the type's scales); one without a value (not
// finite, an exponent without its m) reads as 0, and CheckSteps refuses every
// step that is not a finite positive number.
struct QuantInfo {
  bool quantized = false;
  std::vector<Dyadic> step;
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

// Not quantized for an empty type or a type whose element is not quantized.
QuantInfo QuantOf(const zemi::TensorType& type);

// Error naming `what` when a step of `q` is not a finite positive number.
void CheckSteps(const QuantInfo& q, const std::string& what);

// Error naming `what` when the codes of a value of `type` stand for no real
// values (zemi::QuantizationProblem: steps and zero points that do not map
// onto its elements, a step that is not a finite positive number or out of
// range); what every road to the codes of a value of `type` asks first.
void CheckQuantization(const zemi::TensorType& type, const std::string& what);

// The kernel element of a type's storage (a quantized type's storage type);
// none for an empty type or one the host kernels do not compute in.
std::optional<Elem> StorageElem(const zemi::TensorType& type);

// The codes of an integer storage, within int64 (a 64-bit storage's reach as
// far as int64 does); the whole int64 range for every other element.
std::pair<int64_t, int64_t> StorageRange(Elem elem);

// The same type with another element type.
zemi::TensorType WithElement(const zemi::TensorType& type, zemi::ScalarType element);

// `type` with a quantized element stored as FP32 codes (fakeQF results); other
// types unchanged.
zemi::TensorType WithFakeStorage(const zemi::TensorType& type);

// Real values of `codes` into `out` (numel numbers), each rounded once to the
// nearest FP64 or FP32, on the kernels' threads.
void Dequantize(const KTensor& codes, const QuantInfo& q, double* out);
void Dequantize(const KTensor& codes, const QuantInfo& q, float* out);

// Codes of `values` into `codes`, on the kernels' threads: rne(v / step) +
// zero point, saturated to the storage range (NaN gives the zero point); or,
// when `exact` (float storage), v / step + zero point in FP64 arithmetic.
void Quantize(const double* values, const QuantInfo& q, const KTensor& codes, bool exact);

// Codes of `out_q` of the values `in` holds as codes of `in_q`:
// rne((c - z) * s / s') + z', saturated; both stored in integers.
void Requantize(const KTensor& in, const QuantInfo& in_q, const KTensor& out, const QuantInfo& out_q);

// The codes of one quantization (`to`, one step and one zero point) that
// computing on real values gives for the codes of another (`from`): each real
// value (c - z) s rounded once to FP64 (Dequantize), then its code
// (Quantize), through a table of every code's image per step of `from`.
class CodeMap {
 public:
  // For codes of `from` in integers of 8 or 16 bits, in a tensor of `shape`,
  // to codes of `to` in integers of 8 to 32 bits; none for other storages or
  // where the tables would hold more than kCodeMapLimit codes.
  static std::optional<CodeMap> Make(const QuantInfo& from, Elem from_elem, const std::vector<int64_t>& shape,
                                     const QuantInfo& to, Elem to_elem);
  static constexpr int64_t kCodeMapLimit = int64_t{1} << 20;
  // The images of the codes of `in` (of the shape and storage it was made
  // for), as many codes of the storage of `to`, into `out`.
  void run(const KTensor& in, void* out) const;

 private:
  CodeMap(Channels channels, Elem from_elem, Elem to_elem) : channels_(channels), from_(from_elem), to_(to_elem) {}
  Channels channels_;
  Elem from_, to_;
  int64_t first_ = 0, range_ = 0;
  std::vector<int64_t> table_;  // the image of code c of channel k at k * range_ + c - first_
};

// One quantization's codes of n * factor * from (n an integer), divided by a
// positive divisor: rne(n * factor * from / (divisor * to)) + zero point,
// saturated to the storage range, exactly. `from` is a step of the centred
// codes n, `to` and the zero point those of the result (both steps > 0).
class Rescale {
 public:
  Rescale(const Dyadic& from, const Dyadic& to, int64_t zero_point, Elem storage, double factor = 1.0);
  int64_t operator()(i128 n, int64_t divisor = 1) const;
  // The code of a real value v (a finite double, or an infinity, which
  // saturates): rne(v / to) + zero point.
  int64_t code(double v) const;
  int64_t lowest() const { return lo_; }

 private:
  int64_t saturated(std::optional<i128> centred, bool negative) const;
  u128 num_ = 1, den_ = 1;  // |factor * from| / to = num * 2^k / den
  int64_t k_ = 0;
  bool negative_ = false, identity_ = false;
  double approx_ = 1.0;  // num * 2^k / den, to within 4 units of the last place
  Dyadic to_;
  double step_ = 1.0;  // to, to within a unit of the last place
  int64_t zero_point_ = 0, lo_ = 0, hi_ = 0;
};

// floor (or ceil) of t / step for a number t and a step > 0, exactly, as an
// integer within +-2^62 (beyond, +-2^62): the centred codes n with n * step
// at most (at least) t. NaN gives none.
std::optional<int64_t> FloorOver(double t, const Dyadic& step);
std::optional<int64_t> CeilOver(double t, const Dyadic& step);

}  // namespace ambra
}  // namespace orvane
