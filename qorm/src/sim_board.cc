// The simulated accelerator boards.
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <tuple>

#include "orvane-qorm/core/accel.h"
#include "orvane-zemi/version.h"

namespace orvane {
namespace qorm {

namespace detail {

// A board's memory: host memory reserved once under a physical base, handed
// out first-fit. Released ranges go back to the free list.
class SimArena {
 public:
  // MAP_NORESERVE reserves address space without committing memory up front. Anonymous pages read
  // as zero, so the arena starts zero-filled, as allocate expects.
  SimArena(std::string name, uint64_t phy_base, uint64_t size)
      : name_(std::move(name)), phy_base_(phy_base), size_(size) {
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ORVANE_CHECK(base != MAP_FAILED, "cannot reserve {} bytes of host memory for {}", size,
                 name_);
    host_ = static_cast<uint8_t*>(base);
    // Initially there is one free block covering the whole arena, at offset 0.
    free_[0] = size;
  }

  // First-fit over free blocks in ascending offset. The returned release closure holds `self`, so
  // the arena outlives every allocation made from it.
  RegionAllocation allocate(const std::shared_ptr<SimArena>& self, uint64_t byte_size,
                            uint64_t alignment) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t largest = 0;
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      // Rounds the block start up to the alignment with a mask, which requires a power-of-two
      // alignment. Offset 100 at alignment 64 gives 128.
      const uint64_t start = (it->first + alignment - 1) & ~(alignment - 1);
      const uint64_t end = it->first + it->second;
      // The largest block seen is kept only for the error message.
      largest = std::max(largest, it->second);
      // Skips blocks whose aligned start lies beyond their end, or whose aligned remainder is too
      // short.
      if (start >= end || end - start < byte_size) continue;
      const uint64_t block_start = it->first;
      free_.erase(it);
      // The gap before the aligned start stays free; a block at [100, 1100) aligned to 128 keeps
      // [100, 128).
      if (start > block_start) free_[block_start] = start - block_start;
      // The tail after the allocation stays free; with 256 bytes at 128, [384, 1100) remains.
      if (end > start + byte_size) free_[start + byte_size] = end - (start + byte_size);
      uint8_t* p = host_ + start;  // free memory is kept zero-filled
      const MemBlock block{reinterpret_cast<uint64_t>(p), byte_size};
      // The pointer carries both the host address and the board's physical address, phy_base_ +
      // start.
      return {MemPtr(p, phy_base_ + start, block),
              [self, start, byte_size] { self->release(start, byte_size); }};
    }
    // Reached only when no free block fits after alignment.
    ORVANE_THROW("cannot allocate {} bytes in {} of {} bytes: the largest free block has {} bytes",
                 byte_size, name_, size_, largest);
  }

  bool contains(uint64_t addr, uint64_t size) const {
    // Written to avoid overflow: the offset is taken only once addr >= phy_base_, and the size is
    // compared with the remaining room instead of forming addr + size. With base 0x1000, size
    // 0x100, addr 0x10F0 and size 0x20, the room of 0x10 is too small.
    return addr >= phy_base_ && addr - phy_base_ < size_ && size <= size_ - (addr - phy_base_);
  }

 private:
  // Zero-fills before taking the lock, then merges the range with adjacent free neighbours so that
  // free blocks never touch.
  void release(uint64_t start, uint64_t size) {
    clear(start, size);
    std::lock_guard<std::mutex> lock(mutex_);
    // lower_bound gives the first free block at or after `start`; the one before it, if any, may
    // end exactly at `start`.
    auto next = free_.lower_bound(start);
    uint64_t begin = start, length = size;
    if (next != free_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == start) {
        begin = prev->first;
        length += prev->second;
        free_.erase(prev);
      }
    }
    // The following block is absorbed only when it begins exactly at the released range's end.
    if (next != free_.end() && next->first == start + size) {
      length += next->second;
      free_.erase(next);
    }
    free_[begin] = length;
  }

