// Array, Map, IdTable, OrderTree, Optional and Any.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "orvane-zemi/base/any.h"
#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/id_table.h"
#include "orvane-zemi/base/map.h"
#include "orvane-zemi/base/optional.h"
#include "orvane-zemi/base/order_tree.h"
#include "orvane-zemi/base/string.h"
#include "test_util.h"

namespace orvane {
namespace zemi {

// A minimal node with one int64 field. Tests use it as an element or value type to watch identity
// and reference counts.
class TestItemNode : public NodeBase<TestItemNode> {
 public:
  int64_t value = 0;
};
// The handle type for TestItemNode, reusing the HandleBase constructors.
class TestItem : public HandleBase<TestItem, ObjectRef, TestItemNode> {
 public:
  using HandleBase::HandleBase;
};

namespace {

using testing_support::messageOf;

// Returns a fresh node whose only reference is the returned handle. Any count above 1 afterwards
// therefore comes from a container.
TestItem makeItem(int64_t value) {
  TestItem item = MakeHandle<TestItem>();
  item->value = value;
  return item;
}

// The message prefix every out-of-range index raises. Cases append "Index i out of bounds n", with
// the index as given, negative ones included.
const char* const kIndexCheck =
    "Check failed: (-(int64_t)size() <= index && index < (int64_t)size()) is false\n";

// ---------------------------------------------------------------- Array

TEST(Array, DefaultIsANonNullEmptyNodeWithRoomForFour) {
  // A default Array already owns a node with no elements and room for four, for each element kind
  // shown.
  Array<int64_t> a;
  EXPECT_TRUE(a.defined());
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), 4u);
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_TRUE(Array<ObjectRef>().defined());
  EXPECT_TRUE(Array<bool>().defined());
  EXPECT_TRUE(Array<float>().defined());
}

TEST(Array, AssignReusesAnUnsharedNodeWithRoomAndOtherwiseSizesExactly) {
  struct Case {
    std::size_t count;
    bool same_node;
    std::size_t capacity;
  };
  // Counts up to 4 fit the default node's capacity of 4, so assign reuses it. A count of 5 or 9
  // needs a new node sized exactly to the count, with no extra room.
  for (const Case& c : {Case{0, true, 4}, Case{3, true, 4}, Case{4, true, 4}, Case{5, false, 5},
                        Case{9, false, 9}}) {
    SCOPED_TRACE(c.count);
    std::vector<int64_t> values(c.count);
    for (std::size_t i = 0; i < c.count; ++i) values[i] = static_cast<int64_t>(i) * 10;
    Array<int64_t> a;
    // The node address before assign tells whether assign reused the node or replaced it.
    const Object* before = a.get();
    a.assign(values.begin(), values.end());
    EXPECT_EQ(a.get() == before, c.same_node);
    EXPECT_EQ(a.capacity(), c.capacity);
    EXPECT_EQ(a.toVector(), values);
    EXPECT_EQ(a.use_count(), 1);
    // Construction goes through the same rule.
    Array<int64_t> built(values);
    EXPECT_EQ(built.capacity(), c.capacity);
    EXPECT_EQ(built.toVector(), values);
  }
}

// assign allocates a new node rather than writing into one another handle can see. a keeps {1, 2},
// and b's new node is sized exactly to 3.
TEST(Array, AssignNeverWritesASharedOrBorrowedNode) {
  Array<int64_t> a{1, 2};
  Array<int64_t> b = a;
  const std::vector<int64_t> three{7, 8, 9};
  b.assign(three.begin(), three.end());
  EXPECT_FALSE(b.same_as(a));
  EXPECT_EQ(a.toVector(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(b.capacity(), 3u);

  // A second handle built from a's raw pointer with the flag true. Assigning through it must still
  // leave a's node untouched.
  ObjectRef borrowed_ref(a.get(), true);
  Array<int64_t> borrowed = UncheckedCast<Array<int64_t>>(borrowed_ref);
  borrowed.assign(three.begin(), three.end());
  EXPECT_FALSE(borrowed.same_as(a));
  EXPECT_EQ(a.toVector(), (std::vector<int64_t>{1, 2}));
}

// Assigning an array from its own iterators keeps the elements intact. Afterwards first is held
// only by itself and one slot, so its count is 2.
TEST(Array, AssignFromItsOwnElementsKeepsThem) {
  TestItem first = makeItem(1), second = makeItem(2);
  Array<TestItem> items{first, second};
  items.assign(items.begin(), items.end());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].same_as(first));
  EXPECT_TRUE(items[1].same_as(second));
  EXPECT_EQ(first.use_count(), 2);

  Array<int64_t> numbers{1, 2, 3, 4, 5};
  numbers.assign(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers.toVector(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

// The first write to b, shared with a, moves b to its own copy. That is why a's count drops back
// to 1 and a's values stay {1, 2, 3}.
TEST(Array, WritesCopyOnWriteWhenShared) {
  Array<int64_t> a{1, 2, 3};
  Array<int64_t> b = a;
  b.push_back(4);
  b.set(0, 10);
  EXPECT_EQ(a.toVector(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(b.toVector(), (std::vector<int64_t>{10, 2, 3, 4}));
  EXPECT_EQ(a.use_count(), 1);

  // Unshared: in place.
  const Object* node = b.get();
  // On an unshared node, set (-1 being the last slot) and clear work in place, so the node address
  // is unchanged.
  b.set(-1, 40);
  b.clear();
  EXPECT_EQ(b.get(), node);
  EXPECT_TRUE(b.empty());

  // clear on a handle that shares a's node detaches it, leaving a with three elements.
  Array<int64_t> c = a;
  c.clear();
  EXPECT_EQ(a.size(), 3u);
}

TEST(Array, ElementHandlesAreCountedAndReleased) {
  TestItem item = makeItem(5);
  {
    // Each slot holds a counted reference: item plus two slots gives 3.
    Array<TestItem> items{item, item};
    EXPECT_EQ(item.use_count(), 3);
    const std::vector<TestItem> none;
    items.assign(none.begin(), none.end());  // reuse: the elements are released
    EXPECT_EQ(item.use_count(), 1);
    items.push_back(item);
    EXPECT_EQ(item.use_count(), 2);
  }
  // Leaving the scope frees the array and releases the slot it still held.
  EXPECT_EQ(item.use_count(), 1);
  Array<TestItem> typed{item};
  EXPECT_EQ(typed[0]->value, 5);
}

// int32 values widen with their sign, so -1 stays -1 and INT32_MIN keeps its value.
TEST(Array, ThirtyTwoBitValuesAreSignExtended) {
  const std::vector<int32_t> values{-1, std::numeric_limits<int32_t>::min(), 7};
  Array<int64_t> a(values);
  EXPECT_EQ(a.toVector(),
            (std::vector<int64_t>{-1, static_cast<int64_t>(std::numeric_limits<int32_t>::min()), 7}));
}

TEST(Array, BoolAndFloatElements) {
  Array<bool> flags{true, false, true};
  EXPECT_EQ(flags.toVector(), (std::vector<bool>{true, false, true}));
  // With three elements, index -2 means 3 - 2 = 1, the middle false.
  EXPECT_FALSE(flags[-2]);
  Array<float> floats{0.5f, -1.25f};
  std::vector<float> seen;
  for (float f : floats) seen.push_back(f);
  EXPECT_EQ(seen, (std::vector<float>{0.5f, -1.25f}));
}

// A negative index i stands for size + i: a[-1] is a[2] = 30, and a[-3] is a[0] = 10.
TEST(Array, IndexingCountsNegativeIndicesFromTheEnd) {
  Array<int64_t> a{10, 20, 30};
  EXPECT_EQ(a[0], 10);
  EXPECT_EQ(a[2], 30);
  EXPECT_EQ(a[-1], 30);
  EXPECT_EQ(a[-3], 10);
}

// Each bad case raises a check whose message gives the index and the size. A null array reports
// size 0, so even index 0 is out of bounds. Reversed iterators give a count of -3, which assign
// refuses.
TEST(Array, IndexAndSizeChecks) {
  Array<int64_t> a{10, 20, 30};
  const Array<int64_t> null_array = UncheckedCast<Array<int64_t>>(ObjectRef());
  EXPECT_EQ(null_array.size(), 0u);
  const std::vector<int64_t> values{1, 2, 3};
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"past the end", [&] { (void)a[3]; }, std::string(kIndexCheck) + "Index 3 out of bounds 3"},
      {"before the start", [&] { (void)a[-4]; },
       std::string(kIndexCheck) + "Index -4 out of bounds 3"},
      {"set", [&] { a.set(5, 1); }, std::string(kIndexCheck) + "Index 5 out of bounds 3"},
      {"null array", [&] { (void)null_array[0]; },
       std::string(kIndexCheck) + "Index 0 out of bounds 0"},
      {"negative count", [&] { a.assign(values.end(), values.begin()); },
       "Check failed: cap >= 0\nValueError: cannot construct an Array of negative size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf(c.body), c.text);
  }
  EXPECT_EQ(a.toVector(), (std::vector<int64_t>{10, 20, 30})) << "failed checks change nothing";
}

// ---------------------------------------------------------------- Map

TEST(Map, StringKeysCompareByContent) {
  Map<String, ObjectRef> m;
  TestItem first = makeItem(1), second = makeItem(2);
  String key_a("name"), key_b(std::string("name"));
  ASSERT_FALSE(key_a.same_as(key_b));
  m.set(key_a, first);
  m.set(key_b, second);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.find(String("name")).value().same_as(second));
  EXPECT_EQ(first.use_count(), 1) << "the replaced value is released";
  EXPECT_EQ(m.count(String("name")), 1u);
  EXPECT_EQ(m.count(String("other")), 0u);
  EXPECT_FALSE(m.find(String("other")).has_value());

  // insert keeps the first pair.
  EXPECT_FALSE(m.insert(String("name"), first));
  EXPECT_TRUE(m.find(String("name")).value().same_as(second));

  // Bytes after a zero byte still count.
  m.set(String(std::string("a\0b", 3)), first);
  m.set(String(std::string("a\0c", 3)), second);
  m.set(String(std::string()), first);
  EXPECT_EQ(m.size(), 4u);
  EXPECT_TRUE(m.find(String(std::string("a\0b", 3))).value().same_as(first));

  // erase returns how many entries it removed, 1 or 0.
  EXPECT_EQ(m.erase(String("name")), 1u);
  EXPECT_EQ(m.size(), 3u);
}

// Non-string keys compare by node identity. a and b have equal fields but are two keys, while
// a_again shares a's node and so replaces a's entry.
TEST(Map, OtherKeysCompareByIdentity) {
  Map<ObjectRef, ObjectRef> m;
  TestItem a = makeItem(1), b = makeItem(1);
  m.set(a, b);
  m.set(b, a);
  EXPECT_EQ(m.size(), 2u) << "equal fields, different nodes";
  TestItem a_again = a;
  m.set(a_again, a);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.find(a).value().same_as(a));

  // A string key never equals a non-string key.
  EXPECT_FALSE(ObjectPtrEqual()(String("x"), a));
  // Within one process, the hash of a String depends only on its content.
  EXPECT_EQ(ObjectPtrHash()(String("same")), ObjectPtrHash()(String("same")));
}

// A write to the copy detaches it, so m keeps one entry. value's count of 4 is itself, m's entry,
// and shared's two entries; resetting both maps releases all three.
TEST(Map, CopyOnWriteAndRelease) {
  TestItem value = makeItem(1);
  Map<String, ObjectRef> m;
  m.set(String("k"), value);
  Map<String, ObjectRef> shared = m;
  shared.set(String("j"), value);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(shared.size(), 2u);
  EXPECT_EQ(value.use_count(), 4);
  m.reset();
  shared.reset();
  EXPECT_EQ(value.use_count(), 1);
}

// forEach follows insertion order. Setting an existing key updates the value where it stands: the
// sum is 1 + 2 + 1 = 4, and the order stays two, one, three.
TEST(Map, ForEachVisitsEveryEntryInTheOrderKeysCame) {
  Map<String, TestItem> m;
  for (const char* key : {"two", "one", "three"}) m.set(String(key), makeItem(1));
  m.set(String("one"), makeItem(2));  // keeps its place
  int64_t sum = 0;
  std::vector<std::string> keys;
  m.forEach([&](const String& key, const TestItem& item) {
    keys.push_back(key.str());
    sum += item->value;
  });
  EXPECT_EQ(sum, 4);
  EXPECT_EQ(keys, (std::vector<std::string>{"two", "one", "three"}));
}

// Random edits of maps with text keys and with object keys, against a list
// of pairs in order: the same entries in the same order, the values found,
// the released ones released; copies share nothing a write can reach.
TEST(Map, RandomEditsKeepTheOrderOfAList) {
  // A fixed seed makes every run draw the same edits.
  std::mt19937 draw(11);
  std::vector<TestItem> objects;
  for (int k = 0; k < 40; ++k) objects.push_back(makeItem(k));
  // The first pass builds a fresh String for every lookup, so it tests matching by content. The
  // second pass uses the 40 stored objects, so it tests matching by identity.
  for (const bool texts : {true, false}) {
    auto keyOf = [&](int k) -> ObjectRef {
      return texts ? ObjectRef(String("key" + std::to_string(k))) : ObjectRef(objects[k]);
    };
    Map<ObjectRef, TestItem> m;
    // Setting a present key updates it in place. After an erase, a later set of that key appends
    // it at the end, and the map must do the same.
    std::vector<std::pair<int, int64_t>> model;  // key number, value, in order
    Map<ObjectRef, TestItem> earlier;
    std::vector<std::pair<int, int64_t>> earlier_model;
    for (int step = 0; step < 4000; ++step) {
      const int k = static_cast<int>(draw() % 40);
      const auto at = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == k; });
      // Cases 0 and 1 set, 2 inserts and 3 erases, so sets are drawn twice as often as each of the
      // others.
      switch (draw() % 4) {
        case 0:
        case 1: {  // set
          const int64_t v = step;
          m.set(keyOf(k), makeItem(v));
          if (at != model.end()) {
            at->second = v;
          } else {
            model.emplace_back(k, v);
          }
          break;
        }
        case 2: {  // insert
          // insert reports true only when the key was absent, and never replaces a present value.
          EXPECT_EQ(m.insert(keyOf(k), makeItem(-step)), at == model.end());
          if (at == model.end()) model.emplace_back(k, -step);
          break;
        }
        default:  // erase
          EXPECT_EQ(m.erase(keyOf(k)), at == model.end() ? 0u : 1u);
          if (at != model.end()) model.erase(at);
      }
      // Copies are taken at steps 0, 500 and so on up to 3500. The last copy must still match its
      // model after all later writes to m.
      if (step % 500 == 0) {  // a copy to check later, shared until the next write
        earlier = m;
        earlier_model = model;
      }
      ASSERT_EQ(m.size(), model.size()) << step;
    }
    for (const auto& [map, expected] : {std::make_pair(&m, &model), std::make_pair(&earlier, &earlier_model)}) {
      std::vector<std::pair<int, int64_t>> seen;
      map->forEach([&](const ObjectRef& key, const TestItem& item) {
        int k = 0;
        while (!ObjectPtrEqual()(keyOf(k), key)) ++k;
        seen.emplace_back(k, item->value);
      });
      EXPECT_EQ(seen, *expected) << (texts ? "text keys" : "object keys");
      for (const auto& [k, v] : *expected) {
        EXPECT_EQ(map->find(keyOf(k)).value()->value, v);
      }
    }
    m.reset();
    earlier.reset();
    // Once both maps are reset, only the objects vector holds each key node.
    for (const TestItem& object : objects) EXPECT_EQ(object.use_count(), 1) << "keys released";
  }
}

// Random insertions and erasures of ids of a small range, against a std::map:
// long runs of probes that wrap round the table's end, each erasure shifting
// the run back; every id found (or not) as the map has it.
TEST(IdTable, RandomEditsAgreeWithAMap) {
  // Ids fall in [-32, 31]. insert must report true exactly when std::map::emplace inserts, and
  // erase must report whether an id was removed. After every step, all 64 ids are looked up,
  // absent ones included.
  std::mt19937 draw(5);
  IdTable table;
  std::map<int64_t, int64_t> model;
  for (int step = 0; step < 20000; ++step) {
    const int64_t id = static_cast<int64_t>(draw() % 64) - 32;
    if (draw() % 2 == 0) {
      EXPECT_EQ(table.insert(id, step), model.emplace(id, step).second);
    } else {
      EXPECT_EQ(table.erase(id), model.erase(id) == 1);
    }
    ASSERT_EQ(table.size(), model.size()) << step;
    for (int64_t k = -32; k < 32; ++k) {
      const int64_t* found = table.find(k);
      const auto it = model.find(k);
      ASSERT_EQ(found != nullptr, it != model.end()) << step << " " << k;
      if (found != nullptr) ASSERT_EQ(*found, it->second);
    }
  }
}

// Insertions and erasures at random ranks against a vector: growing from a
// built sequence past two levels of inner nodes (insertions crowding the
// front, the back or anywhere), shrinking to nothing (inner nodes emptied,
// the root giving way to its one child) and growing again; after every step
// the slot at a rank and the rank of a slot are the vector's, and every so
// often the whole sequence is. Then a tree built of some slots only.
TEST(OrderTree, RandomEditsAgreeWithAVector) {
  // build(100) lays out slots 0 to 99 in rank order. New slots come from next_slot, and erased
  // slots may be reused from free_slots, so a slot number can come back at a new rank.
  std::mt19937 draw(17);
  OrderTree tree;
  std::vector<uint32_t> model;
  tree.build(100);
  for (uint32_t k = 0; k < 100; ++k) model.push_back(k);
  uint32_t next_slot = 100;
  std::vector<uint32_t> free_slots;  // slots taken out, used again
  // After every step, the sizes must match and four random ranks are checked both ways, by at and
  // by rankOf. The whole sequence is compared when step is a multiple of 997, step 0 included.
  auto check = [&](int phase, int step) {
    ASSERT_EQ(tree.size(), model.size()) << phase << " " << step;
    for (int probe = 0; probe < 4 && !model.empty(); ++probe) {
      const std::size_t rank = draw() % model.size();
      ASSERT_EQ(tree.at(rank), model[rank]) << phase << " " << step << " rank " << rank;
      ASSERT_EQ(tree.rankOf(model[rank]), rank) << phase << " " << step << " slot " << model[rank];
    }
    if (step % 997 == 0) {
      std::vector<uint32_t> all;
      tree.forEach([&](uint32_t slot) { all.push_back(slot); });
      ASSERT_EQ(all, model) << phase << " " << step;
    }
  };
  // Each phase: how likely an insertion is, and where it goes.
  const std::vector<std::pair<double, std::function<std::size_t()>>> phases = {
      {0.9, [&] { return std::size_t{0}; }},
      {0.8, [&] { return draw() % (model.size() + 1); }},
      {0.8, [&] { return model.size(); }},
      {0.0, [&] { return std::size_t{0}; }},  // down to nothing
      {0.7, [&] { return model.size() / 2; }},
      {0.3, [&] { return draw() % (model.size() + 1); }},
  };
  for (int phase = 0; phase < static_cast<int>(phases.size()); ++phase) {
    const auto& [insert_share, where] = phases[static_cast<std::size_t>(phase)];
    // In the shrinking phase, with an insert share of 0, the loop ends once the model is empty.
    // Every other phase runs 12000 steps.
    for (int step = 0; step < 12000 && !(insert_share == 0.0 && model.empty()); ++step) {
      // An empty model forces an insertion, since an erasure needs an element to pick.
      if (model.empty() || std::uniform_real_distribution<double>(0, 1)(draw) < insert_share) {
        uint32_t slot = next_slot;
        if (!free_slots.empty() && draw() % 2 == 0) {
          slot = free_slots.back();
          free_slots.pop_back();
        } else {
          ++next_slot;
        }
        const std::size_t rank = where();
        tree.insert(rank, slot);
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(rank), slot);
      } else {
        const std::size_t rank = draw() % model.size();
        tree.erase(model[rank]);
        free_slots.push_back(model[rank]);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(rank));
      }
      check(phase, step);
    }
    if (phase == 2) {
      ASSERT_GT(model.size(), 10000u) << "grown past two levels of inner nodes";
    }
  }
  // clear leaves the tree unbuilt. build(0) makes a built, empty tree that accepts insertions.
  tree.clear();
  EXPECT_FALSE(tree.built());
  tree.build(0);
  tree.insert(0, 7);
  // Inserting 3 at rank 0 pushes 7 to rank 1.
  tree.insert(0, 3);
  EXPECT_EQ(tree.at(0), 3u);
  EXPECT_EQ(tree.rankOf(7), 1u);
  // Built of the slots below an end that a predicate holds (the odd ones:
  // leaves and two levels of inner nodes), then edited at both ends.
  tree.build(20001, [](std::size_t slot) { return slot % 2 == 1; });
  // The odd slots below 20001 are 1, 3, ..., 19999, which is 10000 slots, with rank r holding slot
  // 2r + 1.
  ASSERT_EQ(tree.size(), 10000u);
  for (std::size_t rank = 0; rank < 10000; rank += 7) {
    ASSERT_EQ(tree.at(rank), 2 * rank + 1) << rank;
    ASSERT_EQ(tree.rankOf(static_cast<uint32_t>(2 * rank + 1)), rank) << rank;
  }
  // Erasing slot 1 removes rank 0. Inserting 20002 at the front and slot 0 at the back gives size
  // 10001: slot 3 sits at rank 1, slot 0 at rank 10000, and slot 19999 ends at rank 9999 (down
  // one, then up one).
  tree.erase(1);
  tree.insert(0, 20002);
  tree.insert(tree.size(), 0);
  EXPECT_EQ(tree.at(0), 20002u);
  EXPECT_EQ(tree.at(1), 3u);
  EXPECT_EQ(tree.rankOf(0), 10000u);
  EXPECT_EQ(tree.rankOf(19999), 9999u);
}

