// The runtime's memory: pointer arithmetic, chunk bookkeeping in the manager,
// release of chunk memory, register windows and devices.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvane-qorm/core/host.h"
#include "orvane-qorm/core/tensor.h"
#include "orvane-zemi/core/data.h"
#include "test_util.h"

namespace orvane {
namespace qorm {
namespace {

using zemi::testing_support::emptyError;
using zemi::testing_support::expectError;

const MemRegion& host() { return HostDevice::MemRegion(); }

// Chunks of the host manager that `chunks` holds, in the manager's order.
std::vector<int> positions(const std::vector<MemChunk>& listed, const std::vector<MemChunk>& chunks) {
  std::vector<int> out;
  for (const MemChunk& c : listed) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (c.same_as(chunks[i])) out.push_back(static_cast<int>(i));
    }
  }
  return out;
}

TEST(QormPointer, ArithmeticStopsAtTheEndsOfTheAddressSpace) {
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  const MemPtr high(top - 1);
  EXPECT_EQ((high + 1).addr(), top);
  expectError([&] { high + 2; }, "leaves 0 ... 2^64 - 1");
  expectError([&] { MemPtr(uint64_t{3}) - 4; }, "leaves 0 ... 2^64 - 1");
  // BOTH moves both words: the address overflows although the host pointer would not.
  char byte = 0;
  expectError([&] { MemPtr(&byte, top) + 1; }, "address");
  // Differences beyond the signed range are refused, the extreme ones fit.
  EXPECT_EQ(MemPtr(uint64_t{0}) - MemPtr(uint64_t{1} << 63), std::numeric_limits<int64_t>::min());
  expectError([&] { MemPtr(top) - MemPtr(uint64_t{0}); }, "does not fit");
  expectError([&] { MemPtr(&byte) < MemPtr(uint64_t{1}); }, "CPTR pointer with a ADDR");
  expectError([&] { MemPtr() + 1; }, emptyError("MemPtr"));
}

TEST(QormPointer, TextStaysInsideTheBlockThroughArithmetic) {
  char text[6] = {'a', 'b', 0, 'x', 'y', 'z'};
  const MemPtr p(text, MemBlock{reinterpret_cast<uintptr_t>(text), sizeof(text)});
  EXPECT_EQ(*(p + 1).text(), "b");
  expectError([&] { (p + 3).text(); }, "no zero byte");
  expectError([&] { (p + 7).text(); }, "outside its memory block");
  expectError([&] { MemPtr(text).text(); }, "no known memory block");
  EXPECT_FALSE(MemPtr::NullPtr().text().has_value());
}

TEST(QormManager, ListsLiveChunksOnceInAllocationOrder) {
  const MemManager manager = host().memManager();
  const uint64_t count0 = manager->chunkCount();
  const uint64_t bytes0 = manager->chunkBytes();
  std::vector<MemChunk> chunks = {host().malloc(16), host().malloc(32, false), host().malloc(0)};
  const MemChunk clone = zemi::Downcast<MemChunk>(chunks[0].clone());
  EXPECT_EQ(positions(manager.getAllMemChunk(), chunks), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(manager->chunkCount(), count0 + 3);
  EXPECT_EQ(manager->chunkBytes(), bytes0 + 48);
  EXPECT_TRUE(manager.getMemChunk(chunks[1].begin(), 32).same_as(chunks[1]));
  EXPECT_FALSE(manager.getMemChunk(chunks[1].begin(), 31).defined());

  // The first node goes, its clone still holds the memory: the clone is listed.
  const MemChunk first = chunks[0];
  chunks[0] = MemChunk();
  const auto listed = manager.getAllMemChunk();
  EXPECT_EQ(positions(listed, {first}), (std::vector<int>{0}));
  // A chunk without auto-free stays listed without handles until free().
  const MemPtr kept_begin = chunks[1].begin();
  chunks[1] = MemChunk();
  const MemChunk kept = manager.getMemChunk(kept_begin, 32);
  ASSERT_TRUE(kept.defined());
  kept.free();
  EXPECT_FALSE(manager.getMemChunk(kept_begin, 32).defined());
  expectError([&] { kept.write(0, "x", 1); }, "the chunk was freed");
  const std::map<std::string, ObjectRef> info = manager.getMemRegionInfo();
  EXPECT_EQ(static_cast<int64_t>(zemi::Downcast<zemi::IntImm>(info.at("chunk_count"))),
            static_cast<int64_t>(count0 + 2));
}

TEST(QormChunk, CopiesAreBoundedOnBothChunksAndMayOverlap) {
  const MemChunk c = host().malloc(8);
  c.write(0, "abcdefgh", 8);
  c.copyFrom(2, c, 0, 6);
  char out[8];
  c.read(out, 0, 8);
  EXPECT_EQ(std::string(out, 8), "ababcdef");
  const MemChunk small = host().malloc(4);
  expectError([&] { small.copyFrom(0, c, 6, 4); }, "pass the end of a chunk of 8 bytes");
  expectError([&] { c.copyFrom(6, small, 0, 4); }, "pass the end of a chunk of 8 bytes");
  expectError([&] { c.read(out, std::numeric_limits<uint64_t>::max(), 2); }, "pass the end");
}

TEST(QormChunk, CallerMemoryDeleterRunsOnceWithTheBegin) {
  char memory[16] = {};
  int calls = 0;
  uint64_t seen = 0;
  const Deleter deleter = [&](const MemPtr& begin) {
    ++calls;
    seen = begin->cptr;
  };
  {
    const MemChunk chunk = host().malloc(MemPtr(memory), 16, deleter);
    const MemChunk clone = zemi::Downcast<MemChunk>(chunk.clone());
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, reinterpret_cast<uintptr_t>(memory));

  const MemChunk manual = host().malloc(MemPtr(memory), 16, deleter, false);
  manual.free();
  manual.free();
  EXPECT_EQ(calls, 2);

  // A deleter that throws still counts as run; free() returns normally.
  const MemChunk throwing =
      host().malloc(MemPtr(memory), 16, [](const MemPtr&) { throw std::runtime_error("no"); }, false);
  throwing.free();
  EXPECT_TRUE(throwing.isReleased());
}

// Caller memory whose pointer keeps it (as a Python buffer export does): every
// pointer and chunk made from that pointer keeps it too, and it goes with the
// last of them, after the chunk's deleter ran.
TEST(QormChunk, CallerMemoryIsKeptByWhatIsMadeFromItsPointerUntilAfterTheDeleter) {
  using Events = std::vector<std::string>;
  char memory[16] = {};
  Events events;
  const auto pointer = [&] {
    const std::shared_ptr<void> keeper(nullptr, [&events](void*) { events.push_back("keeper"); });
    return MemPtr(memory, MemBlock{reinterpret_cast<uintptr_t>(memory), sizeof(memory)}, keeper);
  };
  const Deleter deleter = [&events](const MemPtr&) { events.push_back("deleter"); };

  // A chunk at a moved pointer, its clone, and a pointer computed from a clone of its begin.
  MemChunk chunk = host().malloc(pointer() + 4, 8, deleter);
  MemChunk clone = zemi::Downcast<MemChunk>(chunk.clone());
  MemPtr taken = 1 + zemi::Downcast<MemPtr>(clone.begin().clone());
  chunk = clone = MemChunk();
  EXPECT_EQ(events, Events{"deleter"});
  taken = MemPtr();
  EXPECT_EQ(events, (Events{"deleter", "keeper"}));

  // A hold of the memory (a view) that outlives the chunk.
  events.clear();
  chunk = host().malloc(pointer(), 16, deleter);
  std::shared_ptr<void> view = chunk.holdMemory();
  chunk = MemChunk();
  EXPECT_EQ(events, Events{});
  view.reset();
  EXPECT_EQ(events, (Events{"deleter", "keeper"}));

  // A chunk without auto-free: the manager keeps it until free().
  events.clear();
  chunk = host().malloc(pointer(), 16, deleter, false);
  chunk = MemChunk();
  EXPECT_EQ(events, Events{});
  chunk = host().memManager().getMemChunk(MemPtr(memory), 16);
  chunk.free();
  EXPECT_EQ(events, Events{"deleter"});
  chunk = MemChunk();
  EXPECT_EQ(events, (Events{"deleter", "keeper"}));
}

TEST(QormChunk, LastHandleReleasedOnAnotherThreadRunsTheDeleterThere) {
  char memory[8] = {};
  std::atomic<int> calls{0};
  std::thread::id where;
  MemChunk chunk = host().malloc(MemPtr(memory), 8, [&](const MemPtr&) {
    ++calls;
    where = std::this_thread::get_id();
  });
  std::thread worker([moved = std::move(chunk)]() mutable { moved = MemChunk(); });
  const std::thread::id worker_id = worker.get_id();
  worker.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(where, worker_id);
}

TEST(QormChunk, ConcurrentReleaseAndListingNeverShowADeadChunk) {
  std::atomic<bool> stop{false};
  std::thread lister([&] {
    while (!stop.load()) {
      for (const MemChunk& c : host().memManager().getAllMemChunk()) EXPECT_TRUE(c.defined());
    }
  });
  for (int i = 0; i < 2000; ++i) host().malloc(64);
  stop = true;
  lister.join();
}

TEST(QormHost, AllocationAlignmentAndRefusals) {
  for (const uint64_t alignment : {1, 2, 64, 4096, 1 << 16}) {
    const MemChunk c = host().malloc(100, true, alignment);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.begin().cptr()) % alignment, 0u) << alignment;
    char out[100];
    c.read(out, 0, 100);
    EXPECT_EQ(std::string(out, 100), std::string(100, '\0'));
  }
  expectError([] { host().malloc(16, true, 3); }, "not a power of two");
  expectError([] { host().malloc(16, true, 0); }, "not a power of two");
  expectError([] { host().malloc(uint64_t{1} << 62); }, "cannot allocate");
  const MemChunk empty = host().malloc(0);
  EXPECT_EQ(empty.byteSize(), 0u);
  empty.read(nullptr, 0, 0);
}

