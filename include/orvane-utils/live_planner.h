// The memory planner shared by the FR760 backend and the code generator:
// places values with known live ranges in one address space so that two
// values alive at the same time never share a byte, and picks values for a
// small on-chip memory by the on-chip schemes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvane {
namespace planner {

inline uint64_t AlignUp(uint64_t n, uint64_t a) { return (n + a - 1) / a * a; }

// One value (or alias group) to place: its live range [start, end] in
// positions 0 .. positions-1, its bytes, the alignment of its start (0: the
// placer's) and, for on-chip choices, its score.
struct Item {
  int64_t start = 0;
  int64_t end = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t score = 0;
  uint64_t align = 0;
};

// Places items at the lowest offset (a multiple of their alignment) where they
// share no byte with a placed item whose live range overlaps theirs. Placed
// items are listed at every position of their range, so a query looks only at
// the items live while the new one is.
class LivePlacer {
 public:
  LivePlacer(std::vector<Item>* items, int64_t positions, uint64_t capacity, uint64_t align);

  // The offset item `i` would get, or nullopt when it does not fit.
  std::optional<uint64_t> find(size_t i);
  void insertAt(size_t i, uint64_t offset);
  bool place(size_t i);
  void remove(size_t i);

  // Items placed and live at `p`.
  const std::vector<size_t>& liveAt(int64_t p) const { return live_at_[p]; }
  // The end of the highest item ever placed.
  uint64_t high() const { return high_; }

 private:
  uint64_t alignOf(const Item& item) const { return item.align ? item.align : align_; }

  std::vector<Item>* items_;
  std::vector<std::vector<size_t>> live_at_;
  std::vector<uint64_t> stamp_;
  std::vector<std::pair<uint64_t, uint64_t>> busy_;
  uint64_t round_ = 0;
  uint64_t capacity_;
  uint64_t align_;
  uint64_t high_ = 0;
};

// How values share an address space.
enum class Layout {
  kInOrder,    // one after another in list order, each at a multiple of `align`
  kReclaim,    // no sharing; each at the lowest free place of its own alignment,
               // so small values fill the room alignment leaves behind others
  kReuse,      // the lowest place free while the value lives, its own alignment
};

// Sets every item's offset by `layout`; returns the end of the highest item
// (the bytes the space needs). Items of size 0 get offset 0 and take no room.
// kReclaim and kReuse place the largest items first (ties: the earlier start,
// then list order), each at the lowest offset that is free for it.
uint64_t PlaceAll(std::vector<Item>& items, int64_t positions, uint64_t align, Layout layout);

// On-chip schemes (the FR760 backend's numbering):
//   1 global scoring: by score, highest first, each where it fits;
//   2 per position, a 0/1 knapsack over the values made there and the room
//     free there;
//   3 in order; a value that does not fit evicts live values of lower score
//     (lowest first) when what they score together is less than it does.
struct OcmChoice {
  int scheme = 0;
  std::vector<bool> in;     // per candidate: placed on chip
  std::vector<Item> items;  // the candidates with their on-chip offsets
  uint64_t score = 0;       // the sum of the scores placed
  uint64_t high = 0;        // the end of the highest placed
};

// Tries each scheme of `schemes` on `candidates` (sorted by start) and keeps
// the first of the highest score. Candidates' size and score must be set.
OcmChoice ChooseOcm(const std::vector<Item>& candidates, int64_t positions, uint64_t capacity,
                    uint64_t align, const std::vector<int>& schemes);

}  // namespace planner
}  // namespace orvane
