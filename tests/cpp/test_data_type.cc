// Data types: sizes, floating-point formats and predicates, tensor dims by
// index and by axis, merged-axis distributions, the quantized-type accessors,
// the pairwise reduce of the type nodes and empty handles.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/data_type.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/core/tensor_type.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace {

using testing_support::emptyError;
using testing_support::expectError;
using testing_support::FieldReduceVisitor;

// With no layout string the tensor gets an empty Layout.
TensorType tensorTypeOf(ScalarType element, std::vector<int64_t> shape, const char* layout = nullptr) {
  return TensorType(std::move(element), Array<int64_t>(shape),
                    layout != nullptr ? Layout(layout) : Layout());
}

// Sint8 storage with a single scale of 0.5, shared by several tests.
QuantizedType sint8Quantized() {
  return QuantizedType(QuantizedScaleArray(Array<float>{0.5f}), IntegerType::SInt8());
}

TEST(DataTypeTest, SizesOfEveryKind) {
  struct Case {
    const char* name;
    DataType type;
    uint64_t bits, bytes, elements;
  };
  // Worked sizes: bool has 0 bits but 1 byte. Sint12 is 12 bits, or 2 bytes. The image is
  // 1·3·224·224 = 150528 elements of 32 bits. A uint4 tensor packs 3 × 4 = 12 bits into 2 bytes,
  // while a bool tensor takes a byte per element. Rank 0 counts one element, and a zero dim gives
  // none.
  const std::vector<Case> cases = {
      {"sint8", IntegerType::SInt8(), 8, 1, 1},
      {"uint4", IntegerType::UInt(4), 4, 1, 1},
      {"sint12", IntegerType(true, 12), 12, 2, 1},
      {"uint64", IntegerType::UInt64(), 64, 8, 1},
      {"bool", BoolType::Create(), 0, 1, 1},
      {"fp16", FloatType::FP16(), 16, 2, 1},
      {"fp32", FloatType::FP32(), 32, 4, 1},
      {"fp64", FloatType::FP64(), 64, 8, 1},
      {"tf32", FloatType::TF32(), 32, 4, 1},
      {"quantized sint8", sint8Quantized(), 8, 1, 1},
      {"fp32 image", tensorTypeOf(FloatType::FP32(), {1, 3, 224, 224}, "NCHW"), 32 * 150528,
       4 * 150528, 150528},
      {"bool tensor: a byte per element", tensorTypeOf(BoolType::Create(), {2, 3}), 0, 6, 6},
      {"uint4 tensor packs", tensorTypeOf(IntegerType::UInt(4), {3}), 12, 2, 3},
      {"quantized tensor", tensorTypeOf(sint8Quantized(), {4, 5}), 160, 20, 20},
      {"rank-0 tensor", tensorTypeOf(FloatType::FP16(), {}), 16, 2, 1},
      {"empty tensor", tensorTypeOf(FloatType::FP16(), {0, 8}), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.type.bits(), c.bits);
    EXPECT_EQ(c.type.bytes(), c.bytes);
    EXPECT_EQ(c.type.numElements(), c.elements);
  }
}

TEST(DataTypeTest, SizesThatCannotBeKnown) {
  // numElements fails on a -1 extent and on 2^40 × 2^40 = 2^80. bits fails when the count times
  // the width passes 64 bits (2^60 × 64 = 2^66).
  expectError([] { tensorTypeOf(FloatType::FP32(), {2, -1}).numElements(); }, "unknown extent");
  expectError([] { tensorTypeOf(FloatType::FP32(), {1LL << 40, 1LL << 40}).numElements(); },
              "overflows 64 bits");
  expectError([] { tensorTypeOf(FloatType::FP64(), {1LL << 60}).bits(); }, "overflows 64 bits");
  // Sizes need the element type, or a quantized type's storage type.
  expectError([] { tensorTypeOf(ScalarType(), {2}).bytes(); }, "TensorType has no element_dtype");
  expectError([] { MakeHandle<QuantizedType>().bits(); }, "has no storage_dtype");
}

