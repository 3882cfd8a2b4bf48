// The one duplicate policy of every registry the libraries fill by key
// (operators, kernels, backends, device openers, passes, structural-equality
// overrides; the classes network files may name keep a table of their own
// under the same policy): the first registration of a key stays.
//
// - A registration made while a library loads (a static initialiser, where
//   nothing may throw) goes through addAtLoad: a later one for a taken key is
//   refused and noted, and the registry lists its notes where it reports its
//   problems (problems(), problemsNote()).
// - A registration made at run time goes through add: a taken key is an Error
//   naming the key.
// - Only an explicit replacement (replace) puts a new entry over a taken key.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvane-utils/logging.h"

namespace orvane {

// What a "not found" error appends of the registrations turned away while
// libraries loaded: nothing when there were none.
inline std::string LoadProblemsNote(const std::vector<std::string>& problems) {
  if (problems.empty()) return std::string();
  std::string note = " (turned away while libraries loaded: ";
  for (size_t i = 0; i < problems.size(); ++i) note += (i == 0 ? "" : "; ") + problems[i];
  return note + ")";
}

template <typename V>
class Registry {
 public:
  // `what` and `key_kind` name an entry and its key in messages: ("a pass",
  // "name") gives "a pass is already registered under the name X". `code` is
  // the report code of the library that owns the registry.
  Registry(const char* what, const char* key_kind, int32_t code = detail::kCodeZemi)
      : what_(what), key_kind_(key_kind), code_(code) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // At load: false, and the refusal noted, when the key is taken.
  bool addAtLoad(std::string_view key, V value) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.find(key) == entries_.end()) {
      entries_.emplace(std::string(key), std::move(value));
      return true;
    }
    problems_.push_back(fmt::format("{}: {} is already registered under this {}", key, what_, key_kind_));
    return false;
  }

  // At load: notes a problem of another kind (a registration that failed).
  void noteAtLoad(std::string problem) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    problems_.push_back(std::move(problem));
  }

  // At run time: Error naming the key when it is taken. A refused value is
  // released after the registry's lock.
  void add(std::string_view key, V value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (entries_.find(key) == entries_.end()) {
        entries_.emplace(std::string(key), std::move(value));
        return;
      }
    }
    ORVANE_THROW_CODE(code_, "{} is already registered under the {} {}", what_, key_kind_, key);
  }

  // Files `value` under `key` whether or not it is taken; returns the entry it
  // replaced (empty when there was none) for the caller to release after the
  // registry's lock.
  V replace(std::string_view key, V value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      entries_.emplace(std::string(key), std::move(value));
      return V();
    }
    return std::exchange(it->second, std::move(value));
  }

  // Takes the entry out (nullopt when there is none), for the caller to
  // release after the registry's lock.
  std::optional<V> take(std::string_view key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<V> taken(std::move(it->second));
    entries_.erase(it);
    return taken;
  }

  // The entry under `key`, or null. It stays where it is for a registry that
  // never replaces or takes entries out; one that does reads through get().
  const V* find(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // A copy of the entry under `key` (empty when there is none).
  V get(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? V() : it->second;
  }

  // Keys in sorted order.
  std::vector<std::string> keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }

  // What loading turned away, one line each, in order.
  std::vector<std::string> problems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
  }

  // " (turned away while libraries loaded: ...)" for a message about a key
  // that was not found; empty when loading turned nothing away.
  std::string problemsNote() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return LoadProblemsNote(problems_);
  }

 private:
  const char* what_;
  const char* key_kind_;
  int32_t code_;
  mutable std::mutex mutex_;
  std::map<std::string, V, std::less<>> entries_;
  std::vector<std::string> problems_;
};

}  // namespace orvane