  // Zero-fills a released range: whole pages go back to the system (they read
  // as zeros again), the rest is cleared by hand.
  void clear(uint64_t start, uint64_t size) {
    // Assumes 4096-byte pages. For start 100 and size 10000, `first` is 4096 and `last` is 8192.
    // [100, 4096) and [8192, 10100) are cleared by hand, and [4096, 8192) goes to madvise.
    const uint64_t page = 4096;
    const uint64_t first = (start + page - 1) / page * page;
    const uint64_t last = (start + size) / page * page;
    if (first < last) {
      std::memset(host_ + start, 0, first - start);
      std::memset(host_ + last, 0, start + size - last);
      // If the system refuses, the whole pages are zeroed by hand, so the range is zero either
      // way.
      if (madvise(host_ + first, last - first, MADV_DONTNEED) != 0) {
        std::memset(host_ + first, 0, last - first);
      }
    } else {
      // The range holds no whole page, so it is cleared entirely by memset.
      std::memset(host_ + start, 0, size);
    }
  }

  const std::string name_;
  const uint64_t phy_base_;
  const uint64_t size_;
  uint8_t* host_ = nullptr;  // reserved for the life of the process
  std::mutex mutex_;
  std::map<uint64_t, uint64_t> free_;  // offset -> bytes
};

// The state of one board.
struct SimBoard {
  // Guards every field below. It is mutable so that const readers can lock it.
  mutable std::mutex mutex;
  // A sparse register file keyed by (cid, rid, offset). Only nonzero values are stored.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> regs;
  uint32_t rows = kSimMpeSide;
  uint32_t cols = kSimMpeSide;
  // The core whose tile counters arvoCalc advances.
  int32_t master_cid = 0;
  // Default Arvo and DDR clocks in Hz (1 GHz and 1.6 GHz), changed only through the FR760 setters.
  uint64_t arvo_hz = 1000000000ULL;
  uint64_t ddr_hz = 1600000000ULL;
  // Optional chunks that arvoCalc fills with per-layer cycles and per-layer ranges.
  MemChunk timer;
  MemChunk profiler;
  std::shared_ptr<SimArena> etm;

  // Registers never written read as 0.
  uint32_t get(uint32_t cid, uint32_t rid, uint32_t offset) const {
    auto it = regs.find({cid, rid, offset});
    return it == regs.end() ? 0 : it->second;
  }
  void set(uint32_t cid, uint32_t rid, uint32_t offset, uint32_t data) {
    // Writing 0 erases the entry, which keeps the map holding only nonzero registers.
    if (data == 0) {
      regs.erase({cid, rid, offset});
    } else {
      regs[{cid, rid, offset}] = data;
    }
  }
  // Joins the two 32-bit cycle registers of core 0 into one 64-bit count. The caller must hold the
  // mutex.
  uint64_t cycles() const {
    return (uint64_t{get(0, kSimCounterRid, kSimCyclesHighOffset)} << 32) |
           get(0, kSimCounterRid, kSimCyclesLowOffset);
  }
};

}  // namespace detail

namespace {

class SimMemRegionNode : public NodeBase<SimMemRegionNode, MemRegionNode> {
 public:
  SimMemRegionNode(const std::string& name, std::shared_ptr<detail::SimArena> arena)
      : NodeBase(name), arena_(std::move(arena)) {}
  // Passes the arena's own shared_ptr so that each allocation keeps the arena alive.
  RegionAllocation allocate(uint64_t byte_size, uint64_t alignment) override {
    return arena_->allocate(arena_, byte_size, alignment);
  }

