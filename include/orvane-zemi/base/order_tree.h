// OrderTree: a sequence of slot numbers (small integers naming the places of
// a store, each in the sequence at most once) that finds the slot at a rank
// and the rank of a slot in O(log n), and takes a slot in or out anywhere in
// O(B + log n). A counted B+-tree: leaves of up to kLeaf slots in order,
// inner nodes holding how many slots their children up to each one hold, and
// for every slot the leaf that holds it, so that a rank is counted upwards
// from there, one count a level. A node is searched by comparing all its
// entries, without a branch on each (which the compiler makes a few wide
// compares), not by stopping at the one sought.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {
namespace zemi {

class OrderTree {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Whether the tree stands for a sequence (build() was called since clear()).
  bool built() const { return built_; }
  // The sequence of the slots below `end` for which holds(slot), ascending
  // (leaves filled to three quarters, so that the first insertions split
  // none).
  template <typename Holds>
  void build(std::size_t end, Holds&& holds) {
    startBuild(end);
    for (std::size_t slot = 0; slot < end; ++slot) {
      if (holds(slot)) buildWith(static_cast<uint32_t>(slot));
    }
    endBuild();
  }
  // The sequence 0, 1, ..., count - 1.
  void build(std::size_t count) {
    build(count, [](std::size_t) { return true; });
  }
  // Drops the sequence and lets go of its memory.
  void clear();
  std::size_t size() const { return size_; }

  // Puts `slot`, which the sequence does not hold, at `rank` (at most size()).
  void insert(std::size_t rank, uint32_t slot);
  // Takes `slot`, which the sequence holds, out.
  void erase(uint32_t slot);
  // The rank of `slot`, which the sequence holds.
  std::size_t rankOf(uint32_t slot) const;
  // The slot at `rank` (below size()).
  uint32_t at(std::size_t rank) const;
  // Calls f(slot) for every slot, in order.
  template <typename F>
  void forEach(F&& f) const {
    if (built_) visit(root_, height_, f);
  }

 private:
  static constexpr uint32_t kLeaf = 64;
  static constexpr uint32_t kFan = 64;
  struct Leaf {
    uint32_t parent;
    uint32_t count;
    uint32_t slots[kLeaf];
  };
  struct Inner {
    uint32_t parent;
    uint32_t count;
    bool over_leaves;  // the children are leaves (else inner nodes)
    uint32_t child[kFan];
    uint32_t end[kFan];  // how many slots the children up to each one hold
  };

  template <typename F>
  void visit(uint32_t node, uint32_t level, F& f) const {
    if (level == 0) {
      const Leaf& leaf = leaves_[node];
      for (uint32_t k = 0; k < leaf.count; ++k) f(leaf.slots[k]);
      return;
    }
    const Inner& inner = inners_[node];
    for (uint32_t k = 0; k < inner.count; ++k) visit(inner.child[k], level - 1, f);
  }

  // build(): the leaves, filled slot by slot, then the inner nodes over them.
  void startBuild(std::size_t end);
  void buildWith(uint32_t slot);
  void endBuild();
  uint32_t newLeaf();
  uint32_t newInner(bool over_leaves);
  void setParent(uint32_t node, bool is_leaf, uint32_t parent);
  uint32_t parentOf(uint32_t node, bool is_leaf) const;
  static uint32_t indexOf(const Inner& inner, uint32_t child);
  // Puts `right` into the parent of `left` just after it, the two holding
  // left_size and right_size slots; splits the parent when it fills up.
  void addSibling(uint32_t left, uint32_t right, bool is_leaf, uint32_t left_size, uint32_t right_size);
  void splitLeaf(uint32_t leaf);
  void splitInner(uint32_t inner);
  // Takes the empty `node` (not the root) out of its parent, and the parent
  // too when that leaves it empty; a root left with one child gives way to
  // it, so an inner root always has two or more.
  void dropEmpty(uint32_t node, bool is_leaf);

  std::vector<Leaf> leaves_;
  std::vector<Inner> inners_;
  std::vector<uint32_t> free_leaves_;
  std::vector<uint32_t> free_inners_;
  std::vector<uint32_t> leaf_of_;  // by slot: the leaf holding it, kNone when none does
  uint32_t root_ = kNone;
  uint32_t height_ = 0;  // 0: the root is a leaf
  std::size_t size_ = 0;
  bool built_ = false;
};

}  // namespace zemi
}  // namespace orvane
