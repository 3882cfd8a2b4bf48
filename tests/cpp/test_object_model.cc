// Nodes, handles and counts: copy, move, reset, borrowed handles, release,
// narrowing, type keys and clone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/map.h"
#include "orvane-zemi/base/string.h"
#include "orvane-zemi/base/visitor.h"

namespace orvane {
namespace zemi {

// A small hierarchy: ModelBaseNode <- ModelDerivedNode, and an unrelated
// ModelOtherNode. Destructions are counted per test.
namespace {
// Counts destructor runs of ModelBaseNode and of ModelDerivedNode, which inherits that destructor.
// The fixture zeroes it before each test, so each expected count starts from 0.
int g_destroyed = 0;
}  // namespace

// The node class the tests build graphs from: a number plus one handle field, so chains, lists and
// shared subgraphs can hang off child.
class ModelBaseNode : public NodeBase<ModelBaseNode> {
 public:
  int64_t value = 0;
  ObjectRef child;
  ~ModelBaseNode() override { ++g_destroyed; }
  // Names both fields to an AttrVisitor. The clone tests below expect child to be followed, with
  // copies made through it at depths above 1.
  void accept(AttrVisitor* visitor) override {
    visitor->visit("value", &value);
    visitor->visit("child", &child, "");
  }
};

// Adds nothing of its own, so it carries value, child and the counting destructor. The narrowing
// test shows it passes as both ModelBase and ModelDerived.
class ModelDerivedNode : public NodeBase<ModelDerivedNode, ModelBaseNode> {};

class ModelOtherNode : public NodeBase<ModelOtherNode> {};

// The typed handles mirror the node hierarchy. ModelDerived sits under ModelBase, so it converts
// to ModelBase and to ObjectRef, while ModelOther branches from ObjectRef directly.
class ModelBase : public HandleBase<ModelBase, ObjectRef, ModelBaseNode> {
 public:
  using HandleBase::HandleBase;
};
class ModelDerived : public HandleBase<ModelDerived, ModelBase, ModelDerivedNode> {
 public:
  using HandleBase::HandleBase;
};
class ModelOther : public HandleBase<ModelOther, ObjectRef, ModelOtherNode> {
 public:
  using HandleBase::HandleBase;
};

namespace {

class ObjectModelTest : public ::testing::Test {
 protected:
  void SetUp() override { g_destroyed = 0; }
};

// Builds a ModelBase with the given value and child. child is taken by value and moved into the
// field, so the field's handle is the only count the helper leaves behind.
ModelBase modelNode(int64_t value, ObjectRef child = ObjectRef()) {
  ModelBase node = MakeHandle<ModelBase>();
  node->value = value;
  node->child = std::move(child);
  return node;
}

// A node made with plain new starts at count 0, and the first owning handle makes it 1, just as
// MakeHandle does. Both handles go at the scope's end, so both nodes are destroyed, giving 2.
TEST_F(ObjectModelTest, NewNodeStartsUncountedAndFirstHandleMakesOne) {
  auto* node = new ModelBaseNode();
  EXPECT_EQ(node->refCount(), 0);
  {
    ObjectRef a(node);
    EXPECT_EQ(node->refCount(), 1);
    EXPECT_FALSE(a.borrowed());
    ModelBase made = MakeHandle<ModelBase>();
    EXPECT_EQ(made.use_count(), 1);
    EXPECT_FALSE(made.borrowed());
  }
  EXPECT_EQ(g_destroyed, 2);
}

// Copy construction and copy assignment each add one, taking the count from 1 to 3. Leaving the
// inner scope takes two back, and only the last release, when a goes, destroys the node.
TEST_F(ObjectModelTest, CopiesCountAndLastReleaseDestroysOnce) {
  {
    ModelBase a = MakeHandle<ModelBase>();
    Object* node = a.get();
    {
      ModelBase b = a;
      EXPECT_EQ(node->refCount(), 2);
      EXPECT_TRUE(b.same_as(a));
      ObjectRef c;
      c = b;  // copy assignment counts up too
      EXPECT_EQ(node->refCount(), 3);
    }
    EXPECT_EQ(node->refCount(), 1);
    EXPECT_EQ(g_destroyed, 0);
  }
  EXPECT_EQ(g_destroyed, 1);
}

// A null handle copies, resets and is reassigned without touching any node, and two null handles
// are same_as each other.
TEST_F(ObjectModelTest, NullHandlesCopyAndReleaseAsNothing) {
  ObjectRef empty;
  ObjectRef copy = empty;
  EXPECT_FALSE(copy.defined());
  EXPECT_FALSE(copy.borrowed());
  copy.reset();
  copy = ObjectRef();
  EXPECT_FALSE(copy.defined());
  EXPECT_TRUE(copy.same_as(empty));
}

// Moving hands over the pointer without counting: the source becomes null and the node stays at 1.
// In the move assignment below, c's old node had no other handle, so g_destroyed becomes 1.
TEST_F(ObjectModelTest, MoveLeavesSourceNullAndCountUnchanged) {
  ModelBase a = MakeHandle<ModelBase>();
  Object* node = a.get();
  ModelBase b = std::move(a);
  EXPECT_FALSE(a.defined());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.get(), node);
  EXPECT_EQ(node->refCount(), 1);

