// Convolution classes: field descriptions, the by-name step of padding_mode,
// and the window geometry that inference and kernels share.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane-zemi/ops/conv.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace {

using testing_support::f32;
using testing_support::fieldInfoTexts;
using testing_support::messageOf;

// Field texts come in declaration order with each default. Transposed classes list output_pad_*
// but no padding_mode or cut_scale, and Conv3d and ConvTranspose3d are checked only at fixed
// positions.
TEST(ConvFieldInfo, NamesTypesAndDefaultsInDeclarationOrder) {
  const std::string i64 = TypeName<int64_t>();
  EXPECT_EQ(fieldInfoTexts(MakeHandle<Conv1d>()),
            (std::vector<std::string>{
                "stride_width | " + i64 + ", default=1 | ", "pad_left | " + i64 + ", default=0 | ",
                "pad_right | " + i64 + ", default=0 | ",
                "dilation_width | " + i64 + ", default=1 | ", "groups | " + i64 + ", default=1 | ",
                "padding_mode | orvane::zemi::PaddingMode, default=ZEROS | ",
                "cut_scale | orvane::zemi::QuantizedScaleArray | "}));
  EXPECT_EQ(fieldInfoTexts(MakeHandle<ConvTranspose1d>()),
            (std::vector<std::string>{
                "stride_width | " + i64 + ", default=1 | ", "pad_left | " + i64 + ", default=0 | ",
                "pad_right | " + i64 + ", default=0 | ",
                "dilation_width | " + i64 + ", default=1 | ",
                "output_pad_width | " + i64 + ", default=0 | ",
                "groups | " + i64 + ", default=1 | "}));
  const std::vector<std::string> conv3d = fieldInfoTexts(MakeHandle<Conv3d>());
  ASSERT_EQ(conv3d.size(), 15u);
  EXPECT_EQ(conv3d[3], "pad_front | " + i64 + ", default=0 | ");
  EXPECT_EQ(conv3d[13], "padding_mode | orvane::zemi::PaddingMode, default=ZEROS | ");
  const std::vector<std::string> transposed3d = fieldInfoTexts(MakeHandle<ConvTranspose3d>());
  ASSERT_EQ(transposed3d.size(), 16u);
  EXPECT_EQ(transposed3d[14], "output_pad_height | " + i64 + ", default=0 | ");
  EXPECT_EQ(transposed3d[15], "groups | " + i64 + ", default=1 | ");
}

// Sees the text of padding_mode and, when `replacement` is set, leaves that instead.
class ModeVisitor : public AttrVisitor {
 public:
  std::optional<std::string> replacement;
  // Text and type name from the latest visit of padding_mode; a reused visitor overwrites both.
  std::string seen, type;
  void visit(std::string_view, float*) override {}
  void visit(std::string_view, int64_t*) override {}
  void visit(std::string_view, bool*) override {}
  // Only padding_mode is observed; whatever remains in *value is read back as the member name.
  void visit(std::string_view name, std::string* value, std::string_view type_info) override {
    if (name != "padding_mode") return;
    seen = *value;
    type = std::string(type_info);
    if (replacement) *value = *replacement;
  }
  void visit(std::string_view, ObjectRef*, std::string_view) override {}
};

