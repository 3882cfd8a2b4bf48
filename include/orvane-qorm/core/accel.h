// Accelerator boards: the Pavo family and the FR760 chip.
//
// No accelerator is attached to this machine, so both kinds are simulated
// boards (docs/sim-devices.md): "sim-pavo://N" and "sim-fr760://N" (N from 0
// to 7) open one board per URL for the life of the process. A board has an
// external memory "etm" (and on the FR760 an on-chip memory "ocm") of real
// host memory under physical addresses, a sparse file of 32-bit registers,
// execution counters kept in documented registers, and the controls of the
// real boards; it does not compute.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "orvane-qorm/core/device.h"

namespace orvane {
namespace qorm {

// Where the simulated memories lie.
constexpr uint64_t kSimEtmBase = 0x80000000ULL;
constexpr uint64_t kSimEtmSize = 1ULL << 30;
constexpr uint64_t kSimOcmBase = 0x10000000ULL;
constexpr uint64_t kSimOcmSize = 2ULL << 20;
constexpr uint32_t kSimBoards = 8;
constexpr int32_t kSimCores = 4;
constexpr uint32_t kSimMpeSide = 4;

// The counters' registers: (cid, kSimCounterRid, offset).
constexpr uint32_t kSimCounterRid = 0xFFFF;
constexpr uint32_t kSimLayerCountOffset = 0x0;  // cid 0: layers run
constexpr uint32_t kSimCyclesLowOffset = 0x4;   // cid 0: cycles run, low word
constexpr uint32_t kSimCyclesHighOffset = 0x8;  // cid 0: cycles run, high word
constexpr uint32_t kSimWTileOffset = 0x10;      // per cid: tiles written
constexpr uint32_t kSimRTileOffset = 0x14;      // per cid: tiles read
constexpr uint64_t kSimTileBytes = 4096;

namespace detail {
struct SimBoard;
}

// One entry of the MMU segment table of a Pavo board.
struct SegEntry {
  uint64_t logic_addr = 0;
  uint64_t phy_addr = 0;
  uint64_t byte_size = 0;
};

class SegTableNode : public NodeBase<SegTableNode, Node> {
 public:
  ~SegTableNode() override;
  std::vector<SegEntry> entries;
};

class SegTable : public HandleBase<SegTable, Handle, SegTableNode> {
 public:
  using HandleBase::HandleBase;
  SegTable() noexcept = default;
};

// What both board kinds share.
class SimBoardNode : public NodeBase<SimBoardNode, DeviceNode> {
 public:
  SimBoardNode(std::string url, bool with_ocm);
  ~SimBoardNode() override;

  // Clears the register file (counters included).
  void reset(int32_t level) override;
  bool check(int32_t level) override { return true; }
  std::unordered_map<std::string, std::string> version() override;

  uint32_t readReg(uint32_t cid, uint32_t rid, uint32_t offset) const;
  void writeReg(uint32_t cid, uint32_t rid, uint32_t offset, uint32_t data) const;
  std::pair<int32_t, int32_t> getRowsCols() const;
  void setEnabledMPE(uint32_t rows, uint64_t cols);
  // One more layer run over [addr, addr + size) of the board's ETM.
  void arvoCalc(uint64_t addr, uint64_t size);
  uint32_t layerCount() const;
  uint64_t cycles() const;
  // Microseconds of the cycles run at `clock_hz`.
  float timeAt(double clock_hz) const;

  const std::string url;
  const MemRegion& etm() const { return etm_; }

 protected:
  std::shared_ptr<detail::SimBoard> board_;
  MemRegion etm_;
};

class PavoDeviceNode : public NodeBase<PavoDeviceNode, SimBoardNode> {
 public:
  explicit PavoDeviceNode(std::string url);
  ~PavoDeviceNode() override;

  void setDType(int32_t dtype);
  void setClkFreq(float mhz);
  float clkFreq() const;
  float calcTime() const;
  void updateBuffer(const SegTable& table);
  void mmuModeSwitch(bool is_on);
  uint32_t modeInfo() const;
  int32_t dtype() const;

