// Host utilities: image, ftmp and decoder files read into host tensors, and
// casts between tensor types. Files are untrusted: sizes and dimensions are
// checked before anything is allocated for them, and any fault of a file
// (including what the image libraries only warn about) is an Error.
#include "orvane-ambra/utils.h"

#include <dlfcn.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "kernels/kernel.h"
#include "orvane-ambra/custom_decoder.h"
#include "orvane-qorm/core/host.h"
#include "orvane-utils/files.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/core/structural_equal.h"
#include "quant.h"

namespace orvane {
namespace ambra {
namespace utils {

namespace {

// Where a bilinear resize with half-pixel centres reads along one axis: output
// index d takes the samples `lo` and `hi`, weighted 1 - frac and frac.
struct Tap {
  int64_t lo, hi;
  double frac;
};

// The taps of one axis resized from `in` to `out` samples, and the samples
// they read (`kept`, ascending); each tap's lo and hi are places in `kept`.
// A neighbour weighted 0 is never read: such a tap reads its own sample twice
// (x * 0 is +0 for every sample, so the sums do not change).
struct AxisPlan {
  std::vector<Tap> taps;
  std::vector<int64_t> kept;

  AxisPlan(int64_t in, int64_t out) : taps(static_cast<size_t>(out)) {
    const double ratio = static_cast<double>(in) / static_cast<double>(out);
    for (int64_t d = 0; d < out; ++d) {
      double s = (static_cast<double>(d) + 0.5) * ratio - 0.5;
      s = std::min(std::max(s, 0.0), static_cast<double>(in - 1));
      const int64_t lo = static_cast<int64_t>(s);
      const double frac = s - static_cast<double>(lo);
      taps[d] = Tap{lo, frac == 0 ? lo : std::min(lo + 1, in - 1), frac};
      kept.push_back(taps[d].lo);
      kept.push_back(taps[d].hi);
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    for (Tap& tap : taps) {
      tap.lo = place(tap.lo);
      tap.hi = place(tap.hi);
    }
  }

  // The place of sample i in `kept`, or -1 when no tap reads it.
  int64_t place(int64_t i) const {
    const auto at = std::lower_bound(kept.begin(), kept.end(), i);
    return at != kept.end() && *at == i ? at - kept.begin() : -1;
  }
};

// What the resize of one image to height x width reads of it: the decoders
// hand it each row (or, for an interlaced PNG, each row of each pass) as it is
// decoded, and it keeps only the samples some tap reads. So the memory is at
// most about twice the result's, plus the rows in decoding, whatever the
// image's size.
class ResizeInput {
 public:
  ResizeInput(int64_t height, int64_t width) : out_height_(height), out_width_(width) {}

  // Once the decoder knows the image: `channels` interleaved samples of
  // `depth` bits (16-bit samples big-endian) per pixel.
  void begin(int64_t height, int64_t width, int channels, int depth) {
    channels_ = channels;
    depth_ = depth;
    rows_.emplace(height, out_height_);
    cols_.emplace(width, out_width_);
    samples_.assign(rows_->kept.size() * cols_->kept.size() * static_cast<size_t>(channels), 0);
  }

  // The pixels x0, x0 + step, ... (`count` of them) of row y.
  void row(int64_t y, const uint8_t* pixels, int64_t x0, int64_t step, int64_t count) {
    const int64_t r = rows_->place(y);
    if (r < 0) return;
    const std::vector<int64_t>& kept = cols_->kept;
    const int64_t end = x0 + count * step;
    uint16_t* out = samples_.data() + static_cast<size_t>(r) * kept.size() * channels_;
    for (size_t j = std::lower_bound(kept.begin(), kept.end(), x0) - kept.begin(); j < kept.size(); ++j) {
      const int64_t x = kept[j];
      if (x >= end) break;
      if ((x - x0) % step != 0) continue;
      const size_t first = static_cast<size_t>((x - x0) / step) * channels_;
      for (int c = 0; c < channels_; ++c) {
        const size_t i = first + c;
        out[j * channels_ + c] =
            depth_ == 8 ? pixels[i] : static_cast<uint16_t>((pixels[2 * i] << 8) | pixels[2 * i + 1]);
      }
    }
  }

  int channels() const { return channels_; }

