// Memory types: construction, address changes, empty handles, clone and the
// pairwise reduce with its override hook.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/mem_type.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace {

using testing_support::emptyError;
using testing_support::FieldReduceVisitor;

// Passes only when f throws an Error whose text equals emptyError for the class exactly. Returning
// without a throw is a test failure, and exceptions of other types are not caught here.
void expectEmptyError(const std::function<void()>& f, const std::string& class_name) {
  try {
    f();
    ADD_FAILURE() << "no Error for an empty " << class_name;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), emptyError(class_name));
  }
}

TEST(MemTypeTest, ConstructionAndAddressChanges) {
  OnChipMem on_chip(16);
  EXPECT_EQ(on_chip.addr(), 16u);
  OnChipMem& same = on_chip.setAddr(32);
  EXPECT_EQ(&same, &on_chip);  // the receiver itself, so calls chain
  EXPECT_EQ(on_chip.addr(), 32u);

  // The largest 64-bit address is stored and read back intact.
  ExternalMem external(UINT64_MAX);
  EXPECT_EQ(external.addr(), UINT64_MAX);
  EXPECT_EQ(&external.setAddr(7), &external);
  EXPECT_EQ(external.addr(), 7u);

  ChunkMem chunk(3, 64);
  EXPECT_EQ(chunk.chunkId(), 3u);
  EXPECT_EQ(chunk.offset(), 64u);
  // setAddr on a chunk sets both the chunk id and the offset in one call.
  EXPECT_EQ(&chunk.setAddr(5, 128), &chunk);
  EXPECT_EQ(chunk.chunkId(), 5u);
  EXPECT_EQ(chunk.offset(), 128u);

  // A change made through one handle is seen through every handle of the node.
  OnChipMem alias = on_chip;
  alias.setAddr(48);
  EXPECT_EQ(on_chip.addr(), 48u);

  // Create yields a defined node, while the default constructor leaves an empty handle.
  EXPECT_TRUE(HostMem::Create().defined());
  EXPECT_FALSE(HostMem().defined());
  EXPECT_EQ(HostMem::Create()->typeKey(), "orvane::zemi::HostMemNode");
  EXPECT_EQ(chunk->typeKey(), "orvane::zemi::ChunkMemNode");
}

TEST(MemTypeTest, EmptyHandlesRaise) {
  expectEmptyError([] { OnChipMem().addr(); }, "OnChipMem");
  expectEmptyError([] { OnChipMem().setAddr(1); }, "OnChipMem");
  expectEmptyError([] { ExternalMem().addr(); }, "ExternalMem");
  expectEmptyError([] { ExternalMem().setAddr(1); }, "ExternalMem");
  expectEmptyError([] { ChunkMem().chunkId(); }, "ChunkMem");
  expectEmptyError([] { ChunkMem().offset(); }, "ChunkMem");
  expectEmptyError([] { ChunkMem().setAddr(1, 2); }, "ChunkMem");
}

TEST(MemTypeTest, CloneCopiesTheFields) {
  ChunkMem chunk(3, 64);
  // clone makes a separate node, so changing the copy leaves the source's id 3 and offset 64.
  ChunkMem copy = Downcast<ChunkMem>(chunk.clone());
  ASSERT_TRUE(copy.defined());
  EXPECT_FALSE(copy.same_as(chunk));
  copy.setAddr(9, 9);
  EXPECT_EQ(chunk.chunkId(), 3u);
  EXPECT_EQ(chunk.offset(), 64u);
  EXPECT_TRUE(Downcast<HostMem>(HostMem::Create().clone()).defined());
}

// For every pair, reduceAccept returns the field comparison, whether under a plain visitor or
// none. An override keyed by the left side's type key replaces that answer. An override for
// MemTypeNode makes reduceBase false, and that is the only key the base step asks for.
TEST(MemTypeTest, ReduceComparesFieldsAndHonoursTheHook) {
  struct Case {
    const char* name;
    MemType lhs, rhs;
    bool own;  // reduceAccept without overrides
  };
  const std::vector<Case> cases = {
      {"host", HostMem::Create(), HostMem::Create(), true},
      {"same on-chip address", OnChipMem(16), OnChipMem(16), true},
      {"other on-chip address", OnChipMem(16), OnChipMem(17), false},
      {"same external address", ExternalMem(8), ExternalMem(8), true},
      {"other chunk offset", ChunkMem(1, 2), ChunkMem(1, 3), false},
      {"other chunk id", ChunkMem(1, 2), ChunkMem(2, 2), false},
      {"another class", OnChipMem(16), ExternalMem(16), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldReduceVisitor plain;
    EXPECT_EQ(c.lhs->reduceAccept(c.rhs.get(), &plain), c.own);
    // The base part agrees even between different memory classes.
    EXPECT_TRUE(c.lhs->reduceBase(c.rhs.get(), &plain));
    EXPECT_EQ(c.lhs->reduceAccept(c.rhs.get(), nullptr), c.own);  // plain equality

    FieldReduceVisitor own;
    // Setting the opposite of the plain result shows that the override, not the fields, decides.
    own.overrides[std::string(c.lhs->typeKey())] = !c.own;
    EXPECT_EQ(c.lhs->reduceAccept(c.rhs.get(), &own), !c.own);

    FieldReduceVisitor base;
    base.overrides["orvane::zemi::MemTypeNode"] = false;
    EXPECT_FALSE(c.lhs->reduceBase(c.rhs.get(), &base));
    EXPECT_EQ(base.asked, std::vector<std::string>{"orvane::zemi::MemTypeNode"});
  }
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
