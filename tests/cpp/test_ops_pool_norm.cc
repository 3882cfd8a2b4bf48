// Pooling and normalisation classes: field descriptions of every attribute
// kind, the reflection of parameter attributes, and the window geometry of a
// pooling node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane-zemi/ops/pool_norm.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace {

using testing_support::f32;
using testing_support::fieldInfoTexts;

// Field texts with defaults. pool_width, pool_height and the Params fields show none, Softmax's
// axis defaults to -1, and Normalize's p and eps default to 2 and 1e-12.
TEST(PoolNormFieldInfo, TypeTextsAndDefaults) {
  const std::string i64 = TypeName<int64_t>();
  const std::string array = TypeName<Array<int64_t>>();
  EXPECT_EQ(fieldInfoTexts(MakeHandle<AvgPool1d>()),
            (std::vector<std::string>{"pool_width | " + i64 + " | ",
                                      "stride_width | " + i64 + ", default=1 | ",
                                      "pad_left | " + i64 + ", default=0 | ",
                                      "pad_right | " + i64 + ", default=0 | ",
                                      "count_include_pad | bool, default=0 | ",
                                      "divisor_override | " + i64 + ", default=0 | "}));
  const std::vector<std::string> max3d = fieldInfoTexts(MakeHandle<MaxPool3d>());
  ASSERT_EQ(max3d.size(), 15u);
  EXPECT_EQ(max3d[2], "pool_height | " + i64 + " | ");
  EXPECT_EQ(max3d[14], "dilation_height | " + i64 + ", default=1 | ");
  EXPECT_EQ(fieldInfoTexts(MakeHandle<Softmax>()),
            (std::vector<std::string>{"axis | " + i64 + ", default=-1 | "}));
  EXPECT_EQ(fieldInfoTexts(MakeHandle<Normalize>()),
            (std::vector<std::string>{"axis | " + array + " | ", "p | float, default=2 | ",
                                      "eps | float, default=1e-12 | "}));
  EXPECT_EQ(fieldInfoTexts(MakeHandle<LayerNorm>()),
            (std::vector<std::string>{
                "axis | " + array + " | ", "eps | float, default=1e-05 | ",
                "gamma | orvane::zemi::Optional<orvane::zemi::Params> | ",
                "beta | orvane::zemi::Optional<orvane::zemi::Params> | "}));
  EXPECT_EQ(fieldInfoTexts(MakeHandle<InstanceNorm2d>())[0], "eps | float, default=1e-05 | ");
  EXPECT_EQ(fieldInfoTexts(MakeHandle<BatchNorm3d>()),
            (std::vector<std::string>{"variance | orvane::zemi::Params | ",
                                      "mean | orvane::zemi::Params | "}));
}

// Attributes match only by exact type. A fresh BatchNorm2d's null variance matches an empty Any,
// and an ObjectRef wrapping the same Params does not match. gamma is not a BatchNorm2d attribute
// at all.
TEST(PoolNormReflection, ParameterAttributesByExactType) {
  BatchNorm2d bn = MakeHandle<BatchNorm2d>();
  Params p(nullptr, 0, "v", f32({3}), HostMem::Create(), false);
  EXPECT_TRUE(bn->hasAttr("variance", Any()));
  EXPECT_FALSE(bn->hasAttr("gamma", Any()));
  EXPECT_TRUE(bn->getAttr("mean").has_value());  // a null Params, held
  bn->setAttr("variance", Any(p));
  EXPECT_TRUE(bn->hasAttr("variance", Any(p)));
  EXPECT_FALSE(bn->hasAttr("variance", Any(ObjectRef(p))));  // another type
  EXPECT_FALSE(bn->hasAttr("variance", Any(int64_t{1})));
  EXPECT_TRUE(bn->variance.same_as(p));

  LayerNorm ln = MakeHandle<LayerNorm>();
  // LayerNorm holds gamma and beta as optionals, so an unset one reads back as an empty optional,
  // not as no value.
  EXPECT_TRUE(ln->getAttr("gamma").has_value());  // an empty optional, held
  EXPECT_TRUE(ln->hasAttr("gamma", Any(Optional<Params>())));
  ln->setAttr("beta", Any(Optional<Params>(p)));
  EXPECT_TRUE(ln->beta.has_value());
  EXPECT_FALSE(ln->hasAttr("beta", Any(Optional<Params>())));
  // Only beta is set, so paramsAttrs(true) lists one entry.
  EXPECT_EQ(ln->paramsAttrs(true).size(), 1u);
}

TEST(PoolGeometry, AverageWindowsHaveNoDilation) {
  // On input {1,3,8,9}, axis H uses kernel 4, stride 2 and pads 2,1, so (8+3-4)/2+1 = 4. Pooling
  // keeps the 3 channels and fixes dilation at 1.
  AvgPool2d op(Value("", f32({1, 3, 8, 9}), make_host_mem()), 2, 4, 1, 2, 2, 1, 1, 0, true, 0);
  const SpatialGeometry g = NodeGeometry(*op.get(), op->inputs[0].tensorType());
  EXPECT_EQ(g.kind, WindowKind::kPooling);
  EXPECT_EQ(g.out_channels, 3);
  EXPECT_EQ((std::vector<int64_t>{g.axes[0].kernel, g.axes[0].stride, g.axes[0].dilation,
                                  g.axes[0].pad_begin, g.axes[0].pad_end, g.axes[0].output}),
            (std::vector<int64_t>{4, 2, 1, 2, 1, 4}));
  EXPECT_EQ((std::vector<int64_t>{g.axes[1].kernel, g.axes[1].stride, g.axes[1].output}),
            (std::vector<int64_t>{2, 1, 9}));
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