// Whether every whole page of [begin, begin + size) is in memory.
bool allResident(uintptr_t begin, uint64_t size) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (begin + page - 1) & ~(page - 1);
  const uintptr_t to = (begin + size) & ~(page - 1);
  std::vector<unsigned char> resident((to - from) / page);
  if (mincore(reinterpret_cast<void*>(from), to - from, resident.data()) != 0) return false;
  return std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
}

// Allocates `size` bytes, fills them with ones and releases them, then
// allocates `size` bytes again: the released mapping must come back, its
// pages still in memory (a fresh mapping has none yet).
MemChunk releasedAndTakenAgain(uint64_t size) {
  uintptr_t first = 0;
  {
    const MemChunk c = host().malloc(size);
    first = reinterpret_cast<uintptr_t>(c.begin().cptr());
    const std::vector<char> ones(size, 1);
    c.write(0, ones.data(), size);
  }
  MemChunk again = host().malloc(size);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(again.begin().cptr());
  EXPECT_EQ(begin, first);
  EXPECT_TRUE(allResident(begin, size));
  return again;
}

TEST(QormHost, LargeMemoryIsKeptAndReadsAsZerosWhenUsedAgain) {
  const uint64_t size = (uint64_t{3} << 20) + 12345;  // a length no other test allocates
  const MemChunk again = releasedAndTakenAgain(size);
  std::vector<char> out(size, 1);
  again.read(out.data(), 0, size);
  EXPECT_EQ(static_cast<uint64_t>(std::count(out.begin(), out.end(), 0)), size);
}