// The key of the hash of texts and the seed ids are mixed with are the
// process's secret, drawn anew by every process: names or ids chosen to share
// a place in the tables of one process (a file written against a key known in
// advance) are spread over them in the next. Two other runs of this program
// hash one name, and mix one id, otherwise than this one and than each other.
TEST(HashSecret, EachProcessDrawsItsOwn) {
  // When this variable is set, the test only prints its three values and returns. The parent run
  // starts two such children and compares their output with its own.
  constexpr const char* kShow = "ORVANE_TEST_SHOW_HASHES";
  // The three values are the text hash of a fixed name, the id 42 mixed with IdTableSeed, and
  // IdHash of 42.
  const auto hashes = [] {
    return std::vector<uint64_t>{HashText("conv1.weight"), MixId(42, IdTableSeed()),
                                 static_cast<uint64_t>(IdHash()(42))};
  };
  if (std::getenv(kShow) != nullptr) {  // a run of this test by the one below
    const std::vector<uint64_t> mine = hashes();
    std::printf("hashes: %llu %llu %llu ;\n", static_cast<unsigned long long>(mine[0]),
                static_cast<unsigned long long>(mine[1]), static_cast<unsigned long long>(mine[2]));
    return;
  }
  // The hashes another run of this test shows.
  const auto another = [&] {
    // The child sends its stdout into the pipe, sets the variable, and runs this same binary
    // through /proc/self/exe filtered to this test. _exit(127) ends the child if exec returns.
    int out[2];
    // If the pipe fails, an empty vector comes back, which the size checks below then fail on.
    if (::pipe(out) != 0) return std::vector<uint64_t>();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::setenv(kShow, "1", 1);
      ::execl("/proc/self/exe", "test", "--gtest_filter=HashSecret.EachProcessDrawsItsOwn",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // These stay zero, and a failure is recorded, when the child printed no "hashes:" line with
    // three numbers.
    std::vector<uint64_t> shown(3, 0);
    const std::size_t at = text.find("hashes: ");
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at, "hashes: %llu %llu %llu ;",
                    reinterpret_cast<unsigned long long*>(&shown[0]),
                    reinterpret_cast<unsigned long long*>(&shown[1]),
                    reinterpret_cast<unsigned long long*>(&shown[2])) != 3) {
      ADD_FAILURE() << "the other run showed no hashes: " << text;
    }
    return shown;
  };
  // Each call to another starts a new process, so three processes are compared in all.
  const std::vector<uint64_t> mine = hashes(), first = another(), second = another();
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  // For each of the three values, every pair among the three processes must differ.
  for (std::size_t k = 0; k < mine.size(); ++k) {
    SCOPED_TRACE(k == 0 ? "the hash of a text" : k == 1 ? "an id mixed with the seed" : "IdHash");
    EXPECT_NE(first[k], mine[k]);
    EXPECT_NE(second[k], mine[k]);
    EXPECT_NE(first[k], second[k]);
  }
}

