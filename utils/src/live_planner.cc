/*
 * Assigns byte offsets to buffers that each live over an inclusive range of integer positions, so
 * that buffers live at a common position never overlap. LivePlacer keeps, for each position, the
 * indices of the items placed there, and fits an item into the lowest gap left by everything live
 * anywhere in its range. PlaceAll uses it with a practically unbounded capacity to pack every
 * item. ChooseOcm runs several selection schemes against a fixed capacity and keeps the one whose
 * chosen items score highest.
 */
#include "orvane-utils/live_planner.h"

#include <algorithm>
#include <numeric>

namespace orvane {
namespace planner {

// positions sizes the per-position lists, and a negative count is treated as zero; each item's
// start..end must index into them. stamp_ gets one slot per item, so items must not be appended
// after construction.
LivePlacer::LivePlacer(std::vector<Item>* items, int64_t positions, uint64_t capacity,
                       uint64_t align)
    : items_(items), live_at_(static_cast<size_t>(std::max<int64_t>(positions, 0))),
      stamp_(items->size(), 0), capacity_(capacity), align_(align) {}

// Collects the ranges held by items live in [start, end], then walks them in offset order, moving
// cur past each range the item cannot fit before. For example, with busy [0,16) and [32,48),
// aligned ends and an 8-byte item, cur goes from 0 to 16 and stops there, since 16+8 ≤ 32. Returns
// nullopt when the item would end past capacity.
std::optional<uint64_t> LivePlacer::find(size_t i) {
  const Item& item = (*items_)[i];
  const uint64_t align = alignOf(item);
  // Bumping round_ lets stamp_ mark the items already collected in this call without clearing it,
  // so an item live at several positions adds its range only once.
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
    // A zero-size item stops at once and gets offset 0.
    if (cur + item.size <= range.first || item.size == 0) break;
    cur = std::max(cur, AlignUp(range.second, align));
  }
  // Testing size first keeps capacity_ - item.size from wrapping below zero.
  if (item.size > capacity_ || cur > capacity_ - item.size) return std::nullopt;
  return cur;
}

void LivePlacer::insertAt(size_t i, uint64_t offset) {
  Item& item = (*items_)[i];
  item.offset = offset;
  for (int64_t p = item.start; p <= item.end; ++p) live_at_[p].push_back(i);
  high_ = std::max(high_, offset + item.size);
}

bool LivePlacer::place(size_t i) {
  auto offset = find(i);
  if (!offset) return false;
  insertAt(i, *offset);
  return true;
}

// Expects i to be inserted at every position of its range. Its offset is left as it was, so a
// caller can reinsert the item at the same place; high_ is not lowered.
void LivePlacer::remove(size_t i) {
  const Item& item = (*items_)[i];
  for (int64_t p = item.start; p <= item.end; ++p) {
    auto& list = live_at_[p];
    list.erase(std::find(list.begin(), list.end(), i));
  }
}

uint64_t PlaceAll(std::vector<Item>& items, int64_t positions, uint64_t align, Layout layout) {
  // In this layout each non-empty item starts at the aligned end of the previous one. Empty items
  // sit at 0 and do not move the cursor, whose final value is returned.
  if (layout == Layout::kInOrder) {
    uint64_t cursor = 0;
    for (Item& item : items) {
      item.offset = item.size == 0 ? 0 : AlignUp(cursor, align);
      if (item.size > 0) cursor = item.offset + item.size;
    }
    return cursor;
  }
  // Works on a copy because kReclaim rewrites start and end; only the offsets are copied back.
  std::vector<Item> placed = items;
  if (layout == Layout::kReclaim) {
    // Every value lives through the whole run: nothing is shared, only gaps
    // are filled.
    for (Item& item : placed) {
      item.start = 0;
      item.end = 0;
    }
    positions = 1;
  }
  // Largest first (then by start, then in list order): the small values fill
  // the room the large ones leave, which keeps the peak near the bound.
  std::vector<size_t> order(placed.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return placed[a].size != placed[b].size ? placed[a].size > placed[b].size
                                            : placed[a].start < placed[b].start;
  });
  // With a capacity of UINT64_MAX / 2, the capacity check does not reject realistic sizes, so the
  // result of place is not checked.
  LivePlacer placer(&placed, positions, UINT64_MAX / 2, align);
  for (size_t i : order) {
    if (placed[i].size == 0) {
      placed[i].offset = 0;
    } else {
      placer.place(i);
    }
  }
  for (size_t i = 0; i < items.size(); ++i) items[i].offset = placed[i].offset;
  return placer.high();
}