  ModelBase c = MakeHandle<ModelBase>();
  c = std::move(b);  // the node c held is released
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_FALSE(b.defined());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.get(), node);
  EXPECT_EQ(node->refCount(), 1);
}

// a held the only handle to its old node, so a = b destroys that node and takes b's node from 1 to
// 2.
TEST_F(ObjectModelTest, AssignmentReleasesTheOldNode) {
  ModelBase a = MakeHandle<ModelBase>();
  ModelBase b = MakeHandle<ModelBase>();
  a = b;
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(b.use_count(), 2);
}

// Resetting to the node already held, and self-assignment, must take the new reference before
// letting go of the old one. In the other order the count would reach 0 and the node would be
// destroyed while still held. Only the plain reset at the end frees it.
TEST_F(ObjectModelTest, ResetOrSelfAssignWithTheSameNodeKeepsItAlive) {
  ModelBase a = MakeHandle<ModelBase>();
  Object* node = a.get();
  a.reset(node, false);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(node->refCount(), 1);

  ModelBase& alias = a;
  a = alias;
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(node->refCount(), 1);

  a.reset();
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_FALSE(a.defined());
}

// A handle made with the borrowed flag set never changes the count. The flag travels with copies,
// Downcast and moves, so none of them releases the node when it goes, and owner keeps it at 1
// throughout.
TEST_F(ObjectModelTest, BorrowedHandlesNeitherCountNorRelease) {
  ModelBase owner = MakeHandle<ModelBase>();
  Object* node = owner.get();
  {
    ObjectRef borrowed(node, true);
    EXPECT_TRUE(borrowed.borrowed());
    EXPECT_EQ(node->refCount(), 1);

    ObjectRef copy = borrowed;  // a copy of a borrowed handle is borrowed
    EXPECT_TRUE(copy.borrowed());
    EXPECT_EQ(node->refCount(), 1);

    ModelBase typed = Downcast<ModelBase>(copy);
    EXPECT_TRUE(typed.borrowed());
    EXPECT_TRUE(typed.defined());
    EXPECT_EQ(node->refCount(), 1);

    ObjectRef moved = std::move(copy);
    EXPECT_TRUE(moved.borrowed());

    ObjectRef target = MakeHandle<ModelBase>();  // owned, destroyed by the reset below
    // From here target neither counts nor will release node, so owner's handle is still the only
    // count on it.
    target.reset(node, true);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_TRUE(target.borrowed());
    // Replacing a borrowed node releases nothing.
    target.reset(MakeHandle<ModelBase>().get(), false);
    // The temporary from MakeHandle dies at the end of its statement, after target has taken its
    // own count. That node therefore lives until the scope ends and is the second destruction.
    EXPECT_EQ(node->refCount(), 1);
  }
  EXPECT_EQ(node->refCount(), 1);
  EXPECT_EQ(g_destroyed, 2);
}

// Four threads each make 20000 pairs of copies and drop them: 160000 increments and as many
// decrements on one count. A lost update would leave use_count off 1 or destroy the node early.
TEST_F(ObjectModelTest, CountsAreAtomicAcrossThreads) {
  ModelBase shared = MakeHandle<ModelBase>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        ObjectRef copy = shared;
        ObjectRef second = copy;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(g_destroyed, 0);
  shared.reset();
  EXPECT_EQ(g_destroyed, 1);
}

// The child field holds the second count, so dropping the local child frees nothing. Destroying
// parent releases its field, the child follows, and the total is 2.
TEST_F(ObjectModelTest, DestroyingANodeReleasesItsHandles) {
  ModelBase parent = MakeHandle<ModelBase>();
  ModelBase child = MakeHandle<ModelBase>();
  parent->child = child;
  EXPECT_EQ(child.use_count(), 2);
  child.reset();
  EXPECT_EQ(g_destroyed, 0);
  parent.reset();
  EXPECT_EQ(g_destroyed, 2);
}

// Each row says which typed handles the node narrows to. A derived node passes as its base, a base
// node does not pass as derived, and the unrelated class passes as neither. Every node is an
// Object and a Node.
TEST_F(ObjectModelTest, DowncastNarrowsByNodeClass) {
  ObjectRef derived = MakeHandle<ModelDerived>();
  ObjectRef base = MakeHandle<ModelBase>();
  ObjectRef other = MakeHandle<ModelOther>();

  struct Case {
    const char* name;
    ObjectRef* from;
    bool as_base, as_derived, as_other;
  };
  const Case cases[] = {
      {"derived node", &derived, true, true, false},
      {"base node", &base, true, false, false},
      {"other node", &other, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Downcast<ModelBase>(*c.from).defined(), c.as_base);
    EXPECT_EQ(Downcast<ModelDerived>(*c.from).defined(), c.as_derived);
    EXPECT_EQ(Downcast<ModelOther>(*c.from).defined(), c.as_other);
    EXPECT_EQ(c.from->isInstance<ModelBaseNode>(), c.as_base);
    EXPECT_EQ(c.from->isInstance<ModelDerivedNode>(), c.as_derived);
    EXPECT_TRUE(c.from->isInstance<Object>());
    EXPECT_TRUE(c.from->isInstance<Node>());
    EXPECT_EQ(c.from->use_count(), 1) << "a failed narrowing releases its reference";
  }

  // A successful narrowing shares the node and holds its own count, so derived goes from 1 to 2.
  ModelBase kept = Downcast<ModelBase>(derived);
  EXPECT_TRUE(kept.same_as(derived));
  EXPECT_EQ(derived.use_count(), 2);

  // Null input gives a null result, and isInstance answers false instead of throwing.
  EXPECT_FALSE(Downcast<ModelBase>(ObjectRef()).defined());
  EXPECT_FALSE(ObjectRef().isInstance<Object>());
}

// Reaching through an empty handle throws an Error whose message names the handle class. typeKey,
// use_count and toString also throw on null, unlike isInstance and clone.
TEST_F(ObjectModelTest, EmptyTypedHandleRaisesNamingTheClass) {
  const ModelDerived empty;
  try {
    (void)empty->value;
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Check failed: (data_ != nullptr) is false\nempty ModelDerived handle");
  }
  try {
    (void)ObjectRef().typeKey();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Check failed: (data_ != nullptr) is false\nempty ObjectRef handle");
  }
  EXPECT_THROW(ObjectRef().use_count(), Error);
  EXPECT_THROW(ObjectRef().toString(), Error);
}

TEST_F(ObjectModelTest, TypeKeys) {
  // TypeKeyOf is usable in a constant expression and yields the namespace-qualified node class.
  // Every Array reports ArrayNode whatever its element type, while a bare BaseArrayNode, a Map and
  // a String report Object.
  static_assert(TypeKeyOf<ModelBaseNode>() == "orvane::zemi::ModelBaseNode");
  const std::vector<std::pair<ObjectRef, std::string>> cases = {
      {MakeHandle<ModelBase>(), "orvane::zemi::ModelBaseNode"},
      {MakeHandle<ModelDerived>(), "orvane::zemi::ModelDerivedNode"},
      {Array<int64_t>(), "ArrayNode"},
      {Array<float>(), "ArrayNode"},
      {Array<bool>(), "ArrayNode"},
      {Array<ObjectRef>(), "ArrayNode"},
      {Array<ModelBase>(), "ArrayNode"},
      {ObjectRef(new detail::BaseArrayNode<int64_t>()), "Object"},
      {Map<String, ObjectRef>(), "Object"},
      {String("text"), "Object"},
  };
  for (const auto& [handle, key] : cases) {
    EXPECT_EQ(handle.typeKey(), key);
  }
  // Keys are static text: every node of a class shares the storage.
  ModelBase a = MakeHandle<ModelBase>(), b = MakeHandle<ModelBase>();
  // Comparing the data() pointers, not the text, is what shows the storage is shared.
  EXPECT_EQ(a->typeKey().data(), b->typeKey().data());
}

// Worked at depth 2: root at distance 0 and child at 1 are both below 2 and copied, while
// grandchild at 2 is shared. Depth 3 copies grandchild too. Each copy keeps its dynamic class and
// starts at count 1.
TEST_F(ObjectModelTest, CloneDepth) {
  ModelBase grandchild = MakeHandle<ModelBase>();
  ModelBase child = modelNode(2, grandchild);
  ModelBase root = MakeHandle<ModelDerived>();
  root->value = 1;
  root->child = child;

  ModelBase shallow = Downcast<ModelBase>(root.clone());
  ASSERT_TRUE(shallow.defined());
  EXPECT_FALSE(shallow.same_as(root));
  EXPECT_EQ(shallow->typeKey(), "orvane::zemi::ModelDerivedNode");
  EXPECT_EQ(shallow.use_count(), 1);
  EXPECT_EQ(shallow->value, 1);
  EXPECT_TRUE(shallow->child.same_as(child)) << "depth 1 shares the handles in fields";

  ModelBase two = Downcast<ModelBase>(root.clone(2));
  ModelBase two_child = Downcast<ModelBase>(two->child);
  ASSERT_TRUE(two_child.defined());
  EXPECT_FALSE(two_child.same_as(child));
  EXPECT_EQ(two_child->value, 2);
  EXPECT_TRUE(two_child->child.same_as(grandchild));

  ModelBase three = Downcast<ModelBase>(root.clone(3));
  EXPECT_FALSE(Downcast<ModelBase>(three->child)->child.same_as(grandchild));

  // Cloning null gives null rather than throwing.
  EXPECT_FALSE(ObjectRef().clone().defined());

  // Arrays of handles: depth 1 shares the elements, depth 2 copies them.
  Array<ModelBase> items{child};
  // The array is itself one step of distance: the array sits at 0 and child at 1, so depth 2 is
  // the first depth that copies child.
  Array<ModelBase> items_shallow = UncheckedCast<Array<ModelBase>>(items.clone(1));
  EXPECT_FALSE(items_shallow.same_as(items));
  EXPECT_TRUE(items_shallow[0].same_as(child));
  Array<ModelBase> items_deep = UncheckedCast<Array<ModelBase>>(items.clone(2));
  EXPECT_FALSE(items_deep[0].same_as(child));
  EXPECT_EQ(items_deep[0]->value, 2);
}

// root -> [a, b], a -> b, b -> c: b is two handles from the root through
// the list and three through a (which a walk taking the fields in order meets
// first). Each node is copied once, when its shortest distance from the root
// is below the depth, and every copy holds the copies of what it held.
TEST_F(ObjectModelTest, CloneCopiesASharedNodeOnceByItsShortestDistance) {
  ModelBase c = MakeHandle<ModelBase>();
  ModelBase b = modelNode(2, c);
  ModelBase a = modelNode(1, b);
  ModelBase root = modelNode(0, Array<ModelBase>{a, b});
  // Worked at depth 3: the list at 1, a at 2 and b at 2 are below 3 and copied, while c at 3 is
  // shared. Depth 4 reaches c. Had b been placed by the longer path through a, depth 3 would have
  // shared it.
  const struct {
    int64_t depth;
    bool list, a, b, c;  // which of them the copy holds copies of
  } cases[] = {{1, false, false, false, false},
               {2, true, false, false, false},
               {3, true, true, true, false},
               {4, true, true, true, true},
               {100, true, true, true, true}};
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.depth);
    ModelBase copy = Downcast<ModelBase>(root.clone(expected.depth));
    ASSERT_FALSE(copy.same_as(root));
    const auto list = UncheckedCast<Array<ModelBase>>(copy->child);
    EXPECT_EQ(!list.same_as(root->child), expected.list);
    const ModelBase a_copy = list[0], b_copy = list[1];
    EXPECT_EQ(!a_copy.same_as(a), expected.a);
    EXPECT_EQ(!b_copy.same_as(b), expected.b);
    EXPECT_TRUE(a_copy->child.same_as(b_copy)) << "one b, as in the original";
    EXPECT_EQ(!b_copy->child.same_as(c), expected.c);
    EXPECT_EQ(a_copy->value, 1);
    EXPECT_EQ(b_copy->value, 2);
  }
  // Depth 0 copies nothing and returns the same node.
  EXPECT_TRUE(root.clone(0).same_as(root));
  EXPECT_TRUE(Downcast<ModelBase>(a->child)->child.same_as(c)) << "the originals stay as they were";

  // What the caller keeps (here b) is held as it is, and nothing is copied through it.
  const auto keep_b = [](const Object& node) {
    const auto* model = dynamic_cast<const ModelBaseNode*>(&node);
    return model != nullptr && model->value == 2;
  };
  ModelBase kept = Downcast<ModelBase>(root.clone(100, keep_b));
  const auto list = UncheckedCast<Array<ModelBase>>(kept->child);
  EXPECT_FALSE(list.same_as(root->child));
  EXPECT_FALSE(list[0].same_as(a));
  EXPECT_TRUE(list[1].same_as(b));
  EXPECT_TRUE(list[0]->child.same_as(b));
  EXPECT_TRUE(b->child.same_as(c));
}

