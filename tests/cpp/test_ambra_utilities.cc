// Image input of the host utilities: files written here with libjpeg and
// libpng, read back at their own size and resized (exactly as a loop written
// here resizes their pixels), the memory a large one takes, and the damaged
// forms of them.
#include <malloc.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "orvane-ambra/utils.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace {

using testing_support::expectError;

// A baseline (or progressive) JPEG of one colour, grey when `components` is 1.
std::vector<uint8_t> Jpeg(int width, int height, int components, const std::vector<uint8_t>& colour,
                          bool progressive = false) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row;
  for (int x = 0; x < width; ++x) row.insert(row.end(), colour.begin(), colour.end());
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

class JpegTest : public ::testing::Test {
 protected:
  std::string write(const std::vector<uint8_t>& bytes) {
    // The name says PNG: the signature decides.
    path_ = ::testing::TempDir() + "orvane_jpeg_test_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png";
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path_;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  static void expectAll(const qorm::Tensor& t, const std::vector<int64_t>& shape,
                        const std::vector<float>& channels) {
    ASSERT_EQ(t.dtype()->shape.toVector(), shape);
    const auto* data = reinterpret_cast<const float*>(t.hostRange(0, t.byteSize()));
    const int64_t plane = shape[2] * shape[3];
    for (int64_t c = 0; c < shape[1]; ++c) {
      for (int64_t i = 0; i < plane; ++i) ASSERT_NEAR(data[c * plane + i], channels[c], 2.0) << c << " " << i;
    }
  }

  std::string path_;
};

TEST_F(JpegTest, ReadsColourAndGreyAtOwnSizeAndResized) {
  struct Case {
    int components;
    std::vector<uint8_t> colour;
    bool progressive;
  };
  for (const Case& c : {Case{1, {100}, false}, Case{3, {200, 50, 10}, false}, Case{3, {20, 240, 130}, true}}) {
    SCOPED_TRACE(c.components);
    const std::string path = write(Jpeg(16, 8, c.components, c.colour, c.progressive));
    const std::vector<float> expected(c.colour.begin(), c.colour.end());
    expectAll(ambra::utils::Image2Tensor(path, 8, 16), {1, c.components, 8, 16}, expected);
    expectAll(ambra::utils::Image2Tensor(path, 3, 5), {1, c.components, 3, 5}, expected);
  }
}

TEST_F(JpegTest, DamagedFilesAreErrors) {
  const std::vector<uint8_t> good = Jpeg(64, 64, 3, {10, 20, 30});
  std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
  expectError([&] { ambra::utils::Image2Tensor(write(cut), 4, 4); }, "JPEG");
  std::vector<uint8_t> headerOnly(good.begin(), good.begin() + 20);
  expectError([&] { ambra::utils::Image2Tensor(write(headerOnly), 4, 4); }, "JPEG");
  // The frame header claims far more rows than the data holds.
  std::vector<uint8_t> lying = good;
  for (size_t i = 0; i + 5 < lying.size(); ++i) {
    if (lying[i] == 0xff && lying[i + 1] == 0xc0) {
      lying[i + 5] = 0x7f;  // height high byte
      break;
    }
  }
  expectError([&] { ambra::utils::Image2Tensor(write(lying), 4, 4); }, "JPEG");
}

TEST_F(JpegTest, SmallFilesCannotClaimLargeWholeImageBuffers) {
  // A progressive file keeps every coefficient of the image: one that claims
  // 16000 x 16000 pixels in a few hundred bytes is refused before those
  // buffers (some 1.5 GB) are taken. Set to its own size it reads.
  struct Case {
    int size;
    bool refused;
  };
  for (const Case& c : {Case{16000, true}, Case{16, false}}) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> bytes = Jpeg(16, 16, 3, {10, 20, 30}, true);
    bool patched = false;
    for (size_t i = 0; i + 8 < bytes.size() && !patched; ++i) {
      if (bytes[i] == 0xff && bytes[i + 1] == 0xc2) {
        bytes[i + 5] = static_cast<uint8_t>(c.size >> 8);
        bytes[i + 6] = static_cast<uint8_t>(c.size & 0xff);
        bytes[i + 7] = static_cast<uint8_t>(c.size >> 8);
        bytes[i + 8] = static_cast<uint8_t>(c.size & 0xff);
        patched = true;
      }
    }
    ASSERT_TRUE(patched);
    const std::string path = write(bytes);
    if (c.refused) {
      expectError([&] { ambra::utils::Image2Tensor(path, 4, 4); }, "more memory than a file of this size");
    } else {
      expectAll(ambra::utils::Image2Tensor(path, 4, 4), {1, 3, 4, 4}, {10, 20, 30});
    }
  }
}