 private:
  std::shared_ptr<detail::SimArena> arena_;
};

// The default register region: register (cid, rid, offset) at
// cid * 2^32 + rid * 2^16 + offset.
class SimRegRegionNode : public NodeBase<SimRegRegionNode, RegRegionNode> {
 public:
  explicit SimRegRegionNode(std::shared_ptr<detail::SimBoard> board)
      : NodeBase("regs", 0, UINT64_MAX), board_(std::move(board)) {}
  // Decodes the flat index: the top 32 bits are cid, bits 16 to 31 are rid, the low 16 bits are
  // offset. 0x0000000300020010 reads register (3, 2, 0x10).
  uint64_t load(uint64_t index) override {
    std::lock_guard<std::mutex> lock(board_->mutex);
    return board_->get(index >> 32, (index >> 16) & 0xFFFF, index & 0xFFFF);
  }
  void store(uint64_t index, uint64_t value) override {
    // Registers are 32 bits wide, so larger values are rejected before the lock is taken.
    ORVANE_CHECK(value <= UINT32_MAX, "register {:#x} holds 32 bits; {:#x} does not fit", index,
                 value);
    std::lock_guard<std::mutex> lock(board_->mutex);
    board_->set(index >> 32, (index >> 16) & 0xFFFF, index & 0xFFFF, static_cast<uint32_t>(value));
  }

 private:
  std::shared_ptr<detail::SimBoard> board_;
};

// The boards opened so far, one per URL; never destroyed, like the host.
template <typename D>
Device openBoard(const std::string& url, const std::string& scheme) {
  static std::mutex mutex;
  // The map is allocated and never freed, so boards survive static destruction.
  static auto* boards = new std::map<uint32_t, D>();
  const std::string prefix = scheme + "://";
  const std::string rest = url.substr(prefix.size());
  ORVANE_CHECK(rest.size() == 1 && rest[0] >= '0' && rest[0] < char('0' + kSimBoards),
               "no simulated board at \"{}\": {} boards are numbered 0 to {}", url, scheme,
               kSimBoards - 1);
  const uint32_t number = rest[0] - '0';
  // Lookup and creation happen under one lock, so concurrent opens of the same number share one
  // board.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = boards->find(number);
  if (it == boards->end()) {
    it = boards->emplace(number, zemi::MakeHandle<D>(prefix + rest)).first;
  }
  // Repeated opens return the same board handle, so its registers and memory persist between
  // opens.
  return it->second;
}

// A static instance; its constructor registers both simulated schemes when the library loads.
struct Registrar {
  Registrar() {
    Device::RegisterOpenerAtLoad("sim-pavo", [](const std::string& url) {
      return openBoard<PavoDevice>(url, "sim-pavo");
    });
    Device::RegisterOpenerAtLoad("sim-fr760", [](const std::string& url) {
      return openBoard<FR760Device>(url, "sim-fr760");
    });
  }
} registrar;

}  // namespace

SegTableNode::~SegTableNode() = default;

SimBoardNode::SimBoardNode(std::string board_url, bool with_ocm)
    : NodeBase(board_url), url(std::move(board_url)), board_(std::make_shared<detail::SimBoard>()) {
  // Each board gets its own ETM arena at kSimEtmBase, shared by its memory region and arvoCalc's
  // bounds check.
  board_->etm = std::make_shared<detail::SimArena>("etm of " + url, kSimEtmBase, kSimEtmSize);
  etm_ = zemi::UncheckedCast<MemRegion>(ObjectRef(new SimMemRegionNode("etm", board_->etm)));
  addMemRegion(etm_);
  // The register region shares board_, so its loads and stores reach the same registers as readReg
  // and writeReg.
  addRegRegion(zemi::UncheckedCast<RegRegion>(ObjectRef(new SimRegRegionNode(board_))));
  (void)with_ocm;
}

SimBoardNode::~SimBoardNode() = default;

void SimBoardNode::reset(int32_t) {
  std::lock_guard<std::mutex> lock(board_->mutex);
  // Clears only the registers, which resets the layer and cycle counters. Timer, profiler, clocks
  // and MPE size are kept.
  board_->regs.clear();
}

std::unordered_map<std::string, std::string> SimBoardNode::version() {
  return {{"device", url.substr(0, url.find(':'))},
          {"url", url},
          {"simulated", "true"},
          {"runtime", std::string(zemi::FullVersion())}};
}

