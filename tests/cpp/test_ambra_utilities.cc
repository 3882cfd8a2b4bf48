// JPEG input of the host utilities: files written here with libjpeg, read back
// at their own size and resized, and the damaged forms of them.
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

}  // namespace
}  // namespace zemi
}  // namespace orvane