// Reusing the writer, which has no replacement, writes the same name back, so CIRCULAR survives a
// full visit.
TEST(ConvPaddingMode, TravelsByMemberName) {
  Conv2d op = MakeHandle<Conv2d>();
  ModeVisitor writer;
  op->accept(&writer);
  EXPECT_EQ(writer.seen, "ZEROS");
  EXPECT_EQ(writer.type, "orvane::zemi::PaddingMode");
  op->padding_mode = PaddingMode::CIRCULAR;
  op->accept(&writer);
  EXPECT_EQ(writer.seen, "CIRCULAR");
  EXPECT_EQ(op->padding_mode, PaddingMode::CIRCULAR);

  struct Case {
    std::string left;
    std::optional<PaddingMode> read;  // nullopt: refused, the field unchanged
  };
  // Only exact member names are taken. REFLECTION, the lowercase form, a trailing space and the
  // empty text are refused with "can't cast " and that text.
  for (const Case& c : {Case{"REPLICATE", PaddingMode::REPLICATE}, Case{"ZEROS", PaddingMode::ZEROS},
                        Case{"REFLECTION", std::nullopt}, Case{"zeros", std::nullopt},
                        Case{"ZEROS ", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.left);
    // Reset to CIRCULAR on every row, so a refused row that leaves the field alone can be told
    // apart from one that sets it.
    op->padding_mode = PaddingMode::CIRCULAR;
    ModeVisitor reader;
    reader.replacement = c.left;
    if (c.read) {
      op->accept(&reader);
      EXPECT_EQ(op->padding_mode, *c.read);
    } else {
      EXPECT_EQ(messageOf([&] { op->accept(&reader); }),
                "Check failed: (v.has_value()) is false\ncan't cast " + c.left);
      EXPECT_EQ(op->padding_mode, PaddingMode::CIRCULAR);
    }
  }

  // A value outside the table has no name; the description keeps its default.
  op->padding_mode = static_cast<PaddingMode>(7);
  // Value 7 maps to no name, so the visitor sees the empty text, writes it back and fails even
  // with no replacement.
  ModeVisitor probe;
  EXPECT_EQ(messageOf([&] { op->accept(&probe); }),
            "Check failed: (v.has_value()) is false\ncan't cast ");
  EXPECT_EQ(probe.seen, "");
  // The description still shows the declared default ZEROS, whatever the field now holds;
  // padding_mode is Conv2d's tenth entry.
  EXPECT_EQ(fieldInfoTexts(op)[9], "padding_mode | orvane::zemi::PaddingMode, default=ZEROS | ");
}

// Builds a float32 value on host memory with an empty name; the layout is applied only when one is
// defined.
Value valueOf(std::vector<int64_t> shape, Layout layout = Layout()) {
  TensorType t = f32(std::move(shape));
  if (layout.defined()) t.setLayout(layout);
  return Value("", t, make_host_mem());
}

TEST(WindowGeometry, ReadsNodesAndLocatesNamedAxes) {
  EXPECT_EQ(ReadWindowAttrs(*MakeHandle<Conv3d>().get()).kind, WindowKind::kConvolution);
  EXPECT_EQ(ReadWindowAttrs(*MakeHandle<ConvTranspose1d>().get()).kind, WindowKind::kTransposed);

  // NHWC input {1,16,12,3} with HWIO weights {3,5,3,8}. H uses stride 1, dilation 2 and pads 1,0,
  // so (16+1+0-2*2-1)/1+1 = 13. W uses stride 2, dilation 1 and pads 2,1, so (12+2+1-4-1)/2+1 = 6.
  Conv2d op(valueOf({1, 16, 12, 3}, Layout::NHWC()), valueOf({3, 5, 3, 8}, Layout::HWIO()),
            Optional<Value>(), 2, 1, 1, 0, 2, 1, 1, 2, 1, PaddingMode::ZEROS);
  const SpatialGeometry g = NodeGeometry(*op.get(), op->inputs[0].tensorType(),
                                         op->inputs[1].tensorType());
  EXPECT_EQ(g.dims, 2);
  EXPECT_EQ((std::vector<int64_t>{g.batch_index, g.channel_index, g.weights_out_index,
                                  g.weights_in_index, g.in_channels, g.out_channels}),
            (std::vector<int64_t>{0, 3, 3, 2, 3, 8}));
  const SpatialAxis& h = g.axes[0];
  const SpatialAxis& w = g.axes[1];
  EXPECT_EQ(h.name, 'H');
  EXPECT_EQ((std::vector<int64_t>{h.index, h.kernel_index, h.input, h.kernel, h.stride,
                                  h.dilation, h.pad_begin, h.pad_end, h.output}),
            (std::vector<int64_t>{1, 0, 16, 3, 1, 2, 1, 0, 13}));
  EXPECT_EQ(w.name, 'W');
  EXPECT_EQ((std::vector<int64_t>{w.index, w.kernel_index, w.input, w.kernel, w.stride,
                                  w.dilation, w.pad_begin, w.pad_end, w.output}),
            (std::vector<int64_t>{2, 1, 12, 5, 2, 1, 2, 1, 6}));
  // The inferred output shape agrees with the geometry: {1, 13, 6, 8}.
  EXPECT_EQ(op->outputs[0].tensorType()->shape.toVector(), (std::vector<int64_t>{1, 13, 6, 8}));
}

// Extents are worked out in int64, and any overflow gives nullopt instead of a wrapped value.
TEST(WindowGeometry, ExtentsAreCheckedIn64Bits) {
  SpatialAxis a;
  a.input = int64_t{1} << 40;
  a.kernel = 3;
  // With a huge stride one window still fits, but the transposed extent grows with the stride and
  // overflows.
  a.stride = int64_t{1} << 62;
  EXPECT_EQ(SlidingExtent(a), std::optional<int64_t>(1));
  EXPECT_EQ(TransposedExtent(a), std::nullopt);
  a.stride = 1;
  // dilation times (kernel - 1) is 2^63 here, which overflows.
  a.dilation = int64_t{1} << 62;
  EXPECT_EQ(SlidingExtent(a), std::nullopt);
  a.dilation = 1;
  // The two pads sum to 2^63, which overflows.
  a.pad_begin = a.pad_end = int64_t{1} << 62;
  EXPECT_EQ(SlidingExtent(a), std::nullopt);
  // Negative pads do not overflow: 2^40 - 2^41 - 2 - 1 + 1 gives -(2^40) - 2, returned as is.
  a.pad_begin = a.pad_end = -(int64_t{1} << 40);
  EXPECT_EQ(SlidingExtent(a), std::optional<int64_t>(-(int64_t{1} << 40) - 2));  // refused later
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