uint32_t SimBoardNode::readReg(uint32_t cid, uint32_t rid, uint32_t offset) const {
  std::lock_guard<std::mutex> lock(board_->mutex);
  return board_->get(cid, rid, offset);
}

void SimBoardNode::writeReg(uint32_t cid, uint32_t rid, uint32_t offset, uint32_t data) const {
  std::lock_guard<std::mutex> lock(board_->mutex);
  board_->set(cid, rid, offset, data);
}

std::pair<int32_t, int32_t> SimBoardNode::getRowsCols() const {
  std::lock_guard<std::mutex> lock(board_->mutex);
  return {static_cast<int32_t>(board_->rows), static_cast<int32_t>(board_->cols)};
}

void SimBoardNode::setEnabledMPE(uint32_t rows, uint64_t cols) {
  // `cols` is range-checked as 64 bits before it is narrowed to 32.
  ORVANE_CHECK(rows >= 1 && rows <= kSimMpeSide && cols >= 1 && cols <= kSimMpeSide,
               "the MPE array of {} has {} rows and {} columns; {} x {} cannot be enabled", url,
               kSimMpeSide, kSimMpeSide, rows, cols);
  std::lock_guard<std::mutex> lock(board_->mutex);
  board_->rows = rows;
  board_->cols = static_cast<uint32_t>(cols);
}

// Simulates one layer over [addr, addr + size) of the ETM: it advances the layer count, the cycle
// count and the master core's tile counters, then records the layer into the timer and profiler
// when they have room.
void SimBoardNode::arvoCalc(uint64_t addr, uint64_t size) {
  ORVANE_CHECK(board_->etm->contains(addr, size),
               "arvoCalc of {} bytes at {:#x} leaves the ETM of {} [{:#x}, +{:#x})", size, addr,
               url, kSimEtmBase, kSimEtmSize);
  std::lock_guard<std::mutex> lock(board_->mutex);
  detail::SimBoard& b = *board_;
  // The count before the increment is this layer's index in the timer and profiler.
  const uint32_t layer = b.get(0, kSimCounterRid, kSimLayerCountOffset);
  // One cycle per 64 bytes, rounded down: 4096 bytes cost 64 cycles.
  const uint64_t layer_cycles = size / 64;
  const uint64_t cycles = b.cycles() + layer_cycles;
  b.set(0, kSimCounterRid, kSimLayerCountOffset, layer + 1);
  // The 64-bit total is split back into the low and high registers that SimBoard::cycles joins.
  b.set(0, kSimCounterRid, kSimCyclesLowOffset, static_cast<uint32_t>(cycles));
  b.set(0, kSimCounterRid, kSimCyclesHighOffset, static_cast<uint32_t>(cycles >> 32));
  const uint32_t cid = static_cast<uint32_t>(b.master_cid);
  // Read tiles are rounded up: size / kSimTileBytes, plus one for a partial tile. Write tiles grow
  // by one per layer.
  const uint64_t tiles = (size + kSimTileBytes - 1) / kSimTileBytes;
  b.set(cid, kSimCounterRid, kSimRTileOffset,
        b.get(cid, kSimCounterRid, kSimRTileOffset) + static_cast<uint32_t>(tiles));
  b.set(cid, kSimCounterRid, kSimWTileOffset, b.get(cid, kSimCounterRid, kSimWTileOffset) + 1);
  // The timer keeps each layer's cycles, the profiler each layer's range,
  // while they have room.
  if (b.timer.defined() && !b.timer.isReleased() && (uint64_t{layer} + 1) * 8 <= b.timer.byteSize()) {
    b.timer.write(uint64_t{layer} * 8, &layer_cycles, 8);
  }
  if (b.profiler.defined() && !b.profiler.isReleased() &&
      (uint64_t{layer} + 1) * 16 <= b.profiler.byteSize()) {
    const uint64_t record[2] = {addr, size};
    b.profiler.write(uint64_t{layer} * 16, record, 16);
  }
}

uint32_t SimBoardNode::layerCount() const { return readReg(0, kSimCounterRid, kSimLayerCountOffset); }