// ---------------------------------------------------------------- Optional

TEST(Optional, ValueOfAnEmptyOptionalFails) {
  // value() on an empty Optional raises a check with error code 1. value_or hands back the
  // fallback's own node.
  Optional<TestItem> empty;
  EXPECT_FALSE(empty.has_value());
  EXPECT_EQ(messageOf([&] { (void)empty.value(); }), "Check failed: (data_ != nullptr) is false\n");
  try {
    (void)empty.value();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), 1);
  }
  TestItem fallback = makeItem(3);
  EXPECT_TRUE(empty.value_or(fallback).same_as(fallback));
}

TEST(Optional, ValueIsACountedCopy) {
  TestItem item = makeItem(4);
  // The Optional holds a counted reference of its own, which raises the count to 2.
  Optional<TestItem> opt(item);
  EXPECT_EQ(item.use_count(), 2);
  {
    // value() returns another counted handle. It is released at the end of this scope, bringing
    // the count back to 2.
    TestItem got = opt.value();
    EXPECT_EQ(item.use_count(), 3);
    EXPECT_EQ(got->value, 4);
  }
  EXPECT_EQ(item.use_count(), 2);
}

// Two empty Optionals are equal however they were built, by default or from nullptr. Held values
// compare by node identity, so a and b with equal fields are unequal.
TEST(Optional, Equality) {
  TestItem a = makeItem(1), b = makeItem(1);
  struct Case {
    const char* name;
    Optional<TestItem> lhs, rhs;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"both empty", Optional<TestItem>(), Optional<TestItem>(nullptr), true},
      {"empty and value", Optional<TestItem>(), Optional<TestItem>(a), false},
      {"value and empty", Optional<TestItem>(a), Optional<TestItem>(), false},
      {"same node", Optional<TestItem>(a), Optional<TestItem>(TestItem(a)), true},
      {"different nodes", Optional<TestItem>(a), Optional<TestItem>(b), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lhs == c.rhs, c.equal);
    EXPECT_EQ(c.lhs != c.rhs, !c.equal);
  }
}