 private:
  friend class PavoDevice;
  int32_t dtype_ = 8;
  float clk_mhz_ = 1000.0f;
  bool mmu_on_ = false;
  SegTable seg_table_;
};

class PavoDevice : public HandleBase<PavoDevice, Device, PavoDeviceNode> {
 public:
  using HandleBase::HandleBase;
  PavoDevice() noexcept = default;

  std::pair<int, int> getRowsCols() const { return (*this)->getRowsCols(); }
  unsigned int readReg(unsigned int cid, unsigned int rid, unsigned int offset) const {
    return (*this)->readReg(cid, rid, offset);
  }
  void writeReg(unsigned int cid, unsigned int rid, unsigned int offset, unsigned int data) const {
    (*this)->writeReg(cid, rid, offset, data);
  }
  void setDType(int dtype) const { (*this)->setDType(dtype); }
  void arvoCalc(unsigned long addr, unsigned long size) const { (*this)->arvoCalc(addr, size); }
  void setClkFreq(float clk_freq) { (*this)->setClkFreq(clk_freq); }
  float clkFreq() const { return (*this)->clkFreq(); }
  unsigned int layerCount() const { return (*this)->layerCount(); }
  float calcTime() const { return (*this)->calcTime(); }
  void setEnabledMPE(unsigned int rows, unsigned long cols) { (*this)->setEnabledMPE(rows, cols); }
  void updateBuffer(const SegTable& seg_table) { (*this)->updateBuffer(seg_table); }
  void mmuModeSwitch(bool is_on) { (*this)->mmuModeSwitch(is_on); }
  unsigned int modeInfo() { return (*this)->modeInfo(); }
};

class FR760DeviceNode : public NodeBase<FR760DeviceNode, SimBoardNode> {
 public:
  explicit FR760DeviceNode(std::string url);
  ~FR760DeviceNode() override;

  uint32_t tileCount(int32_t cid, uint32_t offset) const;
  // `chunk` must be memory of this board's ETM.
  void configTimer(const MemChunk& chunk);
  void configProfiler(const MemChunk& chunk);
  void setMasterCID(int32_t master_cid);
  void setArvoClkFreq(uint64_t hz);
  void setDDRClkFreq(uint64_t hz);
  uint64_t arvoClkFreq() const;
  uint64_t ddrClkFreq() const;
  int32_t masterCID() const;
  float calcTime() const;
  // Prints the times of layers from_idx ... from_idx + op_cnt - 1.
  void showLayerTime(int32_t from_idx, int32_t op_cnt) const;
  const MemRegion& ocm() const { return ocm_; }

 private:
  void checkOwnChunk(const MemChunk& chunk, const char* what) const;
  MemRegion ocm_;
};

class FR760Device : public HandleBase<FR760Device, Device, FR760DeviceNode> {
 public:
  using HandleBase::HandleBase;
  FR760Device() noexcept = default;

  std::pair<int, int> getRowsCols() const { return (*this)->getRowsCols(); }
  unsigned int readReg(unsigned int cid, unsigned int rid, unsigned int offset) const {
    return (*this)->readReg(cid, rid, offset);
  }
  void writeReg(unsigned int cid, unsigned int rid, unsigned int offset, unsigned int data) const {
    (*this)->writeReg(cid, rid, offset, data);
  }
  void arvoCalc(unsigned long addr, unsigned long size) { (*this)->arvoCalc(addr, size); }
  unsigned int layerCount() const { return (*this)->layerCount(); }
  unsigned int wTileCount(int cid) const { return (*this)->tileCount(cid, kSimWTileOffset); }
  unsigned int rTileCount(int cid) const { return (*this)->tileCount(cid, kSimRTileOffset); }
  float calcTime() const { return (*this)->calcTime(); }
  void configTimer(const MemChunk& chunk) { (*this)->configTimer(chunk); }
  void configProfiler(const MemChunk& chunk) { (*this)->configProfiler(chunk); }
  void setMasterCID(int master_cid) { (*this)->setMasterCID(master_cid); }
  void setArvoClkFreq(unsigned long freq_hz) { (*this)->setArvoClkFreq(freq_hz); }
  void setDDRClkFreq(unsigned long freq_hz) { (*this)->setDDRClkFreq(freq_hz); }
  void showLayerTime(int from_idx, int op_cnt) const { (*this)->showLayerTime(from_idx, op_cnt); }
};

}  // namespace qorm
}  // namespace orvane
