// The counted B+-tree of slot numbers behind a network's operation order.
#include "orvane-zemi/base/order_tree.h"

#include <algorithm>

namespace orvane {
namespace zemi {

void OrderTree::clear() {
  leaves_ = {};
  inners_ = {};
  free_leaves_ = {};
  free_inners_ = {};
  leaf_of_ = {};
  root_ = kNone;
  height_ = 0;
  size_ = 0;
  built_ = false;
}

namespace {

// A node of `pool`: one let go of before, or a new one.
template <typename Node>
uint32_t takeNode(std::vector<Node>& pool, std::vector<uint32_t>& free) {
  if (free.empty()) {
    pool.emplace_back();
    return static_cast<uint32_t>(pool.size() - 1);
  }
  const uint32_t id = free.back();
  free.pop_back();
  return id;
}

}  // namespace

uint32_t OrderTree::newLeaf() {
  const uint32_t id = takeNode(leaves_, free_leaves_);
  leaves_[id].parent = kNone;
  leaves_[id].count = 0;
  return id;
}

uint32_t OrderTree::newInner(bool over_leaves) {
  const uint32_t id = takeNode(inners_, free_inners_);
  inners_[id].parent = kNone;
  inners_[id].count = 0;
  inners_[id].over_leaves = over_leaves;
  return id;
}

void OrderTree::setParent(uint32_t node, bool is_leaf, uint32_t parent) {
  if (is_leaf) {
    leaves_[node].parent = parent;
  } else {
    inners_[node].parent = parent;
  }
}

uint32_t OrderTree::parentOf(uint32_t node, bool is_leaf) const {
  return is_leaf ? leaves_[node].parent : inners_[node].parent;
}

namespace {

// The place of `x` among the first `n` entries of `a`, which hold it once.
// Every entry is compared, without a branch on each: the compiler makes the
// loops here a few wide operations, where stopping at the match costs a
// branch an entry and a mispredicted one at the end.
uint32_t placeOf(const uint32_t* a, uint32_t n, uint32_t x) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) k += a[i] == x ? i : 0;
  return k;
}

// How many of the first `n` entries of `a` are below `x` (or at most `x`).
uint32_t countBelow(const uint32_t* a, uint32_t n, uint32_t x) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) k += a[i] < x ? 1 : 0;
  return k;
}

uint32_t countAtMost(const uint32_t* a, uint32_t n, uint32_t x) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) k += a[i] <= x ? 1 : 0;
  return k;
}

// Adds `d` to the entries of `a` from `from` to `n`.
void addFrom(uint32_t* a, uint32_t from, uint32_t n, uint32_t d) {
  for (uint32_t i = from; i < n; ++i) a[i] += d;
}

}  // namespace

uint32_t OrderTree::indexOf(const Inner& inner, uint32_t child) {
  return placeOf(inner.child, inner.count, child);
}

void OrderTree::startBuild(std::size_t end) {
  clear();
  built_ = true;
  leaf_of_.assign(end, kNone);
  leaves_.reserve(end / (kLeaf * 3 / 4) + 1);  // made once: no copies as they come
  root_ = newLeaf();
}

void OrderTree::buildWith(uint32_t slot) {
  // The leaves are made in order: the last one made takes the slot.
  uint32_t id = static_cast<uint32_t>(leaves_.size() - 1);
  if (leaves_[id].count == kLeaf * 3 / 4) id = newLeaf();
  Leaf& leaf = leaves_[id];
  leaf.slots[leaf.count++] = slot;
  leaf_of_[slot] = id;
  ++size_;
}

void OrderTree::endBuild() {
  std::vector<uint32_t> nodes, sizes;
  for (uint32_t id = 0; id < leaves_.size(); ++id) {
    nodes.push_back(id);
    sizes.push_back(leaves_[id].count);
  }
  bool over_leaves = true;
  while (nodes.size() > 1) {
    std::vector<uint32_t> up, up_sizes;
    for (std::size_t i = 0; i < nodes.size(); i += kFan * 3 / 4) {
      const uint32_t id = newInner(over_leaves);
      Inner& inner = inners_[id];
      uint32_t total = 0;
      for (std::size_t j = i; j < std::min<std::size_t>(i + kFan * 3 / 4, nodes.size()); ++j) {
        total += sizes[j];
        inner.child[inner.count] = nodes[j];
        inner.end[inner.count] = total;
        ++inner.count;
        setParent(nodes[j], over_leaves, id);
      }
      up.push_back(id);
      up_sizes.push_back(total);
    }
    nodes.swap(up);
    sizes.swap(up_sizes);
    over_leaves = false;
    ++height_;
  }
  root_ = nodes.front();
}

void OrderTree::insert(std::size_t rank, uint32_t slot) {
  if (slot >= leaf_of_.size()) leaf_of_.resize(static_cast<std::size_t>(slot) + 1, kNone);
  auto r = static_cast<uint32_t>(rank);
  uint32_t node = root_;
  for (uint32_t level = height_; level > 0; --level) {
    Inner& inner = inners_[node];
    // The first child whose slots reach the rank: at the border of two
    // children, the end of the first.
    const uint32_t k = countBelow(inner.end, inner.count - 1, r);
    if (k > 0) r -= inner.end[k - 1];
    addFrom(inner.end, k, inner.count, 1);
    node = inner.child[k];
  }
  Leaf& leaf = leaves_[node];
  std::copy_backward(leaf.slots + r, leaf.slots + leaf.count, leaf.slots + leaf.count + 1);
  leaf.slots[r] = slot;
  ++leaf.count;
  leaf_of_[slot] = node;
  ++size_;
  if (leaf.count == kLeaf) splitLeaf(node);
}