// 64 levels, each holding the one below twice in a list: 2^63 paths lead to
// the bottom, and a clone copies each level once.
TEST_F(ObjectModelTest, CloneOfSharedLevelsCopiesEachOnce) {
  // Level 0 is a bare node with value 0, and level k holds a list of level k-1 twice. The farthest
  // distance is 126, two steps per level through the list, so depth 1000 copies every level.
  constexpr int kLevels = 64;
  std::vector<ModelBase> levels{MakeHandle<ModelBase>()};
  for (int k = 1; k < kLevels; ++k) {
    levels.push_back(modelNode(k, Array<ModelBase>{levels.back(), levels.back()}));
  }
  {
    const ModelBase copy = Downcast<ModelBase>(levels.back().clone(1000));
    ModelBase at = copy;
    for (int k = kLevels - 1; k > 0; --k) {
      ASSERT_FALSE(at.same_as(levels[k])) << k;
      EXPECT_EQ(at->value, k);
      const auto list = UncheckedCast<Array<ModelBase>>(at->child);
      // Both list slots holding one copy shows that each level was copied once and the sharing was
      // kept.
      ASSERT_TRUE(list[0].same_as(list[1])) << k;
      at = list[0];
    }
    EXPECT_FALSE(at.same_as(levels[0]));
    EXPECT_EQ(g_destroyed, 0);
  }
  EXPECT_EQ(g_destroyed, kLevels) << "one copy of each level, freed once";
}