uint64_t SimBoardNode::cycles() const {
  std::lock_guard<std::mutex> lock(board_->mutex);
  return board_->cycles();
}

// Cycles divided by cycles per microsecond gives microseconds: 1000 cycles at 1e9 Hz is 1 µs.
float SimBoardNode::timeAt(double clock_hz) const {
  return static_cast<float>(static_cast<double>(cycles()) / (clock_hz / 1e6));
}

// ---------------------------------------------------------------------------

PavoDeviceNode::PavoDeviceNode(std::string board_url) : NodeBase(std::move(board_url), false) {}
PavoDeviceNode::~PavoDeviceNode() = default;

void PavoDeviceNode::setDType(int32_t dtype) {
  // dtype_ is guarded by the board mutex like the rest of the device state.
  ORVANE_CHECK(dtype == 8 || dtype == 16, "{} computes on 8 or 16 bits, not {}", url, dtype);
  std::lock_guard<std::mutex> lock(board_->mutex);
  dtype_ = dtype;
}

int32_t PavoDeviceNode::dtype() const {
  std::lock_guard<std::mutex> lock(board_->mutex);
  return dtype_;
}

void PavoDeviceNode::setClkFreq(float mhz) {
  // isfinite rejects NaN and infinities, which a plain comparison with 0 would let through or
  // mishandle.
  ORVANE_CHECK(std::isfinite(mhz) && mhz > 0, "the clock of {} must be a positive number of MHz, not {}",
               url, mhz);
  std::lock_guard<std::mutex> lock(board_->mutex);
  clk_mhz_ = mhz;
}

float PavoDeviceNode::clkFreq() const {
  std::lock_guard<std::mutex> lock(board_->mutex);
  return clk_mhz_;
}

// The clock is kept in MHz, so it is scaled to Hz for timeAt: 1000 cycles at 500 MHz give 2 µs.
float PavoDeviceNode::calcTime() const { return timeAt(double{clkFreq()} * 1e6); }

void PavoDeviceNode::updateBuffer(const SegTable& table) {
  ORVANE_CHECK(table.defined(), "updateBuffer of {} needs a segment table", url);
  std::lock_guard<std::mutex> lock(board_->mutex);
  seg_table_ = table;
}

void PavoDeviceNode::mmuModeSwitch(bool is_on) {
  std::lock_guard<std::mutex> lock(board_->mutex);
  mmu_on_ = is_on;
}

uint32_t PavoDeviceNode::modeInfo() const {
  std::lock_guard<std::mutex> lock(board_->mutex);
  // Reports 1 while the MMU is switched on, otherwise 0.
  return mmu_on_ ? 1 : 0;
}

// ---------------------------------------------------------------------------

FR760DeviceNode::FR760DeviceNode(std::string board_url) : NodeBase(std::move(board_url), true) {
  // The OCM arena is created only for FR760 boards, at kSimOcmBase, beside the ETM every board
  // has.
  auto ocm = std::make_shared<detail::SimArena>("ocm of " + url, kSimOcmBase, kSimOcmSize);
  ocm_ = zemi::UncheckedCast<MemRegion>(ObjectRef(new SimMemRegionNode("ocm", ocm)));
  addMemRegion(ocm_);
}

FR760DeviceNode::~FR760DeviceNode() = default;

uint32_t FR760DeviceNode::tileCount(int32_t cid, uint32_t offset) const {
  // The core is validated here; the offset goes to the register file unchecked.
  ORVANE_CHECK(cid >= 0 && cid < kSimCores, "{} has cores 0 to {}, not {}", url, kSimCores - 1,
               cid);
  return readReg(static_cast<uint32_t>(cid), kSimCounterRid, offset);
}

void FR760DeviceNode::checkOwnChunk(const MemChunk& chunk, const char* what) const {
  // The chunk must be live and lie on this board's ETM, where arvoCalc writes into it.
  ORVANE_CHECK(chunk.defined() && !chunk.isReleased() && chunk.isOn(etm_),
               "the {} of {} needs a live chunk of its ETM", what, url);
}