namespace {

// Picks the items that go into memory of the given capacity under one scheme, writing offsets into
// items and returning a chosen flag per item; an unknown scheme chooses nothing.
std::vector<bool> OcmScheme(int scheme, std::vector<Item>& items, int64_t positions,
                            uint64_t capacity, uint64_t align) {
  const size_t m = items.size();
  LivePlacer placer(&items, positions, capacity, align);
  std::vector<bool> in(m, false);
  // take records whether item j ended up placed; empty items are never taken.
  auto take = [&](size_t j) { return in[j] = items[j].size > 0 && placer.place(j); };
  if (scheme == 1) {
    std::vector<size_t> order(m);
    std::iota(order.begin(), order.end(), 0);
    // Scheme 1 is greedy: highest score first, with ties kept in list order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return items[a].score > items[b].score; });
    for (size_t j : order) take(j);
  } else if (scheme == 2) {
    // Scheme 2 groups only adjacent items with equal start. Each group is solved as a knapsack
    // over the align-sized units still free at that start position, ignoring later positions, so a
    // picked item can still fail in take.
    size_t j = 0;
    while (j < m) {
      const int64_t p = items[j].start;
      std::vector<size_t> group;
      for (; j < m && items[j].start == p; ++j) {
        if (items[j].size > 0 && items[j].size <= capacity) group.push_back(j);
      }
      uint64_t used = 0;
      for (size_t live : placer.liveAt(p)) used += AlignUp(items[live].size, align);
      const uint64_t free_units = (capacity - std::min(used, capacity)) / align;
      uint64_t total = 0;
      for (size_t g : group) total += AlignUp(items[g].size, align) / align;
      std::vector<size_t> pick;
      if (total <= free_units) {
        pick = group;
      } else {
        const size_t cap = static_cast<size_t>(free_units);
        std::vector<std::vector<uint64_t>> best(group.size() + 1, std::vector<uint64_t>(cap + 1, 0));
        for (size_t g = 0; g < group.size(); ++g) {
          const size_t w = AlignUp(items[group[g]].size, align) / align;
          for (size_t c = 0; c <= cap; ++c) {
            best[g + 1][c] = best[g][c];
            if (w <= c) best[g + 1][c] = std::max(best[g + 1][c], best[g][c - w] + items[group[g]].score);
          }
        }
        size_t c = cap;
        // A row that differs from the one above means item g was used. With 3 free units and
        // weights 2, 2, 1 scoring 5, 4, 3, the walk picks the third item and then the first, for a
        // score of 8.
        for (size_t g = group.size(); g-- > 0;) {
          if (best[g + 1][c] != best[g][c]) {
            pick.push_back(group[g]);
            c -= AlignUp(items[group[g]].size, align) / align;
          }
        }
      }
      for (size_t g : pick) take(g);
    }
  } else if (scheme == 3) {
    // Scheme 3 goes in list order. An item that does not fit evicts lower-scored items live in its
    // range, cheapest first, while their total score stays below its own, and tries a fit after
    // each eviction. On failure the evicted items return to their old offsets.
    for (size_t j = 0; j < m; ++j) {
      if (items[j].size == 0 || items[j].size > capacity || take(j)) continue;
      std::vector<size_t> rivals;
      for (int64_t p = items[j].start; p <= items[j].end; ++p) {
        for (size_t r : placer.liveAt(p)) {
          if (items[r].score < items[j].score) rivals.push_back(r);
        }
      }
      std::sort(rivals.begin(), rivals.end());
      rivals.erase(std::unique(rivals.begin(), rivals.end()), rivals.end());
      std::stable_sort(rivals.begin(), rivals.end(),
                       [&](size_t a, size_t b) { return items[a].score < items[b].score; });
      std::vector<size_t> evicted;
      uint64_t lost = 0;
      std::optional<uint64_t> offset;
      for (size_t r : rivals) {
        if (lost + items[r].score >= items[j].score) break;
        placer.remove(r);
        evicted.push_back(r);
        lost += items[r].score;
        if ((offset = placer.find(j))) break;
      }
      if (offset) {
        placer.insertAt(j, *offset);
        in[j] = true;
        for (size_t r : evicted) in[r] = false;
      } else {
        for (size_t r : evicted) placer.insertAt(r, items[r].offset);
      }
    }
  }
  return in;
}

}  // namespace

// Runs each scheme on a fresh copy of the candidates with offsets cleared and keeps the highest
// total score, with ties going to the earlier scheme; high is the largest end offset among the
// chosen items. With no schemes, nothing is chosen and items are the candidates unchanged.
OcmChoice ChooseOcm(const std::vector<Item>& candidates, int64_t positions, uint64_t capacity,
                    uint64_t align, const std::vector<int>& schemes) {
  OcmChoice best;
  bool first = true;
  for (int scheme : schemes) {
    OcmChoice choice;
    choice.scheme = scheme;
    choice.items = candidates;
    for (Item& item : choice.items) item.offset = 0;
    choice.in = OcmScheme(scheme, choice.items, positions, capacity, align);
    for (size_t k = 0; k < choice.items.size(); ++k) {
      if (!choice.in[k]) continue;
      choice.score += choice.items[k].score;
      choice.high = std::max(choice.high, choice.items[k].offset + choice.items[k].size);
    }
    if (first || choice.score > best.score) {
      first = false;
      best = std::move(choice);
    }
  }
  if (first) best.in.assign(candidates.size(), false), best.items = candidates;
  return best;
}

}  // namespace planner
}  // namespace orvane