TEST(DataTypeTest, FloatFormatsAndPredicates) {
  using Pred = bool (ScalarType::*)() const;
  struct Case {
    const char* name;
    FloatType type;
    FloatType::Semantics semantics;
    Pred predicate;
  };
  // Semantics are {emax, emin, precision, bits}, the order the rebuilt constructor takes. tf32 has
  // fp32's exponent range with fp16's precision, yet is 32 bits wide.
  const std::vector<Case> cases = {
      {"bf16", FloatType::BF16(), {127, -126, 8, 16}, &ScalarType::isBF16},
      {"fpe7m8", FloatType::FPE7M8(), {63, -62, 9, 16}, &ScalarType::isFPE7M8},
      {"fpe6m9", FloatType::FPE6M9(), {31, -30, 10, 16}, &ScalarType::isFPE6M9},
      {"fp16", FloatType::FP16(), {15, -14, 11, 16}, &ScalarType::isFP16},
      {"fp32", FloatType::FP32(), {127, -126, 24, 32}, &ScalarType::isFP32},
      {"fp64", FloatType::FP64(), {1023, -1022, 53, 64}, &ScalarType::isFP64},
      {"tf32", FloatType::TF32(), {127, -126, 11, 32}, &ScalarType::isTF32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.type.semantics(), c.semantics);
    EXPECT_EQ(c.type.toString(), c.name);
    for (const Case& other : cases) {
      // Each type is tested with every predicate and must answer true only for its own. bf16 and
      // fp32 share emax and emin, so the predicates also compare precision and bits.
      EXPECT_EQ((c.type.*other.predicate)(), &other == &c) << other.name;
    }
    EXPECT_FALSE(c.type.isSigned());
    EXPECT_FALSE(c.type.isBool());
    // A format built from the same numbers is told as the same format.
    FloatType rebuilt(static_cast<int>(c.semantics.emax), static_cast<int>(c.semantics.emin),
                      static_cast<int>(c.semantics.precision), static_cast<int>(c.semantics.bits));
    EXPECT_TRUE((rebuilt.*c.predicate)());
  }
  EXPECT_FALSE(IntegerType::SInt32().isFP32());
  EXPECT_FALSE(MakeHandle<FloatType>().isFP32());  // all-zero semantics

  // The constructor rejects an emin above emax and a precision not below the width (24 vs 24).
  expectError([] { FloatType(-126, 127, 24, 32); }, "emin <= emax");
  expectError([] { FloatType(127, -126, 0, 32); }, "precision < bits");
  expectError([] { FloatType(127, -126, 24, 24); }, "precision < bits");
}

TEST(DataTypeTest, IntegerTypesAndPredicates) {
  IntegerType s8 = IntegerType::SInt8();
  EXPECT_TRUE(s8.isSigned());
  EXPECT_TRUE(s8.isSInt8());
  EXPECT_TRUE(s8.isSInt(8));
  EXPECT_FALSE(s8.isUInt8());
  EXPECT_FALSE(s8.isSInt16());
  EXPECT_TRUE(IntegerType::UInt16().isUInt16());
  EXPECT_FALSE(IntegerType::UInt16().isSigned());
  EXPECT_TRUE(IntegerType(false, 64).isUInt64());
  EXPECT_EQ(IntegerType::SInt(4).toString(), "sint4");
  EXPECT_TRUE(BoolType::Create().isBool());
  EXPECT_FALSE(BoolType::Create().isUInt8());
  EXPECT_FALSE(sint8Quantized().isSInt8());  // a quantized type is not its storage type

  // Widths outside [1, 64] fail: 0, negatives, 65, and 2^40 given to SInt.
  for (int bad : {0, -8, 65}) {
    expectError([bad] { IntegerType(true, bad); }, "bits must be in [1, 64]");
  }
  expectError([] { IntegerType::UInt(0); }, "bits must be in [1, 64]");
  expectError([] { IntegerType::SInt(1ULL << 40); }, "bits must be in [1, 64]");
}