TEST(QormHost, KeptMemoryOfOtherLengthsMakesRoomForANewOne) {
  // Four released mappings of lengths nothing allocates again, never
  // written (no memory behind them), fill the memory kept for reuse.
  for (uint64_t i = 0; i < 4; ++i) {
    const MemChunk stale = host().malloc((uint64_t{63} << 20) + i * 4096 + 777);
  }
  // A new length is kept all the same.
  releasedAndTakenAgain((uint64_t{5} << 20) + 4321);
}

TEST(QormHost, UnclearedAllocationsKeepTheBytesTheyHeld) {
  const uint64_t large = (uint64_t{7} << 20) + 99;  // a kept mapping
  const uint64_t small = 200;                       // from the heap
  for (const uint64_t size : {large, small}) {
    {
      const MemChunk c = host().malloc(size);
      const std::vector<char> ones(size, 1);
      c.write(0, ones.data(), size);
    }
    std::vector<char> out(size, 0);
    if (size == large) {
      // Within the scope: the mapping as it was left, not cleared.
      const UnclearedHostMemory uncleared;
      const MemChunk again = host().malloc(size);
      again.read(out.data(), 0, size);
      EXPECT_EQ(static_cast<uint64_t>(std::count(out.begin(), out.end(), 1)), size);
    }
    {
      // Outside it, cleared as ever.
      const MemChunk again = host().malloc(size);
      out.assign(size, 1);
      again.read(out.data(), 0, size);
      EXPECT_EQ(static_cast<uint64_t>(std::count(out.begin(), out.end(), 0)), size) << size;
    }
  }
  // The scope ends with its owner, and nests.
  {
    const UnclearedHostMemory outer;
    { const UnclearedHostMemory inner; }
    const MemChunk c = host().malloc(large);
    const std::vector<char> ones(large, 1);
    c.write(0, ones.data(), large);
  }
  const MemChunk cleared = host().malloc(large);
  std::vector<char> out(large, 1);
  cleared.read(out.data(), 0, large);
  EXPECT_EQ(static_cast<uint64_t>(std::count(out.begin(), out.end(), 0)), large);
}

