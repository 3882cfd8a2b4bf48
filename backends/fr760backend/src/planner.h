// The memory planner's pieces, kept apart from the backend node so they can
// be read (and tested) on their own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvane {
namespace qorm {
namespace fr760 {
namespace planner {

inline uint64_t AlignUp(uint64_t n, uint64_t a) { return (n + a - 1) / a * a; }

// One value (or alias group) to place: its live range [start, end] in
// operation positions and its bytes.
struct Item {
  int64_t start = 0;
  int64_t end = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t score = 0;
};

// Places items at the lowest offset (a multiple of `align`) where they share
// no byte with a placed item whose live range overlaps theirs. Placed items
// are listed at every position of their range, so a query looks only at the
// items live while the new one is.
class LivePlacer {
 public:
  LivePlacer(std::vector<Item>* items, int64_t positions, uint64_t capacity, uint64_t align)
      : items_(items), live_at_(positions), stamp_(items->size(), 0), capacity_(capacity),
        align_(align) {}

  // The offset item `i` would get, or nullopt when it does not fit.
  std::optional<uint64_t> find(size_t i) {
    const Item& item = (*items_)[i];
    ++round_;
    busy_.clear();
    for (int64_t p = item.start; p <= item.end; ++p) {
      for (size_t j : live_at_[p]) {
        if (stamp_[j] == round_) continue;
        stamp_[j] = round_;
        const Item& other = (*items_)[j];
        if (other.size > 0) busy_.push_back({other.offset, other.offset + other.size});
      }
    }
    std::sort(busy_.begin(), busy_.end());
    uint64_t cur = 0;
    for (const auto& range : busy_) {
      if (cur + item.size <= range.first || item.size == 0) break;
      cur = std::max(cur, AlignUp(range.second, align_));
    }
    if (item.size > capacity_ || cur > capacity_ - item.size) return std::nullopt;
    return cur;
  }

  void insertAt(size_t i, uint64_t offset) {
    Item& item = (*items_)[i];
    item.offset = offset;
    for (int64_t p = item.start; p <= item.end; ++p) live_at_[p].push_back(i);
    high_ = std::max(high_, offset + item.size);
  }

  bool place(size_t i) {
    auto offset = find(i);
    if (!offset) return false;
    insertAt(i, *offset);
    return true;
  }

  void remove(size_t i) {
    const Item& item = (*items_)[i];
    for (int64_t p = item.start; p <= item.end; ++p) {
      auto& list = live_at_[p];
      list.erase(std::find(list.begin(), list.end(), i));
    }
  }

  // Items placed and live at `p`.
  const std::vector<size_t>& liveAt(int64_t p) const { return live_at_[p]; }
  // The end of the highest item ever placed.
  uint64_t high() const { return high_; }

 private:
  std::vector<Item>* items_;
  std::vector<std::vector<size_t>> live_at_;
  std::vector<uint64_t> stamp_;
  std::vector<std::pair<uint64_t, uint64_t>> busy_;
  uint64_t round_ = 0;
  uint64_t capacity_;
  uint64_t align_;
  uint64_t high_ = 0;
};

}  // namespace planner
}  // namespace fr760
}  // namespace qorm
}  // namespace orvane
