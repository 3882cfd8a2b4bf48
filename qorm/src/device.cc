// Devices, their regions, and opening devices by URL.
#include "orvane-qorm/core/device.h"

#include <iostream>
#include <ostream>

#include "orvane-qorm/core/host.h"
#include "orvane-utils/registry.h"

#include <fmt/ranges.h>

namespace orvane {
namespace qorm {

// ---------------------------------------------------------------------------
// RegRegion

RegRegionNode::RegRegionNode(std::string region_name, uint64_t window_base, uint64_t window_size)
    : name(std::move(region_name)), base(window_base), size(window_size) {}

RegRegionNode::~RegRegionNode() = default;

// Registers are kept in a sparse map, so an index never stored reads as 0 and no storage exists
// for it. The lock keeps concurrent reads and writes on the same region consistent.
uint64_t RegRegionNode::load(uint64_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(index);
  return it == values_.end() ? 0 : it->second;
}

void RegRegionNode::store(uint64_t index, uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[index] = value;
}

// Maps an address to the region's register index. With `relative`, `addr` is an offset from
// `base`; otherwise it is absolute. For example, with base 0x1000 and size 0x100, relative 0x10
// and absolute 0x1010 both give index 0x10, while absolute 0x1100 fails.
uint64_t RegRegion::indexOf(uint64_t addr, bool relative) const {
  const RegRegionNode* node = (*this).operator->();
  uint64_t absolute = addr;
  if (relative) {
    // The addition is checked, so a relative offset near 2^64 raises an error instead of wrapping
    // around to a low address inside the region.
    ORVANE_CHECK(!__builtin_add_overflow(node->base, addr, &absolute),
                 "relative address {:#x} passes the end of the address space in register region {}",
                 addr, node->name);
  }
  // The bound is written as `absolute - base < size` rather than `absolute < base + size`, so a
  // region ending at the top of the address space cannot overflow the comparison.
  ORVANE_CHECK(absolute >= node->base && absolute - node->base < node->size,
               "address {:#x} lies outside register region {} [{:#x}, +{})", absolute, node->name,
               node->base, node->size);
  return absolute - node->base;
}

uint64_t RegRegion::read(uint64_t addr, bool relative) const {
  return (*this)->load(indexOf(addr, relative));
}

void RegRegion::write(uint64_t addr, uint64_t data, bool relative) const {
  (*this)->store(indexOf(addr, relative), data);
}

// This fails once the region has no device. The DeviceNode destructor detaches every region, so a
// region handle that outlives its device reports the device as closed.
Device RegRegion::device() const {
  return (*this)->device_link.device("register region " + (*this)->name);
}

// ---------------------------------------------------------------------------
// Region tables

namespace detail {

// Names are unique per table. The first region added becomes the default and stays so until
// setDefault changes it.
template <typename R>
void RegionTable<R>::add(const std::string& device, const R& region) {
  const std::string& name = region->name;
  ORVANE_CHECK(regions_.find(name) == regions_.end(), "device {} already has a {} \"{}\"", device,
               kind_, name);
  regions_.emplace(name, region);
  if (default_.empty()) default_ = name;
}

// An empty table gets its own message. An unknown name lists the names the table does have.
template <typename R>
const R& RegionTable<R>::get(const std::string& device, const std::string& name) const {
  ORVANE_CHECK(!regions_.empty(), "device {} has no {}", device, kind_);
  auto it = regions_.find(name);
  if (it == regions_.end()) {
    std::string known;
    // The list is comma-separated in map order. Regions "a" and "b" give "a, b".
    for (const auto& entry : regions_) known += (known.empty() ? "" : ", ") + entry.first;
    ORVANE_THROW("device {} has no {} \"{}\" (its {}s: {})", device, kind_, name, kind_, known);
  }
  return it->second;
}

// The `get` call only validates the name. An unknown name throws before `default_` changes, so a
// failed call leaves the old default in place.
template <typename R>
void RegionTable<R>::setDefault(const std::string& device, const std::string& name) {
  get(device, name);
  default_ = name;
}

template <typename R>
std::vector<R> RegionTable<R>::all() const {
  std::vector<R> out;
  for (const auto& entry : regions_) out.push_back(entry.second);
  return out;
}

// Clears each region's back link to the device, so a later region.device() call fails instead of
// reaching a destroyed node.
template <typename R>
void RegionTable<R>::detachAll() {
  for (auto& entry : regions_) entry.second->device_link.detach();
}

// These explicit instantiations let code outside this file use the template members defined here,
// for both region kinds.
template class RegionTable<MemRegion>;
template class RegionTable<RegRegion>;

}  // namespace detail

// ---------------------------------------------------------------------------
// Device

DeviceNode::DeviceNode(std::string device_name) : name(std::move(device_name)) {}

// Regions are handles that may be held elsewhere and outlive the device. Detaching them here keeps
// any later device() call off this node.
DeviceNode::~DeviceNode() {
  mem_regions_.detachAll();
  reg_regions_.detachAll();
}

// The region is added before it is attached. A duplicate name therefore throws before the region's
// link is changed.
void DeviceNode::addMemRegion(const MemRegion& region) {
  std::lock_guard<std::mutex> lock(mutex_);
  mem_regions_.add(name, region);
  region->device_link.attach(this);
}

void DeviceNode::addRegRegion(const RegRegion& region) {
  std::lock_guard<std::mutex> lock(mutex_);
  reg_regions_.add(name, region);
  region->device_link.attach(this);
}

// The region list is copied under the device lock and printed without it, so the manager's own
// locking does not nest inside this lock. Level 0 prints one total per region; level 1 and above
// also lists every chunk.
void DeviceNode::showStatus(int32_t level, std::ostream& os) {
  std::vector<MemRegion> regions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    regions = mem_regions_.all();
  }
  os << "device " << name << "\n";
  for (const MemRegion& region : regions) {
    const MemManagerNode* manager = region->manager.get();
    os << "  memory region " << region->name << ": " << manager->chunkCount() << " chunks, "
       << manager->chunkBytes() << " bytes\n";
    if (level < 1) continue;
    for (const MemChunk& chunk : manager->getAllMemChunk()) {
      const MemPtrNode* begin = chunk->begin.get();
      os << "    chunk " << chunk->byte_size << " bytes at ";
      // ADDR pointers carry only an address. Every other type is printed by its host pointer.
      if (begin->ptype == PtrType::ADDR) {
        os << fmt::format("address {:#x}", begin->addr);
      } else {
        os << fmt::format("{:#x}", begin->cptr);
      }
      os << (chunk.autoFree() ? " (auto free)" : "") << "\n";
    }
  }
  os.flush();
}

namespace {

// The registry is built on first use and never freed, so openers stay usable during static
// destruction. "host" is registered up front and ignores the rest of the URL, always returning the
// shared default host device.
Registry<Device::Opener>& openers() {
  static auto* table = [] {
    auto* t = new Registry<Device::Opener>("a device opener", "scheme",
                                           ORVANE_REPORT_CODE);  // never destroyed
    t->addAtLoad("host", [](const std::string&) -> Device { return HostDevice::Default(); });
    return t;
  }();
  return *table;
}

std::string schemeOf(const std::string& url) {
  const std::size_t cut = url.find("://");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

}  // namespace

void Device::RegisterOpener(const std::string& scheme, Opener opener) {
  openers().add(scheme, std::move(opener));
}

// Failures are not thrown. They are kept by the registry and surface through OpenerLoadProblems
// and in Open's "no device" error note.
bool Device::RegisterOpenerAtLoad(const std::string& scheme, Opener opener) noexcept {
  return openers().addAtLoad(scheme, std::move(opener));
}

std::vector<std::string> Device::OpenerLoadProblems() { return openers().problems(); }

Device Device::Open(const std::string& url) {
  // Openers are never taken out, so the one found stays while it runs
  // (without the registry's lock: it may open other devices).
  const Opener* opener = openers().find(schemeOf(url));
  ORVANE_CHECK(opener != nullptr, "no device opens the URL \"{}\" (known kinds: {}){}", url,
               fmt::join(openers().keys(), ", "), openers().problemsNote());
  return (*opener)(url);
}

// After the device is closed, the caller's handle is reset to empty, so that handle cannot reach
// the closed node again.
void Device::Close(Device& device) {
  device->close();
  device = Device();
}

const MemRegion& Device::getMemRegion(const std::string& name) const {
  DeviceNode* node = (*this).operator->();
  std::lock_guard<std::mutex> lock(node->mutex_);
  return node->mem_regions_.get(node->name, name);
}

const MemRegion& Device::defaultMemRegion() const {
  DeviceNode* node = (*this).operator->();
  std::lock_guard<std::mutex> lock(node->mutex_);
  return node->mem_regions_.byDefault(node->name);
}

// The device is returned so calls can be chained. An unknown region name throws and keeps the
// current default.
const Device& Device::setDefaultMemRegion(const std::string& region_name) const {
  DeviceNode* node = (*this).operator->();
  std::lock_guard<std::mutex> lock(node->mutex_);
  node->mem_regions_.setDefault(node->name, region_name);
  return *this;
}

std::vector<MemRegion> Device::memRegions() const {
  DeviceNode* node = (*this).operator->();
  std::lock_guard<std::mutex> lock(node->mutex_);
  return node->mem_regions_.all();
}

// Allocates in the default memory region, which is the first one added unless setDefaultMemRegion
// changed it.
MemChunk Device::malloc(uint64_t byte_size) const { return defaultMemRegion().malloc(byte_size); }

MemChunk Device::malloc(const std::string& mem_region, uint64_t byte_size) const {
  return getMemRegion(mem_region).malloc(byte_size);
}

const RegRegion& Device::getRegRegion(const std::string& name) const {
  DeviceNode* node = (*this).operator->();
  std::lock_guard<std::mutex> lock(node->mutex_);
  return node->reg_regions_.get(node->name, name);
}

const RegRegion& Device::defaultRegRegion() const {
  DeviceNode* node = (*this).operator->();
  std::lock_guard<std::mutex> lock(node->mutex_);
  return node->reg_regions_.byDefault(node->name);
}

const Device& Device::setDefaultRegRegion(const std::string& region_name) const {
  DeviceNode* node = (*this).operator->();
  std::lock_guard<std::mutex> lock(node->mutex_);
  node->reg_regions_.setDefault(node->name, region_name);
  return *this;
}

// `relative` has the meaning given in RegRegion::indexOf, applied to the default register region.
uint64_t Device::readReg(uint64_t addr, bool relative) const {
  return defaultRegRegion().read(addr, relative);
}

uint64_t Device::readReg(const std::string& region_name, uint64_t addr, bool relative) const {
  return getRegRegion(region_name).read(addr, relative);
}

void Device::writeReg(uint64_t addr, uint64_t data, bool relative) const {
  defaultRegRegion().write(addr, data, relative);
}

void Device::writeReg(const std::string& region_name, uint64_t addr, uint64_t data,
                      bool relative) const {
  getRegRegion(region_name).write(addr, data, relative);
}

// Prints to standard output at the given detail level.
void Device::showStatus(int32_t level) const { (*this)->showStatus(level, std::cout); }

}  // namespace qorm
}  // namespace orvane