TEST(QormRegisters, WindowAddressesAbsoluteAndRelative) {
  const RegRegion regs = zemi::MakeHandle<RegRegion>("ctl", 0x100, 4);
  regs.write(0x102, 7);
  EXPECT_EQ(regs.read(2, true), 7u);
  EXPECT_EQ(regs.read(0x103), 0u);
  for (const auto& [addr, relative] : std::vector<std::pair<uint64_t, bool>>{
           {0xff, false}, {0x104, false}, {4, true}, {std::numeric_limits<uint64_t>::max(), true}}) {
    expectError([&, at = addr, rel = relative] { regs.read(at, rel); }, "register region ctl");
  }
}

// A device with one register region, opened through a registered scheme.
class TestDeviceNode : public NodeBase<TestDeviceNode, DeviceNode> {
 public:
  TestDeviceNode() : NodeBase("test") {
    addRegRegion(zemi::MakeHandle<RegRegion>("ctl", 0, 8));
    addRegRegion(zemi::MakeHandle<RegRegion>("dma", 0x1000, 8));
  }
  void reset(int32_t) override {}
  bool check(int32_t) override { return false; }
  std::unordered_map<std::string, std::string> version() override { return {}; }
};

TEST(QormDevice, OpenByRegisteredSchemeAndRegionLookups) {
  Device::RegisterOpener("test-dev", [](const std::string&) {
    return zemi::UncheckedCast<Device>(ObjectRef(new TestDeviceNode()));
  });
  // The first opener of a scheme stays: a later one is an Error at run time,
  // and refused and listed while a library loads.
  const Device::Opener other = [](const std::string&) -> Device { return HostDevice::Default(); };
  expectError([&] { Device::RegisterOpener("test-dev", other); },
              "a device opener is already registered under the scheme test-dev");
  expectError([&] { Device::RegisterOpener("host", other); },
              "a device opener is already registered under the scheme host");
  EXPECT_EQ(Device::OpenerLoadProblems(), std::vector<std::string>());
  EXPECT_FALSE(Device::RegisterOpenerAtLoad("test-dev", other));
  EXPECT_EQ(Device::OpenerLoadProblems(),
            std::vector<std::string>({"test-dev: a device opener is already registered under this scheme"}));
  Device dev = Device::Open("test-dev://0");
  EXPECT_TRUE(dev.isInstance<TestDeviceNode>());
  dev.writeReg(3, 9);
  EXPECT_EQ(dev.readReg("ctl", 3), 9u);
  EXPECT_TRUE(dev.setDefaultRegRegion("dma").same_as(dev));
  EXPECT_EQ(dev.readReg(0x1003), 0u);
  expectError([&] { dev.getRegRegion("nope"); }, "its register regions: ctl, dma");
  expectError([&] { dev.defaultMemRegion(); }, "device test has no memory region");
  expectError([] { Device::Open("other://1"); }, "\"other://1\"");

  // A region outliving its device reports the device closed.
  const RegRegion ctl = dev.getRegRegion("ctl");
  Device::Close(dev);
  EXPECT_FALSE(dev.defined());
  expectError([&] { ctl.device(); }, "is closed");
  expectError([&] { Device::Close(dev); }, emptyError("Device"));

  const HostDevice& host_device = HostDevice::Default();
  expectError([&] { host_device.readReg(0); }, "device host has no register region");
  EXPECT_TRUE(Device::Open("host").same_as(host_device));
  EXPECT_TRUE(HostDevice::MemRegion().device().same_as(host_device));
}