void OrderTree::splitLeaf(uint32_t id) {
  const uint32_t right = newLeaf();
  Leaf& l = leaves_[id];
  Leaf& r = leaves_[right];
  const uint32_t keep = l.count / 2;
  r.count = l.count - keep;
  for (uint32_t k = 0; k < r.count; ++k) {
    r.slots[k] = l.slots[keep + k];
    leaf_of_[r.slots[k]] = right;
  }
  l.count = keep;
  addSibling(id, right, true, keep, r.count);
}

void OrderTree::splitInner(uint32_t id) {
  const uint32_t right = newInner(inners_[id].over_leaves);
  Inner& l = inners_[id];
  Inner& r = inners_[right];
  const uint32_t keep = l.count / 2;
  const uint32_t left_size = l.end[keep - 1];
  r.count = l.count - keep;
  for (uint32_t k = 0; k < r.count; ++k) {
    r.child[k] = l.child[keep + k];
    r.end[k] = l.end[keep + k] - left_size;
    setParent(r.child[k], l.over_leaves, right);
  }
  l.count = keep;
  addSibling(id, right, false, left_size, r.end[r.count - 1]);
}

void OrderTree::addSibling(uint32_t left, uint32_t right, bool is_leaf, uint32_t left_size,
                           uint32_t right_size) {
  const uint32_t parent = parentOf(left, is_leaf);
  if (parent == kNone) {  // a new root over the two
    const uint32_t top = newInner(is_leaf);
    Inner& inner = inners_[top];
    inner.count = 2;
    inner.child[0] = left;
    inner.child[1] = right;
    inner.end[0] = left_size;
    inner.end[1] = left_size + right_size;
    setParent(left, is_leaf, top);
    setParent(right, is_leaf, top);
    root_ = top;
    ++height_;
    return;
  }
  Inner& inner = inners_[parent];
  const uint32_t k = indexOf(inner, left);
  std::copy_backward(inner.child + k + 1, inner.child + inner.count, inner.child + inner.count + 1);
  std::copy_backward(inner.end + k, inner.end + inner.count, inner.end + inner.count + 1);
  // end[k + 1], the end of `right`, is where `left` ended before it split.
  inner.child[k + 1] = right;
  inner.end[k] = (k > 0 ? inner.end[k - 1] : 0) + left_size;
  ++inner.count;
  setParent(right, is_leaf, parent);
  if (inner.count == kFan) splitInner(parent);
}

void OrderTree::erase(uint32_t slot) {
  const uint32_t id = leaf_of_[slot];
  leaf_of_[slot] = kNone;
  Leaf& leaf = leaves_[id];
  const uint32_t at = placeOf(leaf.slots, leaf.count, slot);
  std::copy(leaf.slots + at + 1, leaf.slots + leaf.count, leaf.slots + at);
  --leaf.count;
  --size_;
  uint32_t child = id;
  for (uint32_t parent = leaf.parent; parent != kNone; parent = inners_[parent].parent) {
    Inner& inner = inners_[parent];
    addFrom(inner.end, indexOf(inner, child), inner.count, UINT32_MAX);  // one less
    child = parent;
  }
  if (leaf.count == 0 && id != root_) dropEmpty(id, true);
}

void OrderTree::dropEmpty(uint32_t node, bool is_leaf) {
  const uint32_t parent = parentOf(node, is_leaf);
  (is_leaf ? free_leaves_ : free_inners_).push_back(node);
  Inner& inner = inners_[parent];
  // An empty child ends where the one before it does: the others' ends stay.
  const uint32_t k = indexOf(inner, node);
  std::copy(inner.child + k + 1, inner.child + inner.count, inner.child + k);
  std::copy(inner.end + k + 1, inner.end + inner.count, inner.end + k);
  --inner.count;
  if (inner.count == 0) {  // never the root: it keeps two children or gives way to one
    dropEmpty(parent, false);
    return;
  }
  while (height_ > 0 && inners_[root_].count == 1) {
    const uint32_t old = root_;
    root_ = inners_[old].child[0];
    setParent(root_, inners_[old].over_leaves, kNone);
    free_inners_.push_back(old);
    --height_;
  }
}

std::size_t OrderTree::rankOf(uint32_t slot) const {
  const uint32_t id = leaf_of_[slot];
  const Leaf& leaf = leaves_[id];
  std::size_t rank = placeOf(leaf.slots, leaf.count, slot);
  uint32_t child = id;
  for (uint32_t parent = leaf.parent; parent != kNone; parent = inners_[parent].parent) {
    const Inner& inner = inners_[parent];
    const uint32_t k = indexOf(inner, child);
    if (k > 0) rank += inner.end[k - 1];
    child = parent;
  }
  return rank;
}

uint32_t OrderTree::at(std::size_t rank) const {
  auto r = static_cast<uint32_t>(rank);
  uint32_t node = root_;
  for (uint32_t level = height_; level > 0; --level) {
    const Inner& inner = inners_[node];
    // The first child whose slots pass the rank.
    const uint32_t k = countAtMost(inner.end, inner.count - 1, r);
    if (k > 0) r -= inner.end[k - 1];
    node = inner.child[k];
  }
  return leaves_[node].slots[r];
}

}  // namespace zemi
}  // namespace orvane