TEST(TensorTypeTest, DimsByIndexAndAxis) {
  // NCHW16c over five dims has four primary axes. Combined indexing folds c into C (2 × 16 = 32),
  // and negative indexes count from the end, so combined index -1 is W = 6.
  TensorType t = tensorTypeOf(FloatType::FP32(), {1, 2, 8, 6, 16}, "NCHW16c");
  EXPECT_EQ(t.dimSize(), 5u);
  EXPECT_EQ(t.dimSize(true), 4u);
  EXPECT_EQ(t.getDim(1), 2);
  EXPECT_EQ(t.getDim(-1), 16);
  EXPECT_EQ(t.getDim(-5), 1);
  EXPECT_EQ(t.getDim(1, true), 32);  // C with its split part
  EXPECT_EQ(t.getDim(-1, true), 6);
  EXPECT_EQ(t.getDimByAxis('C'), 2);
  EXPECT_EQ(t.getDimByAxis('C', true), 32);
  EXPECT_EQ(t.getDimByAxis('c'), 16);
  EXPECT_EQ(t.getDimByAxis('c', true), 32);
  // H has no split part, so combined it stays 8.
  EXPECT_EQ(t.getDimByAxis('H', true), 8);
  EXPECT_EQ(t.getChannel(), 32);
  EXPECT_TRUE(t.isLayouted());

  // Uncombined indexes run from -5 to 4, and combined ones only over the four primary axes.
  for (int64_t bad : {5, -6}) {
    expectError([&] { t.getDim(bad); }, "out of bounds 5");
  }
  expectError([&] { t.getDim(4, true); }, "Index 4 out of bounds 4");
  expectError([&] { t.getDimByAxis('*'); }, "'*'");
  expectError([&] { t.getDimByAxis('D'); }, "");  // the layout has no D

  TensorType plain = tensorTypeOf(FloatType::FP32(), {1, 3, 224, 224}, "NCHW");
  EXPECT_FALSE(plain.isLayouted());
  EXPECT_EQ(plain.getChannel(), 3);
  // setDimByAxis writes into the shape in place and returns the receiver.
  TensorType& same = plain.setDimByAxis('H', 112);
  EXPECT_EQ(&same, &plain);
  EXPECT_EQ(plain->shape.toVector(), (std::vector<int64_t>{1, 3, 112, 224}));

  // Three dims against a four-axis layout fail both axis lookup and combined indexing, naming both
  // counts.
  TensorType mismatched = tensorTypeOf(FloatType::FP32(), {1, 3, 224}, "NCHW");
  expectError([&] { mismatched.getDimByAxis('C'); }, "has 3 dims but its layout NCHW has 4 axes");
  expectError([&] { mismatched.getDim(0, true); }, "has 3 dims but its layout NCHW has 4 axes");
  expectError([] { tensorTypeOf(FloatType::FP32(), {1, 3}).getDimByAxis('C'); }, "has no layout");
  // Without a layout nothing is combined.
  EXPECT_EQ(tensorTypeOf(FloatType::FP32(), {4, 5}).getDim(1, true), 5);

  EXPECT_TRUE(tensorTypeOf(FloatType::FP32(), {-1, 3}).hasNegativeDim());
  // An unknown -1 in C stays -1 when combined, instead of being multiplied by c's 4.
  EXPECT_EQ(tensorTypeOf(FloatType::FP32(), {-1, 2, 2, 4}, "CHW4c").getDim(0, true), -1);
}

TEST(TensorTypeTest, SettersShareOrReplaceTheNode) {
  TensorType t = tensorTypeOf(FloatType::FP32(), {1, 3}, "NC");
  // setLayout and setElementDtype return the receiver, and setShape returns a handle to the same
  // node.
  EXPECT_EQ(&t.setLayout(Layout::NHWC()), &t);
  EXPECT_EQ(&t.setElementDtype(FloatType::FP16()), &t);
  TensorType shaped = t.setShape(Array<int64_t>{1, 2, 2, 3});
  EXPECT_TRUE(shaped.same_as(t));
  // Under NHWC, C is the last dim, 3, and bytes are 1·2·2·3 = 12 fp16 elements × 2.
  EXPECT_EQ(t.getDimByAxis('C'), 3);
  EXPECT_EQ(t.bytes(), 2u * 12);
  // An empty distribution handle inside the array is rejected.
  expectError([&] { t.setMergedDistrs(Array<MergedAxisDistr>{MergedAxisDistr()}); },
              "empty MergedAxisDistr handle");
}