TEST(QormDevice, ARegionNameIsTakenOnce) {
  const Device dev = zemi::UncheckedCast<Device>(ObjectRef(new TestDeviceNode()));
  const MemRegion first = zemi::MakeHandle<HostMemRegion>("ram");
  dev->addMemRegion(first);
  dev->addMemRegion(zemi::MakeHandle<HostMemRegion>("spare"));
  // References into the tables, held while the names are added again.
  const MemRegion& ram = dev.getMemRegion("ram");
  const MemRegion& by_default = dev.defaultMemRegion();
  const RegRegion& ctl = dev.getRegRegion("ctl");
  const RegRegion ctl_before = ctl;

  const MemRegion other_ram = zemi::MakeHandle<HostMemRegion>("ram");
  const RegRegion other_ctl = zemi::MakeHandle<RegRegion>("ctl", 0x2000, 8);
  expectError([&] { dev->addMemRegion(other_ram); }, "device test already has a memory region \"ram\"");
  expectError([&] { dev->addRegRegion(other_ctl); },
              "device test already has a register region \"ctl\"");
  // The first of each name stays, and what was handed out still names it.
  EXPECT_TRUE(ram.same_as(first));
  EXPECT_TRUE(by_default.same_as(first));
  EXPECT_TRUE(ctl.same_as(ctl_before));
  EXPECT_TRUE(dev.getMemRegion("ram").same_as(first));
  EXPECT_EQ(dev.getRegRegion("ctl")->base, 0u);
  EXPECT_EQ(dev.memRegions().size(), 2u);
  // The refused regions were not tied to the device.
  EXPECT_TRUE(first.device().same_as(dev));
  expectError([&] { other_ram.device(); }, "is closed");
  expectError([&] { other_ctl.device(); }, "is closed");
}

// Checks written in the runtime's headers report the runtime's code (11010)
// whichever library compiles them: this test is compiled with the tool chain's
// general code (1), as every library but the runtime's is.
TEST(QormDevice, HeaderChecksReportTheRuntimesCode) {
  auto codeOf = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.code();
    }
    return int32_t{-1};
  };
  const Device dev = zemi::UncheckedCast<Device>(ObjectRef(new TestDeviceNode()));
  const Tensor t(zemi::testing_support::f32({2}), HostDevice::MemRegion().malloc(8));
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"a tensor filled with values of another width",
       [&] { t.fill<int16_t>([](uint64_t) { return int16_t{0}; }); }},
      {"an unknown region", [&] { dev.getRegRegion("nope"); }},
      {"a device without memory regions", [&] { dev.defaultMemRegion(); }},
      {"a region name taken", [&] { dev->addRegRegion(zemi::MakeHandle<RegRegion>("dma", 0, 1)); }},
      {"a device scheme taken", [] { Device::RegisterOpener("host", nullptr); }},
  };
  for (const auto& [name, f] : cases) EXPECT_EQ(codeOf(f), kCodeRuntime) << name;
  // A check of the object model's headers keeps the object model's code.
  EXPECT_EQ(codeOf([] { Device().getMemRegion("ram"); }), ::orvane::detail::kCodeZemi);
}

}  // namespace
}  // namespace qorm
}  // namespace orvane