  // The resized image, planar [channels][height][width], into `out`.
  void resize(float* out) const {
    const int64_t height = out_height_, width = out_width_, kept_width = cols_->kept.size();
    auto sample = [&](int64_t r, int64_t x, int c) -> double {
      const uint16_t v = samples_[static_cast<size_t>(r * kept_width + x) * channels_ + c];
      return depth_ == 8 ? static_cast<double>(v) : static_cast<double>(v) / 257.0;
    };
    ParallelFor(height, 1, [&](int64_t begin, int64_t end) {
      for (int c = 0; c < channels_; ++c) {
        for (int64_t y = begin; y < end; ++y) {
          const Tap& ty = rows_->taps[y];
          float* row = out + (c * height + y) * width;
          for (int64_t x = 0; x < width; ++x) {
            const Tap& tx = cols_->taps[x];
            const double top = sample(ty.lo, tx.lo, c) * (1 - tx.frac) + sample(ty.lo, tx.hi, c) * tx.frac;
            const double bottom = ty.frac == 0 ? top
                                               : sample(ty.hi, tx.lo, c) * (1 - tx.frac) +
                                                     sample(ty.hi, tx.hi, c) * tx.frac;
            row[x] = static_cast<float>(top * (1 - ty.frac) + bottom * ty.frac);
          }
        }
      }
    });
  }

