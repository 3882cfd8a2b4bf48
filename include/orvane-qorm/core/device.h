// Devices and register regions.
//
// A device owns named memory regions and named register regions, one of each
// kind being its default. Devices are opened by URL: every kind of device
// registers an opener for its URL scheme ("host" is built in).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane-qorm/core/memory.h"

namespace orvane {
namespace qorm {

class RegRegionNode : public NodeBase<RegRegionNode, Node> {
 public:
  // A window of `size` 64-bit registers from address `base`.
  RegRegionNode(std::string name, uint64_t base, uint64_t size);
  ~RegRegionNode() override;

  // The register at `index` (0 ... size - 1) of the window. The default keeps
  // the values in memory (every register starts at 0); devices override both.
  virtual uint64_t load(uint64_t index);
  virtual void store(uint64_t index, uint64_t value);

  const std::string name;
  const uint64_t base;
  const uint64_t size;
  DeviceLink device_link;

 private:
  std::mutex mutex_;
  std::unordered_map<uint64_t, uint64_t> values_;
};

class RegRegion : public HandleBase<RegRegion, Handle, RegRegionNode> {
 public:
  using HandleBase::HandleBase;
  RegRegion() noexcept = default;

  // `addr` is absolute, or relative to the window's base; Error outside the window.
  uint64_t read(uint64_t addr, bool relative = false) const;
  void write(uint64_t addr, uint64_t data, bool relative = false) const;
  Device device() const;
  // The window's index of `addr`; Error outside the window.
  uint64_t indexOf(uint64_t addr, bool relative) const;
};

namespace detail {

// The regions of one kind (memory or register) that a device has, by name;
// the first one added is the default. The device's lock guards it. A name is
// taken once: an entry is never replaced or removed, so a reference that get()
// hands out stays on the same region for as long as the device lives, even
// after the lock is released.
template <typename R>
class RegionTable {
 public:
  explicit RegionTable(const char* kind) : kind_(kind) {}

  // Error naming the device and the region when the name is taken; the table
  // is then left as it was.
  void add(const std::string& device, const R& region);
  // Error naming the device, the region and the device's regions of this kind.
  const R& get(const std::string& device, const std::string& name) const;
  const R& byDefault(const std::string& device) const { return get(device, default_); }
  void setDefault(const std::string& device, const std::string& name);
  std::vector<R> all() const;
  void detachAll();

 private:
  const char* kind_;
  std::map<std::string, R> regions_;
  std::string default_;
};

extern template class RegionTable<MemRegion>;
extern template class RegionTable<RegRegion>;

}  // namespace detail

class DeviceNode : public NodeBase<DeviceNode, Node> {
 public:
  explicit DeviceNode(std::string name);
  ~DeviceNode() override;

  // Levels mean what each device defines.
  virtual void reset(int32_t level) = 0;
  virtual bool check(int32_t level) = 0;
  // The regions and their chunks; from level 1 on a line per chunk.
  virtual void showStatus(int32_t level, std::ostream& os);
  virtual std::unordered_map<std::string, std::string> version() = 0;
  // Called by Device::Close before the handle is emptied.
  virtual void close() {}

  // Adds a region (the first one added becomes the default). A name is taken
  // once: a second region of a name is an Error naming it, and neither the
  // device nor the region changes.
  void addMemRegion(const MemRegion& region);
  void addRegRegion(const RegRegion& region);

  const std::string name;
  // Milliseconds a wait for a tensor of this device lasts at least.
  std::atomic<uint64_t> wait_time{0};

 private:
  friend class Device;
  mutable std::mutex mutex_;
  detail::RegionTable<MemRegion> mem_regions_{"memory region"};
  detail::RegionTable<RegRegion> reg_regions_{"register region"};
};

class Device : public VirtualBase<Device, Handle, DeviceNode> {
 public:
  using VirtualBase::VirtualBase;
  Device() noexcept = default;

  // Makes the device of a URL whose scheme (the text before "://", or the
  // whole URL) was registered. The first opener of a scheme stays ("host" is
  // built in): at run time a taken scheme is an Error naming it; while a
  // library loads (a static initialiser) the later opener is refused (false)
  // and listed by OpenerLoadProblems.
  using Opener = std::function<Device(const std::string& url)>;
  static void RegisterOpener(const std::string& scheme, Opener opener);
  static bool RegisterOpenerAtLoad(const std::string& scheme, Opener opener) noexcept;
  static std::vector<std::string> OpenerLoadProblems();
  static Device Open(const std::string& url);
  // Closes the device and empties the handle.
  static void Close(Device& device);

  const MemRegion& defaultMemRegion() const;
  const Device& setDefaultMemRegion(const std::string& region_name) const;
  const MemRegion& getMemRegion(const std::string& name) const;
  std::vector<MemRegion> memRegions() const;
  MemChunk malloc(uint64_t byte_size) const;
  MemChunk malloc(const std::string& mem_region, uint64_t byte_size) const;

  const RegRegion& defaultRegRegion() const;
  const Device& setDefaultRegRegion(const std::string& region_name) const;
  const RegRegion& getRegRegion(const std::string& name) const;
  uint64_t readReg(uint64_t addr, bool relative = false) const;
  uint64_t readReg(const std::string& region_name, uint64_t addr, bool relative = false) const;
  void writeReg(uint64_t addr, uint64_t data, bool relative = false) const;
  void writeReg(const std::string& region_name, uint64_t addr, uint64_t data,
                bool relative = false) const;

  void reset(int32_t level) const { (*this)->reset(level); }
  bool check(int32_t level) const { return (*this)->check(level); }
  // Prints to standard output.
  void showStatus(int32_t level) const;
  std::unordered_map<std::string, std::string> version() const { return (*this)->version(); }
  void setWaitTime(uint64_t wait_time_ms) const { (*this)->wait_time.store(wait_time_ms); }
  uint64_t waitTime() const { return (*this)->wait_time.load(); }
};

}  // namespace qorm
}  // namespace orvane