void FR760DeviceNode::configTimer(const MemChunk& chunk) {
  checkOwnChunk(chunk, "timer");
  std::lock_guard<std::mutex> lock(board_->mutex);
  board_->timer = chunk;
}

void FR760DeviceNode::configProfiler(const MemChunk& chunk) {
  checkOwnChunk(chunk, "profiler");
  std::lock_guard<std::mutex> lock(board_->mutex);
  board_->profiler = chunk;
}

void FR760DeviceNode::setMasterCID(int32_t master_cid) {
  ORVANE_CHECK(master_cid >= 0 && master_cid < kSimCores, "{} has cores 0 to {}, not {}", url,
               kSimCores - 1, master_cid);
  std::lock_guard<std::mutex> lock(board_->mutex);
  board_->master_cid = master_cid;
}

int32_t FR760DeviceNode::masterCID() const {
  std::lock_guard<std::mutex> lock(board_->mutex);
  return board_->master_cid;
}

void FR760DeviceNode::setArvoClkFreq(uint64_t hz) {
  // A zero clock is rejected, since timeAt and showLayerTime divide by it.
  ORVANE_CHECK(hz > 0, "the Arvo clock of {} cannot be 0 Hz", url);
  std::lock_guard<std::mutex> lock(board_->mutex);
  board_->arvo_hz = hz;
}

void FR760DeviceNode::setDDRClkFreq(uint64_t hz) {
  ORVANE_CHECK(hz > 0, "the DDR clock of {} cannot be 0 Hz", url);
  std::lock_guard<std::mutex> lock(board_->mutex);
  board_->ddr_hz = hz;
}

uint64_t FR760DeviceNode::arvoClkFreq() const {
  std::lock_guard<std::mutex> lock(board_->mutex);
  return board_->arvo_hz;
}

uint64_t FR760DeviceNode::ddrClkFreq() const {
  std::lock_guard<std::mutex> lock(board_->mutex);
  return board_->ddr_hz;
}

// The Arvo clock is already in Hz.
float FR760DeviceNode::calcTime() const { return timeAt(static_cast<double>(arvoClkFreq())); }

void FR760DeviceNode::showLayerTime(int32_t from_idx, int32_t op_cnt) const {
  MemChunk timer;
  uint64_t hz = 0;
  uint32_t layers = 0;
  {
    std::lock_guard<std::mutex> lock(board_->mutex);
    timer = board_->timer;
    hz = board_->arvo_hz;
    layers = board_->get(0, kSimCounterRid, kSimLayerCountOffset);
  }
  ORVANE_CHECK(timer.defined(), "{} has no timer: configTimer first", url);
  ORVANE_CHECK(from_idx >= 0 && op_cnt >= 0, "layers {} to {} cannot be shown", from_idx,
               int64_t{from_idx} + op_cnt - 1);
  // Only layers that both ran and fit in the timer are readable. With 10 layers and a 64-byte
  // timer, 8 are recorded.
  const uint64_t recorded = std::min<uint64_t>(layers, timer.byteSize() / 8);
  // Adding in 64 bits keeps from_idx + op_cnt from overflowing int32.
  ORVANE_CHECK(uint64_t(from_idx) + uint64_t(op_cnt) <= recorded,
               "layers {} to {} asked; the timer of {} holds layers 0 to {}", from_idx,
               int64_t{from_idx} + op_cnt - 1, url, int64_t(recorded) - 1);
  for (int32_t i = from_idx; i < from_idx + op_cnt; ++i) {
    uint64_t cycles = 0;
    timer.read(&cycles, uint64_t(i) * 8, 8);
    // Each line shows a layer's cycles and its microseconds at the Arvo clock.
    std::cout << "layer " << i << "\t" << cycles << " cycles\t"
              << static_cast<double>(cycles) / (static_cast<double>(hz) / 1e6) << " us\n";
  }
  std::cout.flush();
}

}  // namespace qorm
}  // namespace orvane