TEST(TensorTypeTest, MergedAxisDistributions) {
  TensorType t = tensorTypeOf(FloatType::FP32(), {2, 3, 4, 5}, "NCHW");
  // Axes are stored counted from the front: -1 becomes 3 on rank 4. The total is the product of
  // the merged extents, 3 × 5 = 15, all valid at first.
  MergedAxisDistr d = t.createAddMergedDistr(Array<int64_t>{1, -1});
  EXPECT_EQ(d->merged_axis.toVector(), (std::vector<int64_t>{1, 3}));  // counted from the front
  EXPECT_EQ(d.totalNum(), 15u);
  EXPECT_EQ(d.totalValidNum(), 15u);
  ASSERT_EQ(t->merged_distrs.size(), 1u);
  EXPECT_TRUE(t->merged_distrs[0].same_as(d));

  // Lookup converts negative axes the same way, so {-3, -1} finds {1, 3}. Axis lists that match no
  // distribution give an empty handle.
  EXPECT_TRUE(t.getMergedDistr(Array<int64_t>{1, 3}).same_as(d));
  EXPECT_TRUE(t.getMergedDistr(Array<int64_t>{-3, -1}).same_as(d));
  EXPECT_FALSE(t.getMergedDistr(Array<int64_t>{3, 1}).defined());  // order matters
  EXPECT_FALSE(t.getMergedDistr(Array<int64_t>{0}).defined());

  // Mutation acts on the existing distribution and returns the same tensor type. The unvalid count
  // reads 3 after (2, 5, false) and 2 after (3, 4, true).
  TensorType result = t.mutateMergedDistr(Array<int64_t>{1, 3}, 2, 5, false);
  EXPECT_TRUE(result.same_as(t));
  EXPECT_EQ(d.totalUnvalidNum(), 3u);
  t.mutateMergedDistr(Array<int64_t>{1, 3}, 3, 4, true);
  EXPECT_EQ(d.totalUnvalidNum(), 2u);

  // {-3, 3} means {1, 3}, which already exists. Axes must lie in [-4, 3], stay distinct once
  // converted ({0, -4} are both 0), and number at least one. The range 10..20 is also rejected.
  expectError([&] { t.createAddMergedDistr(Array<int64_t>{-3, 3}); }, "already has a distribution");
  expectError([&] { t.createAddMergedDistr(Array<int64_t>{4}); }, "Index 4 out of bounds 4");
  expectError([&] { t.createAddMergedDistr(Array<int64_t>{-5}); }, "Index -5 out of bounds 4");
  expectError([&] { t.createAddMergedDistr(Array<int64_t>{0, -4}); }, "repeats");
  expectError([&] { t.createAddMergedDistr(Array<int64_t>{}); }, "at least one axis");
  expectError([&] { t.getMergedDistr(Array<int64_t>{7}); }, "out of bounds");
  expectError([&] { t.mutateMergedDistr(Array<int64_t>{0}, 0, 1, true); }, "no distribution");
  expectError([&] { t.mutateMergedDistr(Array<int64_t>{1, 3}, 10, 20, true); }, "");
  // An axis of unknown extent cannot be given a distribution.
  expectError([] { tensorTypeOf(FloatType::FP32(), {-1, 3}).createAddMergedDistr(Array<int64_t>{0}); },
              "unknown extent");
}

