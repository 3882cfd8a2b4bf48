// Data, immediates, values and parameters: construction, storage sizes, ids,
// copies, parameter storage and fill, and the pairwise reduce.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/quantized_type.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace {

using testing_support::cpuGrowth;
using testing_support::emptyError;
using testing_support::FieldReduceVisitor;
using testing_support::Growth;
using testing_support::largestBucketsProduct;
using testing_support::messageOf;
using testing_support::tensorOf;

// Builds a parameter named "w" in host memory whose tensor type has the given element type and
// shape. It passes a null pointer and zero as the first two constructor arguments and forwards
// swap as the last one, which isSwap later reads back.
Params paramsOf(ScalarType element, std::vector<int64_t> shape, bool swap = false) {
  return Params(nullptr, 0, "w", tensorOf(std::move(element), std::move(shape)), make_host_mem(),
                swap);
}

// Reads the buffer as floats, taking data_bytes / sizeof(float) of them, so a 12-byte buffer gives
// three values. Use it only on fp32 parameters that already hold data.
std::vector<float> floatsOf(const Params& p) {
  const auto* data = reinterpret_cast<const float*>(p->data.get());
  return std::vector<float>(data, data + p->data_bytes / sizeof(float));
}

// True only when both the base-level reduce and the node's own reduce accept the pair. The &&
// skips reduceAccept once reduceBase has failed. Both handles are cast to Node, so they must hold
// nodes.
bool reduces(const ObjectRef& a, const ObjectRef& b) {
  FieldReduceVisitor visitor;
  const auto* lhs = static_cast<const Node*>(a.get());
  const auto* rhs = static_cast<const Node*>(b.get());
  return lhs->reduceBase(rhs, &visitor) && lhs->reduceAccept(rhs, &visitor);
}

TEST(DataImmediates, ConstructorsSetTypeMemoryAndValue) {
  HostMem host = make_host_mem();
  // With no explicit type the integer immediate takes sint64, and same_as below shows it keeps the
  // very memory node passed in.
  IntImm i(5, host);
  EXPECT_EQ(static_cast<int64_t>(i), 5);
  EXPECT_TRUE(i.scalarType().isSInt64());
  EXPECT_TRUE(i->mtype.same_as(host));

  IntImm narrow(-3, IntegerType::SInt8(), host);
  EXPECT_TRUE(narrow.scalarType().isSInt8());

  // A ScalarImm built from an int64 becomes an IntImm node with host memory, even though no memory
  // was given.
  ScalarImm from_int(int64_t{7});
  EXPECT_TRUE(from_int.isInstance<IntImmNode>());
  EXPECT_TRUE(from_int.scalarType().isSInt64());
  EXPECT_TRUE(from_int->mtype.isInstance<HostMemNode>());
  ScalarImm from_float(0.5f);
  EXPECT_TRUE(from_float.isInstance<FloatImmNode>());
  EXPECT_TRUE(from_float.scalarType().isFP32());

  // Asking for FP64 does not change what the float conversion returns: it is exactly 0.1f.
  FloatImm f(0.1f, FloatType::FP64(), host);
  EXPECT_EQ(static_cast<float>(f), 0.1f);
  // The double comes from the float result, so it is the float nearest 0.1 widened, not 0.1
  // itself.
  EXPECT_EQ(static_cast<double>(static_cast<float>(f)), 0.10000000149011612);

  Bool yes(true);
  EXPECT_TRUE(static_cast<bool>(yes));
  EXPECT_FALSE(static_cast<bool>(!yes));
  EXPECT_TRUE(yes.scalarType().isBool());
  EXPECT_FALSE((!yes).same_as(yes));  // a new node
}