 private:
  int64_t out_height_, out_width_;
  int channels_ = 0, depth_ = 8;
  std::optional<AxisPlan> rows_, cols_;
  std::vector<uint16_t> samples_;  // kept rows x kept columns x channels
};

// Deflate expands its input at most about 1032 times; an image whose data
// would need more than this cannot be held by the file.
constexpr uint64_t kMaxInflation = 1100;

// The most memory libpng may take for one chunk (read whole before it is
// checked) or one decompressed text or profile: what the file could hold at
// deflate's best ratio, and never more than this.
constexpr uint64_t kMaxPngChunkBytes = uint64_t{8} << 20;

// The most memory libjpeg may take for its whole-image buffers (progressive
// and multi-scan files keep every coefficient): a fixed allowance plus a
// multiple of the file's size, so a few bytes claiming a huge image cannot
// take gigabytes before their data turns out to be missing.
constexpr uint64_t kJpegBaseMemory = uint64_t{64} << 20;
constexpr uint64_t kJpegMemoryPerFileByte = 64;

struct PngSource {
  std::FILE* file;
  char message[256];
};

void PngFail(png_structp png, png_const_charp msg) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof(src->message), "%s", msg);
  png_longjmp(png, 1);
}

void PngWarn(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (std::fread(out, 1, n, src->file) != n) {
    png_error(png, std::ferror(src->file) ? "the file cannot be read" : "the file ends early");
  }
}

// The C++ objects live outside the part a libpng error jumps out of.
bool DecodePng(const OpenedFile& file, ResizeInput* input, std::string* error) {
  PngSource src{file.stream.get(), {}};
  std::vector<uint8_t> row;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, PngFail, PngWarn);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    *error = "out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    *error = src.message;
    return false;
  }
  png_set_read_fn(png, &src, PngRead);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(png, std::min<uint64_t>(kMaxPngChunkBytes, file.identity.size * kMaxInflation));
  // What libpng would only warn about (a chunk over that bound among them) fails the read.
  png_set_benign_errors(png, 0);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_read_info(png, info);
  const uint64_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  if (width * height > static_cast<uint64_t>(kMaxImagePixels)) png_error(png, "the image has too many pixels");
  if (height * (png_get_rowbytes(png, info) + 1) > file.identity.size * kMaxInflation) {
    png_error(png, "the file is too small for the image's dimensions");
  }
  const int color = png_get_color_type(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if ((color & PNG_COLOR_MASK_ALPHA) != 0) png_set_strip_alpha(png);
  // No interlace handling: an interlaced image comes as the rows of its seven
  // passes, each put in its place as it comes, so no whole image is held.
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info), depth = png_get_bit_depth(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  if (channels != 1 && channels != 3) png_error(png, "unexpected channel count");
  if (row_bytes != static_cast<size_t>(width) * channels * (depth / 8)) png_error(png, "unexpected row size");
  input->begin(static_cast<int64_t>(height), static_cast<int64_t>(width), channels, depth);
  row.resize(row_bytes);
  if (png_get_interlace_type(png, info) == PNG_INTERLACE_NONE) {
    for (uint64_t y = 0; y < height; ++y) {
      png_read_row(png, row.data(), nullptr);
      input->row(static_cast<int64_t>(y), row.data(), 0, 1, static_cast<int64_t>(width));
    }
  } else {
    for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
      const uint64_t rows = PNG_PASS_ROWS(height, pass), cols = PNG_PASS_COLS(width, pass);
      // libpng skips the passes that hold no pixel.
      if (rows == 0 || cols == 0) continue;
      for (uint64_t i = 0; i < rows; ++i) {
        png_read_row(png, row.data(), nullptr);
        input->row(static_cast<int64_t>(PNG_ROW_FROM_PASS_ROW(i, pass)), row.data(), PNG_PASS_START_COL(pass),
                   PNG_PASS_COL_OFFSET(pass), static_cast<int64_t>(cols));
      }
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct JpegErrors {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void JpegFail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  if (errors->mgr.msg_code == JERR_NO_BACKING_STORE) {
    // The whole-image buffers would pass max_memory_to_use.
    std::snprintf(errors->message, sizeof(errors->message),
                  "the image's buffers would take more memory than a file of this size may claim");
  } else {
    errors->mgr.format_message(cinfo, errors->message);
  }
  std::longjmp(errors->jump, 1);
}

// Warnings (corrupt data, a file that ends early) fail the read as well.
void JpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) JpegFail(cinfo);
}

bool DecodeJpeg(const OpenedFile& file, ResizeInput* input, std::string* error) {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  std::vector<uint8_t> row;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = JpegFail;
  errors.mgr.emit_message = JpegMessage;
  errors.message[0] = '\0';
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    *error = errors.message;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = static_cast<long>(kJpegBaseMemory + kJpegMemoryPerFileByte * file.identity.size);
  jpeg_stdio_src(&cinfo, file.stream.get());
  jpeg_read_header(&cinfo, TRUE);
  const uint64_t width = cinfo.image_width, height = cinfo.image_height;
  if (width * height > static_cast<uint64_t>(kMaxImagePixels)) {
    std::snprintf(errors.message, sizeof(errors.message), "the image has too many pixels");
    std::longjmp(errors.jump, 1);
  }
  cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  input->begin(cinfo.output_height, cinfo.output_width, cinfo.output_components, 8);
  row.resize(static_cast<size_t>(cinfo.output_width) * cinfo.output_components);
  while (cinfo.output_scanline < cinfo.output_height) {
    const int64_t y = cinfo.output_scanline;
    JSAMPROW p = row.data();
    jpeg_read_scanlines(&cinfo, &p, 1);
    input->row(y, row.data(), 0, 1, cinfo.output_width);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The image at `path`, decoded row by row into the resize to height x width.
ResizeInput ReadImage(const std::string& path, int64_t height, int64_t width) {
  const OpenedFile file = OpenRegularFile(path, "Image2Tensor");
  uint8_t head[8] = {};
  const size_t got = std::fread(head, 1, sizeof(head), file.stream.get());
  std::rewind(file.stream.get());
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ResizeInput input(height, width);
  std::string error;
  bool ok;
  const char* kind;
  if (got == 8 && std::memcmp(head, kPng, 8) == 0) {
    kind = "PNG";
    ok = DecodePng(file, &input, &error);
  } else if (got >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) {
    kind = "JPEG";
    ok = DecodeJpeg(file, &input, &error);
  } else {
    ORVANE_THROW("Image2Tensor: '{}' is neither a PNG nor a JPEG file", path);
  }
  if (!ok) ORVANE_THROW("Image2Tensor: cannot read the {} file '{}': {}", kind, path, error);
  ORVANE_CHECK(input.channels() == 1 || input.channels() == 3,
               "Image2Tensor: '{}' has {} channels; 1 or 3 are supported", path, input.channels());
  return input;
}

void CheckSize(int64_t height, int64_t width) {
  ORVANE_CHECK(height >= 1 && width >= 1, "Image2Tensor: height and width must be at least 1, got {} x {}",
               height, width);
  ORVANE_CHECK(height * width <= kMaxImagePixels, "Image2Tensor: {} x {} pixels are more than {}", height,
               width, kMaxImagePixels);
}

qorm::Tensor HostTensor(const zemi::TensorType& type) {
  qorm::Tensor tensor(type);
  tensor.mallocOn(qorm::HostDevice::MemRegion());
  return tensor;
}

uint8_t* HostData(const qorm::Tensor& tensor) { return tensor.hostRange(0, tensor.byteSize()); }

zemi::TensorType ValueType(const zemi::Value& value, const char* who) {
  ORVANE_CHECK(value.defined(), "{}: the value is empty", who);
  const zemi::TensorType type = zemi::Downcast<zemi::TensorType>(value->dtype);
  ORVANE_CHECK(type.defined(), "{}: the value has no tensor type", who);
  ORVANE_CHECK(!type.hasNegativeDim(), "{}: the value's type {} has an unknown extent", who, type->toText());
  return type;
}

// Writes real values into a tensor of `type`: FP32 as they are, a quantized
// type quantized (rounded half to even, saturated), other types rounded to
// nearest and saturated.
void StoreValues(const std::vector<float>& values, const zemi::TensorType& type, Elem elem, void* dst) {
  const KTensor codes{dst, elem, type->shape.toVector()};
  const QuantInfo q = QuantOf(type);
  if (q.quantized) {
    CheckQuantization(type, "the value");
    const std::vector<double> wide(values.begin(), values.end());
    Quantize(wide.data(), q, codes, false);
  } else if (elem == Elem::F32) {
    std::memcpy(dst, values.data(), values.size() * sizeof(float));
  } else {
    std::vector<float> rounded(values.size());
    for (size_t i = 0; i < values.size(); ++i) rounded[i] = std::nearbyint(values[i]);
    ConvertBuffer(rounded.data(), Elem::F32, dst, elem, static_cast<int64_t>(values.size()));
  }
}

}  // namespace

qorm::Tensor Image2Tensor(const std::string& img_path, int height, int width) {
  CheckSize(height, width);
  const ResizeInput image = ReadImage(img_path, height, width);
  qorm::Tensor tensor = HostTensor(
      zemi::TensorType(zemi::FloatType::FP32(), {1, image.channels(), height, width}, zemi::Layout::NCHW()));
  image.resize(reinterpret_cast<float*>(HostData(tensor)));
  return tensor;
}

qorm::Tensor Image2Tensor(const std::string& img_path, const zemi::Value& value, bool bgr_order) {
  const zemi::TensorType type = ValueType(value, "Image2Tensor");
  const zemi::Layout& layout = type->layout;
  const std::vector<int64_t> shape = type->shape.toVector();
  const bool nchw = !layout.defined() || layout.isDefault() || layout.toString() == "NCHW";
  const bool nhwc = layout.defined() && layout.toString() == "NHWC";
  const std::optional<Elem> elem = StorageElem(type);
  const bool quantized = QuantOf(type).quantized;
  const bool shape_ok = shape.size() == 4 && shape[0] == 1 && (nchw || nhwc);
  const int64_t channels = shape_ok ? shape[nchw ? 1 : 3] : 0;
  ORVANE_CHECK(shape_ok && (channels == 1 || channels == 3) &&
                   elem.has_value() && (quantized || *elem == Elem::F32 || *elem == Elem::U8),
               "Image2Tensor: cannot make an image tensor of type {}; expected [1, C, H, W] (NCHW) or "
               "[1, H, W, C] (NHWC) with C 1 or 3 and element FP32, UInt8 or a quantized type",
               type->toText());
  const int64_t height = shape[nchw ? 2 : 1], width = shape[nchw ? 3 : 2];
  CheckSize(height, width);
  const ResizeInput image = ReadImage(img_path, height, width);
  std::vector<float> planes(static_cast<size_t>(image.channels() * height * width));
  image.resize(planes.data());
  const int64_t plane = height * width;
  // Output channel c of the pixel at p, from the image's channels.
  auto channel = [&](int64_t c, int64_t p) -> float {
    if (image.channels() == 1) return planes[p];
    if (channels == 1) {
      return static_cast<float>(0.299 * planes[p] + 0.587 * planes[plane + p] + 0.114 * planes[2 * plane + p]);
    }
    return planes[(bgr_order ? 2 - c : c) * plane + p];
  };
  std::vector<float> values(static_cast<size_t>(channels * plane));
  for (int64_t c = 0; c < channels; ++c) {
    for (int64_t p = 0; p < plane; ++p) {
      values[nchw ? c * plane + p : p * channels + c] = channel(c, p);
    }
  }
  qorm::Tensor tensor = HostTensor(type);
  StoreValues(values, type, *elem, HostData(tensor));
  return tensor;
}

qorm::Tensor Ftmp2Tensor(const std::string& ftmp_path, const zemi::Value& value) {
  const zemi::TensorType type = ValueType(value, "Ftmp2Tensor");
  const uint64_t expected = type.bytes();
  const std::string bytes = ReadRegularFile(ftmp_path, "Ftmp2Tensor", [&](uint64_t size) {
    ORVANE_CHECK(size == expected, "Ftmp2Tensor: the file '{}' holds {} bytes but the value's type {} takes {} bytes",
                 ftmp_path, size, type->toText(), expected);
  });
  qorm::Tensor tensor = HostTensor(type);
  if (!bytes.empty()) std::memcpy(HostData(tensor), bytes.data(), bytes.size());
  return tensor;
}

qorm::Tensor Cast(const qorm::Tensor& input, const zemi::TensorType& input_type,
                  const zemi::TensorType& output_type, qorm::Ambra& backend) {
  ORVANE_CHECK(input.defined() && input_type.defined() && output_type.defined() && backend.defined(),
               "Cast: the input, both types and the backend must not be empty");
  input.checkHasData();
  const zemi::TensorType& given = input.dtype();
  ORVANE_CHECK(zemi::StructuralEqual()(given->element_dtype, input_type->element_dtype) &&
                   !input_type.hasNegativeDim() && given->numElements() == input_type->numElements(),
               "Cast: the input tensor of type {} does not match the input type {}", given->toText(),
               input_type->toText());
  const std::optional<Elem> in_elem = StorageElem(given);
  ORVANE_CHECK(in_elem.has_value(), "Cast: cannot cast from {}", given->toText());
  zemi::TensorType result_type = WithElement(given, output_type->element_dtype);
  CheckQuantization(given, "Cast: the input");
  CheckQuantization(result_type, "Cast: the result");
  const QuantInfo in_q = QuantOf(given), out_q = QuantOf(result_type);
  // With fakeQF, quantized results stay exact, stored as FP32 codes.
  const bool exact = out_q.quantized && backend.getFakeQf();
  if (exact) result_type = WithFakeStorage(result_type);
  const std::optional<Elem> out_elem = StorageElem(result_type);
  ORVANE_CHECK(out_elem.has_value(), "Cast: cannot cast to {}", output_type->toText());

  qorm::Tensor result = HostTensor(result_type);
  const std::vector<int64_t> shape = given->shape.toVector();
  const KTensor src{input.hostRange(0, input.byteSize()), *in_elem, shape};
  const KTensor dst{HostData(result), *out_elem, shape};
  const int64_t n = src.numel();
  if (!in_q.quantized && !out_q.quantized) {
    ConvertParallel(src.data, *in_elem, dst.data, *out_elem, n);
    return result;
  }
  // From codes to codes of another quantization exactly, else through the
  // real values in FP64 (rounded once to an FP32 result).
  if (in_q.quantized && out_q.quantized && !IsFloat(*in_elem) && !IsFloat(*out_elem)) {
    Requantize(src, in_q, dst, out_q);
    return result;
  }
  if (in_q.quantized && !out_q.quantized && *out_elem == Elem::F32) {
    Dequantize(src, in_q, dst.as<float>());
    return result;
  }
  std::vector<double> values(static_cast<size_t>(n));
  if (in_q.quantized) {
    Dequantize(src, in_q, values.data());
  } else {
    ConvertParallel(src.data, *in_elem, values.data(), Elem::F64, n);
  }
  if (out_q.quantized) {
    Quantize(values.data(), out_q, dst, exact);
  } else {
    ConvertParallel(values.data(), Elem::F64, dst.data, *out_elem, n);
  }
  return result;
}

std::vector<qorm::Tensor> DecodeWithDecoder(const std::string& dll_path, const std::string& file_path,
                                            const std::vector<zemi::TensorType>& data_type) {
  static_assert(static_cast<int>(Elem::F32) == ORVANE_DECODE_FP32 && static_cast<int>(Elem::F64) == ORVANE_DECODE_FP64 &&
                    static_cast<int>(Elem::I8) == ORVANE_DECODE_SINT8 && static_cast<int>(Elem::U8) == ORVANE_DECODE_UINT8 &&
                    static_cast<int>(Elem::I16) == ORVANE_DECODE_SINT16 &&
                    static_cast<int>(Elem::U16) == ORVANE_DECODE_UINT16 &&
                    static_cast<int>(Elem::I32) == ORVANE_DECODE_SINT32 &&
                    static_cast<int>(Elem::U32) == ORVANE_DECODE_UINT32 &&
                    static_cast<int>(Elem::I64) == ORVANE_DECODE_SINT64 &&
                    static_cast<int>(Elem::U64) == ORVANE_DECODE_UINT64 && static_cast<int>(Elem::Bool) == ORVANE_DECODE_BOOL,
                "decoder element codes follow the kernel element types");
  std::vector<Elem> elems;
  for (size_t i = 0; i < data_type.size(); ++i) {
    const zemi::TensorType& type = data_type[i];
    ORVANE_CHECK(type.defined(), "DecodeWithDecoder: data type {} is empty", i);
    ORVANE_CHECK(!type.hasNegativeDim(), "DecodeWithDecoder: data type {} ({}) has an unknown extent", i,
                 type->toText());
    const std::optional<Elem> elem = StorageElem(type);
    ORVANE_CHECK(elem.has_value(), "DecodeWithDecoder: data type {} ({}) has an element type a decoder cannot fill",
                 i, type->toText());
    elems.push_back(*elem);
  }
  // The library is the caller's choice, named by a path: never the running
  // program (the empty path) nor a name looked up through the search path.
  ORVANE_CHECK(!dll_path.empty(), "DecodeWithDecoder: the decoder library path is empty");
  CheckLibraryPath(dll_path, "DecodeWithDecoder: the decoder library");
  CheckRegularFile(file_path, "DecodeWithDecoder: the data file");
  // The tensors are made before any code of the library runs: their sizes are
  // checked (and the memory taken) first.
  std::vector<qorm::Tensor> tensors;
  std::vector<std::vector<int64_t>> shapes;
  for (size_t i = 0; i < data_type.size(); ++i) {
    tensors.push_back(HostTensor(data_type[i]));
    shapes.push_back(data_type[i]->shape.toVector());
  }
  struct Library {
    void* handle = nullptr;
    ~Library() {
      if (handle != nullptr) dlclose(handle);
    }
  } library;
  dlerror();
  library.handle = dlopen(dll_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) {
    const char* why = dlerror();
    ORVANE_THROW("DecodeWithDecoder: cannot load the decoder library '{}': {}", dll_path,
                 why != nullptr ? why : "unknown error");
  }
  using Entry = int (*)(const char*, OrvaneDecodeTensor*, int32_t, char*, uint64_t);
  const auto entry = reinterpret_cast<Entry>(dlsym(library.handle, "orvane_custom_decode"));
  ORVANE_CHECK(entry != nullptr, "DecodeWithDecoder: the library '{}' has no entry orvane_custom_decode", dll_path);
  std::vector<OrvaneDecodeTensor> views;
  for (size_t i = 0; i < data_type.size(); ++i) {
    views.push_back(OrvaneDecodeTensor{static_cast<int32_t>(elems[i]), static_cast<int32_t>(shapes[i].size()),
                                       shapes[i].data(), HostData(tensors[i]), tensors[i].byteSize()});
  }
  char message[1024] = {};
  const int status = entry(file_path.c_str(), views.data(), static_cast<int32_t>(views.size()), message,
                           sizeof(message));
  message[sizeof(message) - 1] = '\0';
  ORVANE_CHECK(status == 0, "DecodeWithDecoder: the decoder '{}' failed on '{}' (status {}): {}", dll_path,
               file_path, status, message);
  return tensors;
}

}  // namespace utils
}  // namespace ambra
}  // namespace orvane