// The String clone is a new node with its own copy of the text, so rebinding the original to other
// text leaves the clone's content as it was.
TEST_F(ObjectModelTest, CloneOfAStringCopiesItsText) {
  String text("abc");
  String copy = UncheckedCast<String>(text.clone());
  ASSERT_TRUE(copy.defined());
  EXPECT_FALSE(copy.same_as(text));
  EXPECT_EQ(copy.str(), "abc");
  text = String("other");  // the copy owns its bytes
  EXPECT_EQ(copy.str(), "abc");
}

// unique holds only while one handle exists. toString of a model node begins with its type key and
// an opening parenthesis, while a String prints its bare text.
TEST_F(ObjectModelTest, ToStringUseCountAndUnique) {
  ModelBase a = MakeHandle<ModelBase>();
  EXPECT_TRUE(a.unique());
  EXPECT_EQ(a.toString().rfind("orvane::zemi::ModelBaseNode(", 0), 0u) << a.toString();
  ModelBase b = a;
  EXPECT_FALSE(a.unique());
  EXPECT_EQ(b.use_count(), 2);
  EXPECT_EQ(String("text").toString(), "text");
}

// A visitor whose hook answers for every class with a fixed result.
class HookVisitor : public ReduceVisitor {
 public:
  // take_over_ chooses whether the hook claims every class level with a false result or declines
  // and lets the fields decide.
  explicit HookVisitor(bool take_over) : take_over_(take_over) {}
  // Every field comparison reports a match, so only the hook can make a reduction false.
  bool reduce(const float*, const float*) override { return true; }
  bool reduce(const int64_t*, const int64_t*) override { return true; }
  bool reduceEnum(const int32_t*, const int32_t*) override { return true; }
  bool reduce(const bool*, const bool*) override { return true; }
  bool reduce(const std::string*, const std::string*) override { return true; }
  bool reduce(const ObjectRef*, const ObjectRef*) override { return true; }
  // Records the type key it is asked about. Returning true says the hook decided and result holds
  // the answer; returning false leaves the level to the field walk.
  bool overrideReduce(const Node*, const Node*, std::string_view type_key, bool& result) override {
    seen = std::string(type_key);
    if (take_over_) result = false;
    return take_over_;
  }
  std::string seen;

 private:
  bool take_over_;
};

// ModelOther has no fields, so with the declining hook the reduction is true, and the claiming
// hook makes it false. reduceBase still gives true with the claiming hook, so it does not consult
// the hook at this level.
TEST_F(ObjectModelTest, ReduceOfAClassWithoutFieldsIsTrueUnlessTheHookTakesOver) {
  ModelOther a = MakeHandle<ModelOther>(), b = MakeHandle<ModelOther>();
  HookVisitor passive(false), active(true);
  EXPECT_TRUE(a->reduceAccept(b.get(), &passive));
  EXPECT_EQ(passive.seen, "orvane::zemi::ModelOtherNode");
  EXPECT_FALSE(a->reduceAccept(b.get(), &active));
  EXPECT_TRUE(a->reduceBase(b.get(), &active));
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