TEST(DataImmediates, SettersReturnTheReceiverAndEmptyHandlesRaise) {
  IntImm i(1, make_host_mem());
  HostMem other = make_host_mem();
  // Both setters return Data& to the receiver, so the calls chain and the checks below see both
  // changes on i.
  Data& same = i.setDType(IntegerType::UInt8()).setMType(other);
  EXPECT_EQ(static_cast<const void*>(&same), static_cast<const void*>(&i));
  EXPECT_TRUE(i.scalarType().isUInt8());
  EXPECT_TRUE(i->mtype.same_as(other));

  // Every accessor on an empty handle throws. messageOf captures the message and emptyError builds
  // the text expected for that handle's class, so Data's own setters and storageBits report
  // "Data".
  EXPECT_EQ(messageOf([] { static_cast<void>(static_cast<int64_t>(IntImm())); }), emptyError("IntImm"));
  EXPECT_EQ(messageOf([] { static_cast<void>(static_cast<bool>(Bool())); }), emptyError("Bool"));
  EXPECT_EQ(messageOf([] { static_cast<void>(!Bool()); }), emptyError("Bool"));
  EXPECT_EQ(messageOf([] { static_cast<void>(static_cast<float>(FloatImm())); }), emptyError("FloatImm"));
  EXPECT_EQ(messageOf([] { ScalarImm().scalarType(); }), emptyError("ScalarImm"));
  EXPECT_EQ(messageOf([] { Data().setDType(FloatType::FP32()); }), emptyError("Data"));
  EXPECT_EQ(messageOf([] { Data().storageBits(); }), emptyError("Data"));
}