// ---------------------------------------------------------------- Any

TEST(Any, CastMismatchReportsBothTypes) {
  // A failed cast names the held type and the requested reference type. An Any holding nothing
  // reports its type as void.
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"int as long", [] { Any(int32_t{5}).cast<int64_t&>(); },
       "cast type mismatch, source type is int, but target type is longint&"},
      {"long as bool", [] { Any(int64_t{5}).cast<bool&>(); },
       "cast type mismatch, source type is longint, but target type is bool&"},
      {"bool as string", [] { Any(true).cast<std::string&>(); },
       "cast type mismatch, source type is bool, but target type is "
       "std::__cxx11::basic_string<char>&"},
      {"array as long", [] { Any(Array<int64_t>{1}).cast<int64_t&>(); },
       "cast type mismatch, source type is orvane::zemi::Array<longint>, but target type is "
       "longint&"},
      {"nothing held", [] { Any().cast<float&>(); },
       "cast type mismatch, source type is void, but target type is float&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf(c.body), c.text);
  }
}

// The source type is read from the payload at cast time. Replacing the payload directly changes
// the type the message names.
TEST(Any, SourceTypeFollowsAPayloadWrittenInPlace) {
  Any value(int32_t{1});
  value.getAnyNode()->payload = std::string("text");
  EXPECT_EQ(messageOf([&] { value.cast<int64_t&>(); }),
            "cast type mismatch, source type is "
            "std::__cxx11::basic_string<char,std::char_traits<char>,std::allocator<char>>, but "
            "target type is longint&");
}

