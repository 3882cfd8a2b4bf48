// The reflection of tensor nodes: two handle attributes, "dtype" and "chunk".
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orvane-qorm/core/host.h"
#include "orvane-qorm/core/tensor.h"
#include "test_util.h"

namespace orvane {
namespace qorm {
namespace {

// Records the handle attributes a node reports.
class HandleFieldVisitor : public zemi::AttrVisitor {
 public:
  void visit(std::string_view, float*) override { ++plain; }
  void visit(std::string_view, int64_t*) override { ++plain; }
  void visit(std::string_view, bool*) override { ++plain; }
  void visit(std::string_view, std::string*, std::string_view) override { ++plain; }
  void visit(std::string_view name, ObjectRef*, std::string_view type_info) override {
    fields.push_back(std::string(name) + ":" + std::string(type_info));
  }
  std::vector<std::string> fields;
  int plain = 0;
};

TEST(QormTensor, ReflectsDtypeAndChunkOnly) {
  const Tensor t(zemi::testing_support::f32({2}), HostDevice::MemRegion().malloc(8));
  HandleFieldVisitor visitor;
  t->accept(&visitor);
  EXPECT_EQ(visitor.fields, (std::vector<std::string>{"dtype:orvane::zemi::TensorType",
                                                       "chunk:orvane::qorm::MemChunk"}));
  EXPECT_EQ(visitor.plain, 0);

  // The pairwise reduce compares dtype, then chunk, after the override hook.
  zemi::testing_support::FieldReduceVisitor reduce;
  const Tensor same(t->dtype, t->chunk, 0);
  EXPECT_TRUE(t->reduceAccept(same.get(), &reduce));
  EXPECT_EQ(reduce.handle_pairs, 2);
  EXPECT_EQ(reduce.asked, (std::vector<std::string>{"orvane::qorm::TensorNode"}));
  reduce.overrides["orvane::qorm::TensorNode"] = false;
  EXPECT_FALSE(t->reduceAccept(same.get(), &reduce));
  // A deep clone clones the chunk, which shares the memory.
  const Tensor deep = zemi::Downcast<Tensor>(t.clone(2));
  EXPECT_FALSE(deep->chunk.same_as(t->chunk));
  EXPECT_EQ(deep->chunk.begin()->cptr, t->chunk.begin()->cptr);
}

// A second region of host memory, so a tensor has somewhere else to go.
class OtherRegionNode : public NodeBase<OtherRegionNode, MemRegionNode> {
 public:
  OtherRegionNode() : NodeBase("other") {}
  RegionAllocation allocate(uint64_t byte_size, uint64_t) override {
    void* p = std::calloc(1, byte_size);
    return {MemPtr(p, MemBlock{reinterpret_cast<uintptr_t>(p), byte_size}), [p] { std::free(p); }};
  }
};

TEST(QormTensor, ToAnotherRegionCopiesTheData) {
  const MemRegion other = zemi::UncheckedCast<MemRegion>(ObjectRef(new OtherRegionNode()));
  const Tensor t(zemi::testing_support::f32({2}), HostDevice::MemRegion().malloc(16), 8);
  const float values[2] = {1.5f, -2.0f};
  t.write(0, values, sizeof(values));
  t.setReady(false);
  const Tensor moved = t.to(other);
  EXPECT_FALSE(moved.same_as(t));
  EXPECT_TRUE(moved.isOn(other) && moved.isReady());
  EXPECT_EQ(moved.offset(), 0u);
  float out[2];
  moved.read(out, 0, sizeof(out));
  EXPECT_EQ(out[1], -2.0f);
  EXPECT_TRUE(moved.to(other).same_as(moved));
}

}  // namespace
}  // namespace qorm
}  // namespace orvane