TEST(QuantizedTypeTest, AccessorsByKind) {
  QuantizedScaleArray scale(Array<float>{0.5f, 0.25f});
  QuantizedType quantized(scale, Array<int64_t>{1, 2}, IntegerType::SInt8());
  EXPECT_TRUE(quantized.getScale().value().same_as(scale));
  EXPECT_EQ(quantized.getZeroPoints().value().toVector(), (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(quantized.getNormratio().has_value());
  // With no expressed type given, it is fp32.
  EXPECT_TRUE(quantized->expressed_dtype.isFP32());

  // Zero points never set read as an empty array, also on a node whose field is null.
  QuantizedType bare = MakeHandle<QuantizedType>();
  // The zero_points field is set to null to show that the getter still returns an empty array.
  bare->zero_points = UncheckedCast<Array<int64_t>>(ObjectRef());
  ASSERT_TRUE(bare.getZeroPoints().has_value());
  EXPECT_EQ(bare.getZeroPoints().value().size(), 0u);
  // setZeroPoints returns true when the type accepts zero points.
  EXPECT_TRUE(bare.setZeroPoints(Array<int64_t>{7}));
  EXPECT_EQ(bare->zero_points.toVector(), (std::vector<int64_t>{7}));

  FloatType fp32 = FloatType::FP32();
  // A plain float has no quantization fields: getters give empty optionals and setters return
  // false.
  EXPECT_FALSE(fp32.getScale().has_value());
  EXPECT_FALSE(fp32.getZeroPoints().has_value());
  EXPECT_FALSE(fp32.setScale(scale));
  EXPECT_FALSE(fp32.setNormratio(Array<float>{1.0f}));

  // A tensor type answers for its element type.
  TensorType tensor = tensorTypeOf(quantized, {2});
  // A tensor forwards to its element, so setScale through the tensor replaces the scale on the
  // quantized node it shares.
  EXPECT_TRUE(tensor.getScale().value().same_as(scale));
  QuantizedScaleArray other(Array<float>{2.0f});
  EXPECT_TRUE(tensor.setScale(other));
  EXPECT_TRUE(quantized->scale.same_as(other));
  // A tensor with no element type gives no scale instead of raising.
  EXPECT_FALSE(tensorTypeOf(ScalarType(), {2}).getScale().has_value());
  expectError([&] { quantized.setScale(UncheckedCast<QuantizedScaleArray>(ObjectRef())); }, "empty");

  NormalizedType normalized(NormratioArray(Array<float>{1.0f, 2.0f}, 1), IntegerType::UInt8(),
                            FloatType::FP16());
  // setNormratio replaces the ratios but keeps axis 1.
  EXPECT_TRUE(normalized.setNormratio(Array<float>{3.0f}));
  EXPECT_EQ(normalized->normratio->axis, 1);  // the axis stays
  EXPECT_EQ(normalized.getNormratio().value()->data.toVector(), (std::vector<float>{3.0f}));
}

TEST(QuantizedTypeTest, StorageTypes) {
  QuantizedType quantized = sint8Quantized();
  EXPECT_TRUE(quantized.getStorageType().isSInt8());
  quantized.setStorageType(IntegerType::UInt8());
  EXPECT_TRUE(quantized.getStorageType().isUInt8());
  // Storage must be a defined, plain scalar, not another quantized type.
  expectError([&] { quantized.setStorageType(sint8Quantized()); }, "plain scalar type");
  expectError([&] { quantized.setStorageType(ScalarType()); }, "defined scalar type");

  FloatType fp32 = FloatType::FP32();
  // A plain scalar is its own storage type: setting an equal type is accepted, and a different one
  // fails and leaves the type as fp32.
  EXPECT_TRUE(fp32.getStorageType().same_as(fp32));
  fp32.setStorageType(FloatType::FP32());  // an equal type: nothing to change
  expectError([&] { fp32.setStorageType(FloatType::FP16()); }, "its own storage type");
  EXPECT_TRUE(fp32.isFP32());

  TensorType tensor = tensorTypeOf(FloatType::FP32(), {3});
  tensor.setStorageType(IntegerType::SInt16());  // a plain element is replaced
  EXPECT_TRUE(tensor->element_dtype.isSInt16());
  TensorType qtensor = tensorTypeOf(quantized, {3});
  qtensor.setStorageType(IntegerType::SInt32());  // a quantized element keeps its node
  EXPECT_TRUE(qtensor->element_dtype.same_as(quantized));
  EXPECT_TRUE(qtensor.getStorageType().isSInt32());
}

TEST(QuantizedTypeTest, ConstructorsCheckTheirInputs) {
  QuantizedScaleArray scale(Array<float>{1.0f});
  // The three calibration arrays must share one length, and the message lists all three. The
  // scalar constructor makes one-element arrays: min -1.5 and sat 2.0.
  expectError([] { CalibratedType(Array<float>{1}, Array<float>{1, 2}, Array<float>{1},
                                  IntegerType::SInt8()); },
              "one length, got 1, 2 and 1");
  expectError([] { CalibratedType(0, 1, 1, ScalarType()); }, "storage_dtype must be a defined");
  // The expressed type must be plain, and the scale and normalized type must be defined.
  expectError([&] { QuantizedType(scale, IntegerType::SInt8(), sint8Quantized()); },
              "expressed_dtype must be a plain scalar type");
  expectError([] { QuantizedType(UncheckedCast<QuantizedScaleArray>(ObjectRef()), IntegerType::SInt8()); },
              "defined QuantizedScaleArray");
  expectError([&] { NormalizedQuantizedType(NormalizedType(), scale); }, "empty NormalizedType");

  CalibratedType calibrated(-1.5f, 2.5f, 2.0f, IntegerType::SInt8());
  EXPECT_EQ(calibrated->min.toVector(), (std::vector<float>{-1.5f}));
  EXPECT_EQ(calibrated->sat.toVector(), (std::vector<float>{2.0f}));
}

TEST(QuantizedTypeTest, NormalizedQuantizedToNormalized) {
  QuantizedScaleArray scale(Array<float>{0.5f});
  NormalizedQuantizedType nq(Array<float>{1.0f, 2.0f}, scale, IntegerType::SInt8(),
                             FloatType::FP16());
  // The ratios, storage and expressed types are shared by node with nq, not copied.
  NormalizedType normalized = nq.toNormalized();
  ASSERT_TRUE(normalized.defined());
  EXPECT_TRUE(normalized->normratio.same_as(nq->normratio));
  EXPECT_TRUE(normalized->storage_dtype.same_as(nq->storage_dtype));
  EXPECT_TRUE(normalized->expressed_dtype.same_as(nq->expressed_dtype));

  // And back: the ratios and both scalar types come from the normalized type.
  NormalizedQuantizedType again(normalized, scale);
  EXPECT_TRUE(again->normratio.same_as(nq->normratio));
  EXPECT_TRUE(again->storage_dtype.isSInt8());
  EXPECT_TRUE(again->expressed_dtype.isFP16());
  EXPECT_TRUE(again.getNormratio().value().same_as(nq->normratio));

  // A node not yet filled converts as it is.
  NormalizedType from_default = MakeHandle<NormalizedQuantizedType>().toNormalized();
  EXPECT_TRUE(from_default.defined());
  EXPECT_FALSE(from_default->storage_dtype.defined());

  // A normalized quantized node is a quantized node, not a normalized one.
  EXPECT_TRUE(Downcast<QuantizedType>(nq).defined());
  EXPECT_FALSE(Downcast<NormalizedType>(nq).defined());
}

TEST(TypeNodeTest, BoolTypeReduce) {
  BoolType a = BoolType::Create(), b = BoolType::Create();
  EXPECT_EQ(a->typeKey(), "orvane::zemi::BoolTypeNode");
  FieldReduceVisitor plain;
  // With no overrides both reduces accept two bool types. An override on the own key makes
  // reduceAccept false, and one on DataTypeNode makes reduceBase false.
  EXPECT_TRUE(a->reduceAccept(b.get(), &plain));
  EXPECT_TRUE(a->reduceBase(b.get(), &plain));

  FieldReduceVisitor own;
  own.overrides["orvane::zemi::BoolTypeNode"] = false;
  EXPECT_FALSE(a->reduceAccept(b.get(), &own));

  FieldReduceVisitor root;
  root.overrides["orvane::zemi::DataTypeNode"] = false;
  EXPECT_FALSE(a->reduceBase(b.get(), &root));
  // After the root answers false, ScalarTypeNode is still asked, so one level's answer does not
  // stop the next being consulted.
  EXPECT_EQ(root.asked, (std::vector<std::string>{"orvane::zemi::DataTypeNode",
                                                  "orvane::zemi::ScalarTypeNode"}));
}

TEST(TypeNodeTest, ScalarAndTensorReduceCompareFields) {
  FieldReduceVisitor v;
  // Scalar types compare their values, so signedness, width, format and class all count.
  EXPECT_TRUE(IntegerType::SInt8()->reduceAccept(IntegerType::SInt8().get(), &v));
  EXPECT_FALSE(IntegerType::SInt8()->reduceAccept(IntegerType::UInt8().get(), &v));
  EXPECT_TRUE(FloatType::FP16()->reduceAccept(FloatType::FP16().get(), &v));
  EXPECT_FALSE(FloatType::FP16()->reduceAccept(FloatType::BF16().get(), &v));
  EXPECT_FALSE(FloatType::FP16()->reduceAccept(IntegerType::SInt16().get(), &v));

  FloatType fp32 = FloatType::FP32();
  TensorType a = tensorTypeOf(fp32, {2});
  TensorType b = tensorTypeOf(fp32, {2});
  // Handle fields reach the visitor as handles (here compared by node).
  EXPECT_FALSE(a->reduceAccept(b.get(), &v));
  FieldReduceVisitor root;
  root.overrides["orvane::zemi::DataTypeNode"] = false;
  EXPECT_FALSE(a->reduceBase(b.get(), &root));
}

TEST(TypeNodeTest, QuantizedReduceWalksEveryLevel) {
  QuantizedScaleArray scale(Array<float>{1.0f});
  IntegerType s8 = IntegerType::SInt8();
  FloatType fp32 = FloatType::FP32();
  Array<int64_t> zero_points{0};
  QuantizedType a(scale, zero_points, s8, fp32), b(scale, zero_points, s8, fp32);

  FieldReduceVisitor plain;
  EXPECT_TRUE(a->reduceAccept(b.get(), &plain));
  EXPECT_TRUE(a->reduceBase(b.get(), &plain));
  EXPECT_EQ(plain.asked.size(), 4u);  // own key, then the three base levels

  // An override at the scalar level answers false: the base-quantized level
  // is still asked, but its fields are no longer compared.
  FieldReduceVisitor scalar;
  scalar.overrides["orvane::zemi::ScalarTypeNode"] = false;
  EXPECT_FALSE(a->reduceBase(b.get(), &scalar));
  EXPECT_EQ(scalar.asked, (std::vector<std::string>{"orvane::zemi::DataTypeNode",
                                                    "orvane::zemi::ScalarTypeNode",
                                                    "orvane::zemi::BaseQuantizedTypeNode"}));
  EXPECT_EQ(scalar.handle_pairs, 0);

  QuantizedType other_storage(scale, zero_points, IntegerType::UInt8(), fp32);
  // A different storage type fails at the base levels.
  EXPECT_FALSE(a->reduceBase(other_storage.get(), &plain));

  NormalizedQuantizedType nq(Array<float>{1.0f}, scale, s8, fp32);
  FieldReduceVisitor walk;
  // The other node has a default-made scale array instead of scale, and the walk reaches
  // QuantizedTypeNode as its last level.
  EXPECT_FALSE(nq->reduceBase(NormalizedQuantizedType(Array<float>{1.0f}, QuantizedScaleArray(),
                                                      s8, fp32).get(),
                              &walk));  // another scale node at the quantized level
  EXPECT_EQ(walk.asked.back(), "orvane::zemi::QuantizedTypeNode");
}

TEST(DataTypeTest, EmptyHandlesRaise) {
  // Each case names the handle class that the empty-handle message uses; base-class accessors such
  // as getScale report DataType.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"DataType", [] { DataType().bits(); }},
      {"DataType", [] { DataType().bytes(); }},
      {"DataType", [] { DataType().getScale(); }},
      {"DataType", [] { DataType().setStorageType(FloatType::FP32()); }},
      {"ScalarType", [] { ScalarType().isFP32(); }},
      {"ScalarType", [] { ScalarType().isSigned(); }},
      {"FloatType", [] { FloatType().semantics(); }},
      {"IntegerType", [] { IntegerType().sign(); }},
      {"TensorType", [] { TensorType().getDim(0); }},
      {"TensorType", [] { TensorType().setLayout(Layout::NCHW()); }},
      {"TensorType", [] { TensorType().createAddMergedDistr(Array<int64_t>{0}); }},
      {"TensorType", [] { TensorType().hasNegativeDim(); }},
      {"NormalizedQuantizedType", [] { NormalizedQuantizedType().toNormalized(); }},
  };
  for (const auto& [name, call] : cases) {
    // expectError runs each call and checks the raised message against the empty-handle text for
    // that class.
    expectError(call, emptyError(name));
  }
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