TEST(DataStorage, StorageSizesFollowElementCountAndMemoryWidth) {
  struct Case {
    const char* what;
    DataType dtype;
    uint64_t bits;
    uint64_t bytes;
  };
  // Worked sizes: fp32 2x3 is 6 × 32 = 192 bits, or 24 bytes. Bool storage takes 8 bits per
  // element. Int12 × 3 is 36 bits and rounds up to 5 bytes. A shape with no dims counts as one
  // element, and a zero dim gives zero.
  const std::vector<Case> cases = {
      {"int64 scalar", IntegerType::SInt64(), 64, 8},
      {"bool scalar", BoolType::Create(), 8, 1},
      {"fp32 2x3", tensorOf(FloatType::FP32(), {2, 3}), 192, 24},
      {"bool 3", tensorOf(BoolType::Create(), {3}), 24, 3},
      {"int12 3 (packed)", tensorOf(IntegerType(true, 12), {3}), 36, 5},
      {"quantized int8 4", tensorOf(QuantizedType(QuantizedScaleArray(), IntegerType::SInt8()), {4}),
       32, 4},
      {"no dims", tensorOf(FloatType::FP64(), {}), 64, 8},
      {"empty tensor", tensorOf(FloatType::FP32(), {0, 5}), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sizes are read through the Data base handle after its setDType, so they follow Data's
    // storage rules for whatever type is set.
    Value v("v", Downcast<TensorType>(c.dtype), make_host_mem());
    Data data = v;
    data.setDType(c.dtype);
    EXPECT_EQ(data.storageBits(), c.bits);
    EXPECT_EQ(data.storageBytes(), c.bytes);
    // Only tensor types are also compared with the type's own byte count.
    if (c.dtype.isInstance<TensorTypeNode>()) {
      EXPECT_EQ(c.dtype.bytes(), c.bytes);
    }
  }
  // A width of 0 (as for bool) still takes 8 bits in host memory, and a width of 16 passes through
  // unchanged.
  EXPECT_EQ(memStorageBits(make_host_mem(), 0), 8u);
  EXPECT_EQ(memStorageBits(make_host_mem(), 16), 16u);

  // Storage sizes need both a data type and a memory type. A default-made Value lacks the first
  // and an IntImm with an empty HostMem lacks the second; each failure names the node class.
  EXPECT_EQ(messageOf([] { MakeHandle<Value>().storageBits(); }),
            "Check failed: (node->dtype.defined()) is false\norvane::zemi::ValueNode has no data type");
  EXPECT_EQ(messageOf([] { IntImm(1, HostMem()).storageBytes(); }),
            "Check failed: (node->mtype.defined()) is false\norvane::zemi::IntImmNode has no memory type");
}

// Four threads draw 2000 ids each, so any id handed out twice would leave the set with fewer than
// 8000 entries.
TEST(DataValues, IdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own vector, so no lock is needed, and joining before reading
    // makes the writes visible.
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(Value::genId());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int64_t> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // The set is ordered, so its first element is the smallest id: no drawn id is negative.
  EXPECT_GE(*all.begin(), 0);
}

TEST(DataValues, ConstructionLinksAndCopies) {
  TensorType t = tensorOf(FloatType::FP32(), {2, 3});
  Value a("a", t, make_host_mem());
  Value b("b", t, make_host_mem());
  EXPECT_GE(a->v_id, 0);
  EXPECT_NE(a->v_id, b->v_id);
  EXPECT_EQ(a->name, "a");
  EXPECT_TRUE(a.tensorType().same_as(t));
  EXPECT_FALSE(a.isParams());
  EXPECT_FALSE(a.isBoundToOp());
  EXPECT_FALSE(a.isBoundToNetwork());
  EXPECT_EQ(a.index(), 0u);

  // setName and setId return the receiver, so they chain and override the generated id with 42.
  Value& chained = a.setName("x").setId(42);
  EXPECT_EQ(&chained, &a);
  EXPECT_EQ(a->name, "x");
  EXPECT_EQ(a->v_id, 42);

  // A default-made Value has v_id -1, unlike the constructor, which draws a non-negative id. It
  // has annotations but no tensor type.
  Value init = MakeHandle<Value>();
  EXPECT_EQ(init->v_id, -1);
  EXPECT_TRUE(init->annotations.defined());
  EXPECT_FALSE(init.tensorType().defined());

  // A copy is bound to nothing, whatever links the original has.
  int producer_stand_in = 0;
  // isBoundToOp reads true once producer is non-null. The field is cleared after the copy is
  // checked.
  a->producer = reinterpret_cast<OperationNode*>(&producer_stand_in);
  a->producer_index = 2;
  EXPECT_TRUE(a.isBoundToOp());
  // clone makes a new node that keeps id and name but has no producer, so its index is 0 although
  // the original's producer_index is 2.
  Value copy = Downcast<Value>(a.clone());
  ASSERT_TRUE(copy.defined());
  EXPECT_FALSE(copy.same_as(a));
  EXPECT_EQ(copy->v_id, 42);
  EXPECT_EQ(copy->name, "x");
  EXPECT_FALSE(copy.isBoundToOp());
  EXPECT_EQ(copy.index(), 0u);
  a->producer = nullptr;

  EXPECT_EQ(messageOf([] { Value().tensorType(); }), emptyError("Value"));
  EXPECT_EQ(messageOf([] { Value().setName("x"); }), emptyError("Value"));
  EXPECT_EQ(messageOf([] { Value().isBoundToOp(); }), emptyError("Value"));
}

TEST(DataParams, CopyDataAllocatesWritesInPlaceAndReallocatesOnResize) {
  Params p = paramsOf(FloatType::FP32(), {3});
  EXPECT_FALSE(p.hasData());
  EXPECT_TRUE(p.isParams());
  // dataBytes comes from the type before any buffer exists: 3 fp32 elements give 12 bytes.
  // copyData returns the bytes it copied.
  EXPECT_EQ(p.dataBytes(), 12u);
  const float first[] = {1, 2, 3};
  EXPECT_EQ(p.copyData(first), 12u);
  ASSERT_TRUE(p.hasData());
  EXPECT_EQ(floatsOf(p), std::vector<float>({1, 2, 3}));

  // Same size: the same buffer, so views of it see the new bytes.
  const uint8_t* before = p->data.get();
  const float second[] = {4, 5, 6};
  // At the same size the bytes are written into the existing buffer.
  p.copyData(second);
  EXPECT_EQ(p->data.get(), before);
  EXPECT_EQ(floatsOf(p), std::vector<float>({4, 5, 6}));

  // A new size: a new buffer; a share of the old one still reads the old bytes.
  std::shared_ptr<uint8_t> held = p->data;
  // Four elements need 16 bytes, so copyData allocates a new buffer. held keeps the old one alive,
  // and its third float still reads 6.
  p.setDType(tensorOf(FloatType::FP32(), {4}));
  const float third[] = {7, 8, 9, 10};
  p.copyData(third);
  EXPECT_NE(p->data.get(), held.get());
  EXPECT_EQ(p->data_bytes, 16u);
  EXPECT_EQ(reinterpret_cast<const float*>(held.get())[2], 6.0f);

  // A null source drops the buffer and sets data_bytes to 0, whatever size is given.
  p.resetData(nullptr, 99);
  EXPECT_FALSE(p.hasData());
  EXPECT_EQ(p->data_bytes, 0u);

  // A default-made Params fails the tensor-type check, while an empty handle fails earlier with
  // the empty-handle error.
  EXPECT_EQ(messageOf([] { MakeHandle<Params>().copyData(nullptr); }),
            "Check failed: (tensor.defined()) is false\nParams has no TensorType");
  EXPECT_EQ(messageOf([] { Params().copyData(nullptr); }), emptyError("Params"));
}

TEST(DataParams, FlagsAndIds) {
  Params p = paramsOf(FloatType::FP32(), {1}, /*swap=*/true);
  EXPECT_TRUE(p.isSwap());
  EXPECT_GE(p->v_id, 0);
  // Both flag setters return the receiver, so they chain.
  EXPECT_EQ(&p.setLazy(true).setAllowNoData(true), &p);
  EXPECT_TRUE(p.isLazyLoaded());
  EXPECT_TRUE(p.isAllowNoData());
  EXPECT_EQ(MakeHandle<Params>()->v_id, -1);
  EXPECT_EQ(messageOf([] { Params().setLazy(true); }), emptyError("Params"));
  EXPECT_EQ(messageOf([] { Params().hasData(); }), emptyError("Params"));
}

TEST(DataParams, FillByIndexKeepsOldDataWhenTheGeneratorThrows) {
  Params p = paramsOf(FloatType::FP32(), {4});
  std::vector<uint64_t> asked;
  // fill calls the generator once per element in index order and stores each result: 4 elements
  // give 0, 0.5, 1 and 1.5.
  p.fill<float>([&asked](uint64_t i) {
    asked.push_back(i);
    return static_cast<float>(i) * 0.5f;
  });
  EXPECT_EQ(asked, std::vector<uint64_t>({0, 1, 2, 3}));
  EXPECT_EQ(floatsOf(p), std::vector<float>({0, 0.5f, 1, 1.5f}));

  const uint8_t* before = p->data.get();
  // When the generator throws at index 2, the exception leaves fill, and both the buffer pointer
  // and its contents stay as they were.
  EXPECT_THROW(p.fill<float>([](uint64_t i) -> float {
    if (i == 2) throw std::runtime_error("stop");
    return 9;
  }),
               std::runtime_error);
  EXPECT_EQ(p->data.get(), before);
  EXPECT_EQ(floatsOf(p), std::vector<float>({0, 0.5f, 1, 1.5f}));

  Params ints = paramsOf(IntegerType::SInt32(), {3});
  // INT32_MAX minus the index, so full 32-bit values are stored without narrowing.
  ints.fill<int32_t>([](uint64_t i) { return 2147483647 - static_cast<int32_t>(i); });
  const auto* values = reinterpret_cast<const int32_t*>(ints->data.get());
  EXPECT_EQ(values[0], 2147483647);
  EXPECT_EQ(values[2], 2147483645);

  // fill compares sizeof(T) in bits with the element width: int32 into sint8 is 32 vs 8, and float
  // into fp64 is 32 vs 64.
  EXPECT_EQ(messageOf([] { paramsOf(IntegerType::SInt8(), {2}).fill<int32_t>([](uint64_t) { return 0; }); }),
            "Check failed: (tbits == sbits) is false\nsizeof(T) not match element_dtype, 32 vs. 8");
  EXPECT_EQ(messageOf([] { paramsOf(FloatType::FP64(), {2}).fill<float>([](uint64_t) { return 0.f; }); }),
            "Check failed: (tbits == sbits) is false\nsizeof(T) not match element_dtype, 32 vs. 64");
  EXPECT_EQ(messageOf([] { MakeHandle<Params>().fill<float>([](uint64_t) { return 0.f; }); }),
            "Check failed: (tensor.defined()) is false\nParams has no TensorType");

  // No elements: an empty callable is never called.
  Params none = paramsOf(FloatType::FP32(), {0});
  // With zero elements the empty std::function is never invoked, yet hasData becomes true. With
  // elements, invoking it throws std::bad_function_call.
  none.fill<float>(std::function<float(uint64_t)>());
  EXPECT_TRUE(none.hasData());
  EXPECT_THROW(p.fill<float>(std::function<float(uint64_t)>()), std::bad_function_call);
}

TEST(DataParams, SwappedBuffersComeFromTheStorageAndOutliveReplacement) {
  // GetInstance returns one shared storage, where swapped parameters' buffers are found by v_id.
  ParamsBufferStorage& storage = ParamsBufferStorage::GetInstance();
  Params p = paramsOf(FloatType::FP32(), {2}, /*swap=*/true);
  const int64_t id = p->v_id;
  p.fill<float>([](uint64_t i) { return static_cast<float>(i + 1); });
  // For a swap parameter, the buffer fill writes is the one the storage holds under the
  // parameter's id.
  EXPECT_EQ(storage.find(id), p->data.get());

  std::shared_ptr<uint8_t> held = p->data;  // as a view of the data would
  // Refilling registers a new buffer under the same id. The old one lives on through held and
  // still reads 2 at index 1 (i + 1).
  p.fill<float>([](uint64_t) { return 7.0f; });
  EXPECT_EQ(storage.find(id), p->data.get());
  EXPECT_NE(held.get(), p->data.get());
  EXPECT_EQ(reinterpret_cast<const float*>(held.get())[1], 2.0f);

  // A copy owns its bytes and leaves the storage alone.
  Params copy = Downcast<Params>(p.clone());
  ASSERT_TRUE(copy.defined());
  EXPECT_NE(copy->data.get(), p->data.get());
  EXPECT_EQ(floatsOf(copy), floatsOf(p));
  // Dropping the copy leaves the id's entry in place, since the copy's bytes are its own.
  copy = Params();
  EXPECT_EQ(storage.find(id), p->data.get());

  // The last handle gives the buffer back.
  p = Params();
  EXPECT_EQ(storage.find(id), nullptr);

  // _mallocBuffer registers a zero-filled buffer of the given byte count under any id, here -77;
  // release removes it.
  uint8_t* raw = storage._mallocBuffer(3, -77);
  EXPECT_EQ(storage.find(-77), raw);
  EXPECT_EQ(raw[0] + raw[1] + raw[2], 0);
  storage.release(-77);
  EXPECT_EQ(storage.find(-77), nullptr);
}

// Parameter ids come from files: ids that the standard hash of integers (the
// id itself) puts into one bucket cost the storage no more than others: their
// time grows from 2,500 to 20,000 as that of ids spread over the buckets.
TEST(DataParams, StorageIdsChosenToCollideCostNoMoreThanOthers) {
  constexpr std::size_t kCount = 20000;
  const auto modulus = static_cast<int64_t>(largestBucketsProduct(kCount, uint64_t{1} << 40));
  ParamsBufferStorage& storage = ParamsBufferStorage::GetInstance();
  // Given an id function, returns a factory. For a count, the factory gives work that allocates
  // one byte for each of ids 0..count-1 and then finds and releases each, so the timed work covers
  // insert, lookup and erase.
  auto keepAndRelease = [&](std::function<int64_t(int64_t)> id) {
    return [&storage, id](std::size_t count) -> std::function<void()> {
      return [&storage, id, count] {
        const auto n = static_cast<int64_t>(count);
        for (int64_t k = 0; k < n; ++k) storage.mallocShared(1, id(k));
        for (int64_t k = 0; k < n; ++k) {
          ASSERT_NE(storage.find(id(k)), nullptr);
          storage.release(id(k));
        }
      };
    };
  };
  // Both id families are negative: negative multiples of modulus, and consecutive ids just above
  // -2^60. Both are timed at 2500 and 20000 ids.
  const Growth g = cpuGrowth(keepAndRelease([&](int64_t k) { return -(k + 1) * modulus; }),
                             keepAndRelease([](int64_t k) { return -(int64_t{1} << 60) + k; }), 2500, kCount);
  EXPECT_LT(g.growth, g.limit) << "colliding ids against others: " << g.text();
}

TEST(DataReduce, ImmediatesValuesAndParamsCompareTheirFields) {
  HostMem host = make_host_mem();
  ScalarType sint = IntegerType::SInt64();
  EXPECT_TRUE(reduces(IntImm(5, sint, host), IntImm(5, sint, host)));
  EXPECT_FALSE(reduces(IntImm(5, sint, host), IntImm(6, sint, host)));
  // Equal value and type in a different host memory node fail, so the memory type is compared by
  // node.
  EXPECT_FALSE(reduces(IntImm(5, sint, host), IntImm(5, sint, make_host_mem())));
  // Different node classes never reduce.
  EXPECT_FALSE(reduces(IntImm(1, sint, host), Bool(true)));

  TensorType t = tensorOf(FloatType::FP32(), {2});
  Params a(nullptr, 0, "w", t, host, false);
  a.fill<float>([](uint64_t i) { return static_cast<float>(i); });
  // The clone holds equal bytes in its own buffer and reduces, and changing b's bytes makes it
  // fail, so reduce compares buffer contents.
  Params b = Downcast<Params>(a.clone());
  EXPECT_TRUE(reduces(a, b));
  b.fill<float>([](uint64_t) { return 3.0f; });
  EXPECT_FALSE(reduces(a, b));
  Value named("w", t, host);
  // Same name, id and type, but Value against Params.
  named.setId(a->v_id);
  EXPECT_FALSE(reduces(a, named));  // another class
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