// An image's pixels as its file holds them: rows of interleaved samples.
struct Pixels {
  int width = 0, height = 0, channels = 0, depth = 8;
  std::vector<uint16_t> samples;
  uint16_t at(int y, int x, int c) const { return samples[(static_cast<size_t>(y) * width + x) * channels + c]; }
};

// Pixels from a function of place and channel (raw pointers: the tests
// compile unoptimised, and the large images hold millions of samples).
template <typename F>
Pixels MakePixels(int width, int height, int channels, int depth, const F& f) {
  Pixels p{width, height, channels, depth, {}};
  p.samples.resize(static_cast<size_t>(width) * height * channels);
  uint16_t* out = p.samples.data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) *out++ = f(y, x, c);
    }
  }
  return p;
}

// A PNG of `p` (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA channels); with a
// palette, p holds one index per pixel.
void WritePng(const std::string& path, const Pixels& p, bool interlaced,
              const std::vector<png_color>& palette = {}) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  static const int kTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                               PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, p.width, p.height, p.depth, palette.empty() ? kTypes[p.channels] : PNG_COLOR_TYPE_PALETTE,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  const size_t row_bytes = static_cast<size_t>(p.width) * p.channels * (p.depth / 8);
  std::vector<uint8_t> bytes(row_bytes * p.height);
  uint8_t* out = bytes.data();
  for (const uint16_t* in = p.samples.data(); in != p.samples.data() + p.samples.size(); ++in) {
    if (p.depth == 16) *out++ = static_cast<uint8_t>(*in >> 8);
    *out++ = static_cast<uint8_t>(*in);
  }
  std::vector<png_bytep> rows(p.height);
  for (int y = 0; y < p.height; ++y) rows[y] = bytes.data() + y * row_bytes;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// A JPEG of `p` (1 grey or 3 RGB channels, 8 bits).
void WriteJpeg(const std::string& path, const Pixels& p, bool progressive) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = p.width;
  cinfo.image_height = p.height;
  cinfo.input_components = p.channels;
  cinfo.in_color_space = p.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(p.width) * p.channels);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint16_t* in = p.samples.data() + cinfo.next_scanline * row.size();
    for (uint8_t* out = row.data(); out != row.data() + row.size(); ++out) *out = static_cast<uint8_t>(*in++);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(file);
}

// The pixels libjpeg decodes from the file, grey or RGB.
Pixels DecodeJpegWhole(const std::string& path) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  Pixels p{static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), cinfo.output_components, 8, {}};
  std::vector<uint8_t> row(static_cast<size_t>(p.width) * p.channels);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&cinfo, &r, 1);
    p.samples.insert(p.samples.end(), row.begin(), row.end());
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(file);
  return p;
}

// The image as the utilities see it, channel by channel: alpha dropped, a
// palette's colours, 16-bit samples divided by 257.
struct Source {
  int width, height, channels;
  std::function<double(int, int, int)> at;
};

// Resize with half-pixel centres, written out for every output sample:
// planar [C][height][width].
std::vector<float> Bilinear(const Source& src, int height, int width) {
  struct Tap {
    int lo, hi;
    double frac;
  };
  auto taps = [](int in, int out) {
    std::vector<Tap> t;
    const double ratio = static_cast<double>(in) / static_cast<double>(out);
    for (int d = 0; d < out; ++d) {
      const double s = std::min(std::max((d + 0.5) * ratio - 0.5, 0.0), in - 1.0);
      const int lo = static_cast<int>(s);
      t.push_back(Tap{lo, std::min(lo + 1, in - 1), s - lo});
    }
    return t;
  };
  const std::vector<Tap> ys = taps(src.height, height), xs = taps(src.width, width);
  std::vector<float> out;
  for (int c = 0; c < src.channels; ++c) {
    for (const Tap& ty : ys) {
      for (const Tap& tx : xs) {
        const double top = src.at(ty.lo, tx.lo, c) * (1 - tx.frac) + src.at(ty.lo, tx.hi, c) * tx.frac;
        const double bottom = src.at(ty.hi, tx.lo, c) * (1 - tx.frac) + src.at(ty.hi, tx.hi, c) * tx.frac;
        out.push_back(static_cast<float>(top * (1 - ty.frac) + bottom * ty.frac));
      }
    }
  }
  return out;
}

