// Host utilities: tensors on the host made from image files, raw feature-map
// (ftmp) files and a user decoder library, and casts between tensor types.
// Every file is untrusted: a malformed one gives Error, never a partial tensor.
#pragma once

#include <string>
#include <vector>

#include "orvane-ambra/ambra.h"
#include "orvane-qorm/core/tensor.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/tensor_type.h"

namespace orvane {
namespace ambra {
namespace utils {

// Most pixels an image file or a resized result may have.
constexpr int64_t kMaxImagePixels = int64_t{1} << 28;

// A PNG or JPEG file (told apart by its signature) as an FP32 tensor
// [1, C, height, width] (NCHW), values 0-255: C = 3 (R, G, B) for colour and
// palette images, 1 for grey ones; alpha is dropped. Resized bilinearly with
// half-pixel centres.
qorm::Tensor Image2Tensor(const std::string& img_path, int height, int width);

// The image as a tensor of the value's type: [1, C, H, W] (NCHW or default
// layout) or [1, H, W, C] (NHWC), C 1 or 3, element FP32, UInt8 or quantized;
// channels B, G, R with `bgr_order`.
qorm::Tensor Image2Tensor(const std::string& img_path, const zemi::Value& value, bool bgr_order);

// The raw bytes of an ftmp file as a tensor of the value's type; the file's
// size must be the type's.
qorm::Tensor Ftmp2Tensor(const std::string& ftmp_path, const zemi::Value& value);

// `input` (of `input_type`) converted element by element to `output_type`'s
// element type, keeping the input's shape.
qorm::Tensor Cast(const qorm::Tensor& input, const zemi::TensorType& input_type,
                  const zemi::TensorType& output_type, qorm::Ambra& backend);

// One zero-filled host tensor per type, filled by the decoder library's
// orvane_custom_decode entry (see custom_decoder.h).
std::vector<qorm::Tensor> DecodeWithDecoder(const std::string& dll_path, const std::string& file_path,
                                            const std::vector<zemi::TensorType>& data_type);

}  // namespace utils
}  // namespace ambra
}  // namespace orvane