TEST(Any, CastOfTheStoredType) {
  Any number(int64_t{42});
  EXPECT_EQ(number.cast<int64_t&>(), 42);
  // cast<int64_t&> refers into the payload, so assigning through it changes the stored value.
  number.cast<int64_t&>() = 43;  // the reference form reaches the payload
  EXPECT_EQ(number.cast<int64_t>(), 43);

  Array<int64_t> shape{2, 3};
  Any held(shape);
  // The Any holds one counted reference to the array. Casting it out into out adds one more, and
  // resetting both returns the count to 1.
  const int32_t held_count = shape.use_count();
  EXPECT_GT(held_count, 1) << "the Any holds a counted copy";
  Array<int64_t> out = held.cast<Array<int64_t>&>();
  EXPECT_TRUE(out.same_as(shape));
  EXPECT_EQ(shape.use_count(), held_count + 1);
  held.reset();
  out.reset();
  EXPECT_EQ(shape.use_count(), 1);
  EXPECT_EQ(Any(std::string("s")).cast<std::string&>(), "s");
}

// tryAnyCast returns an empty result, without raising, on a type mismatch, an empty Any or a null
// node. It does not convert int to int64_t or double to float.
TEST(Any, TryAnyCastNeverRaises) {
  const Any as_int(int32_t{5});
  EXPECT_EQ(tryAnyCast<int>(as_int.getAnyNode()), 5);
  EXPECT_FALSE(tryAnyCast<int64_t>(as_int.getAnyNode()).has_value());
  EXPECT_FALSE(tryAnyCast<float>(Any(2.5).getAnyNode()).has_value());
  EXPECT_EQ(tryAnyCast<float>(Any(2.5f).getAnyNode()), 2.5f);
  EXPECT_EQ(tryAnyCast<bool>(Any(true).getAnyNode()), true);
  EXPECT_EQ(tryAnyCast<std::string>(Any(std::string("abc")).getAnyNode()), "abc");
  EXPECT_FALSE(tryAnyCast<int>(Any().getAnyNode()).has_value());
  EXPECT_FALSE(tryAnyCast<int>(nullptr).has_value());
  EXPECT_FALSE(Any().has_value());
  EXPECT_TRUE(as_int.has_value());
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