std::vector<float> Floats(const qorm::Tensor& t) {
  const auto* data = reinterpret_cast<const float*>(t.hostRange(0, t.byteSize()));
  return std::vector<float>(data, data + t.byteSize() / sizeof(float));
}

// The first place two float lists differ (bit for bit), or "" when they agree.
std::string FirstDifference(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
      std::ostringstream text;
      text.precision(9);
      text << "at " << i << ": " << got[i] << ", expected " << want[i];
      return text.str();
    }
  }
  return "";
}

class ImageResizeTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) {
    paths_.push_back(::testing::TempDir() + "orvane_image_test_" + name);
    return paths_.back();
  }
  void TearDown() override {
    for (const std::string& p : paths_) std::remove(p.c_str());
  }
  std::vector<std::string> paths_;
};

// Every form of image file, resized to every kind of target (its own size,
// larger, smaller, larger along one axis and smaller along the other, one
// pixel), gives exactly the resize of its pixels as the loop above computes
// it; and the typed overload its channels of those values.
TEST_F(ImageResizeTest, ValuesAreTheResizeOfEveryPixel) {
  auto noise = [](int y, int x, int c) { return static_cast<uint16_t>((x * 37 + y * 91 + c * 53 + x * y * 7) % 251); };
  std::vector<png_color> palette;
  for (int i = 0; i < 256; ++i) {
    palette.push_back(png_color{static_cast<png_byte>(i * 3), static_cast<png_byte>(255 - i),
                                static_cast<png_byte>(i * 7)});
  }
  struct Case {
    std::string name;
    std::function<Source(const std::string&)> write;  // writes the file, gives what it holds
  };
  auto png = [&](int w, int h, int channels, int depth, bool interlaced, bool indexed = false) {
    return [=, &palette](const std::string& file) {
      const Pixels p = MakePixels(w, h, indexed ? 1 : channels, depth, [&](int y, int x, int c) {
        return static_cast<uint16_t>(depth == 16 ? noise(y, x, c) * 261 : noise(y, x, c));
      });
      WritePng(file, p, interlaced, indexed ? palette : std::vector<png_color>{});
      const int kept = indexed ? 3 : (channels == 2 || channels == 4 ? channels - 1 : channels);
      return Source{w, h, kept, [p, indexed, depth, &palette](int y, int x, int c) -> double {
                      if (indexed) {
                        const png_color& rgb = palette[p.at(y, x, 0)];
                        return c == 0 ? rgb.red : c == 1 ? rgb.green : rgb.blue;
                      }
                      const uint16_t v = p.at(y, x, c);
                      return depth == 16 ? v / 257.0 : v;
                    }};
    };
  };
  auto jpeg = [&](int w, int h, int channels, bool progressive) {
    return [=](const std::string& file) {
      WriteJpeg(file, MakePixels(w, h, channels, 8, noise), progressive);
      const Pixels p = DecodeJpegWhole(file);
      return Source{w, h, channels, [p](int y, int x, int c) -> double { return p.at(y, x, c); }};
    };
  };
  const std::vector<Case> cases = {
      {"png grey", png(13, 11, 1, 8, false)},
      {"png rgb", png(13, 11, 3, 8, false)},
      {"png grey alpha", png(9, 14, 2, 8, false)},
      {"png rgba", png(14, 9, 4, 8, false)},
      {"png 16-bit rgb", png(12, 7, 3, 16, false)},
      {"png palette", png(10, 10, 3, 8, false, true)},
      {"png interlaced rgb", png(13, 11, 3, 8, true)},
      {"png interlaced 16-bit grey", png(17, 10, 1, 16, true)},
      {"png interlaced, smaller than a pass", png(3, 2, 3, 8, true)},
      {"jpeg rgb", jpeg(21, 13, 3, false)},
      {"jpeg grey", jpeg(16, 9, 1, false)},
      {"jpeg progressive rgb", jpeg(19, 17, 3, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("resize.img");
    const Source src = c.write(file);
    auto part = [](int n, int d) { return std::max(1, n / d); };
    const std::vector<std::pair<int, int>> sizes = {
        {src.height, src.width},       {2 * src.height + 3, 3 * src.width}, {part(src.height, 3), part(src.width, 2)},
        {3, 1},                        {1, 1},                              {src.height + 5, part(src.width, 4)},
        {part(src.height, 2), src.width + 1}};
    for (const auto& [h, w] : sizes) {
      SCOPED_TRACE(std::to_string(h) + " x " + std::to_string(w));
      const qorm::Tensor t = ambra::utils::Image2Tensor(file, h, w);
      ASSERT_EQ(t.dtype()->shape.toVector(), (std::vector<int64_t>{1, src.channels, h, w}));
      EXPECT_EQ(FirstDifference(Floats(t), Bilinear(src, h, w)), "");
    }
    // The typed overload: the channels in B, G, R order, and grey from them.
    if (src.channels == 3) {
      const int h = src.height + 2, w = src.width - 1;
      const std::vector<float> planes = Bilinear(src, h, w);
      const size_t plane = static_cast<size_t>(h) * w;
      std::vector<float> bgr(planes.size()), grey(plane);
      for (size_t i = 0; i < plane; ++i) {
        for (int k = 0; k < 3; ++k) bgr[k * plane + i] = planes[(2 - k) * plane + i];
        grey[i] = static_cast<float>(0.299 * planes[i] + 0.587 * planes[plane + i] + 0.114 * planes[2 * plane + i]);
      }
      const Value colour("", TensorType(FloatType::FP32(), {1, 3, h, w}, Layout::NCHW()), HostMem::Create());
      EXPECT_EQ(FirstDifference(Floats(ambra::utils::Image2Tensor(file, colour, true)), bgr), "");
      const Value one("", TensorType(FloatType::FP32(), {1, h, w, 1}, Layout::NHWC()), HostMem::Create());
      EXPECT_EQ(FirstDifference(Floats(ambra::utils::Image2Tensor(file, one, false)), grey), "");
    }
  }
}

// What the process holds at most from now on, and now (kB).
int64_t StatusKb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stoll(line.substr(key.size() + 1));
  }
  ADD_FAILURE() << "no " << key << " in /proc/self/status";
  return 0;
}

// A large image is decoded row by row into the resize: the call's peak memory
// stays far below the decoded image (which the utilities once held whole),
// for every kind of file, to a small result and to a result in a value's type.
TEST_F(ImageResizeTest, LargeImagesAreNeverHeldWhole) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps freed blocks resident (its quarantine), so
  // the peak counts every row buffer the calls ever freed: nothing to measure.
  GTEST_SKIP() << "peak memory is not measured under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "peak memory is not measured under AddressSanitizer";
#endif
#endif
  constexpr int kSide = 2048;
  auto smooth = [](int y, int x, int c) { return static_cast<uint16_t>(((x / 16) * 5 + (y / 16) * 3 + c * 40) % 256); };
  struct Case {
    std::string name;
    int channels, depth;
    std::function<void(const std::string&, const Pixels&)> write;
  };
  const std::vector<Case> cases = {
      {"png rgb", 3, 8, [](const std::string& f, const Pixels& p) { WritePng(f, p, false); }},
      {"png interlaced rgb", 3, 8, [](const std::string& f, const Pixels& p) { WritePng(f, p, true); }},
      {"png 16-bit grey", 1, 16, [](const std::string& f, const Pixels& p) { WritePng(f, p, false); }},
      {"jpeg rgb", 3, 8, [](const std::string& f, const Pixels& p) { WriteJpeg(f, p, false); }},
  };
  // Blocks the size of a decoded image come from fresh mappings and go back
  // when freed, as by default until the first such block is freed: so what
  // the calls take shows in the peak, never hidden in memory an earlier
  // block left to the heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("large.img");
    c.write(file, MakePixels(kSide, kSide, c.channels, c.depth, smooth));
    const int64_t decoded_kb = int64_t{kSide} * kSide * c.channels * (c.depth / 8) / 1024;
    for (int typed = 0; typed < 2; ++typed) {
      SCOPED_TRACE(typed ? "typed" : "planar");
      {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";  // the peak starts again from what the process holds now
        ASSERT_TRUE(clear.flush().good());
      }
      const int64_t before = StatusKb("VmRSS");
      const Value value("", TensorType(IntegerType::UInt8(), {1, 64, 64, 3}, Layout::NHWC()), HostMem::Create());
      const qorm::Tensor t =
          typed ? ambra::utils::Image2Tensor(file, value, false) : ambra::utils::Image2Tensor(file, 3, 5);
      const int64_t growth = StatusKb("VmHWM") - before;
      EXPECT_LT(growth, decoded_kb / 6) << "peak grew by " << growth << " kB; the decoded image is " << decoded_kb
                                        << " kB";
      EXPECT_EQ(t.dtype()->shape.toVector(), typed ? (std::vector<int64_t>{1, 64, 64, 3})
                                                    : (std::vector<int64_t>{1, c.channels, 3, 5}));
    }
  }
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
