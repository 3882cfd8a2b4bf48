// Tensors: a tensor type over bytes in a memory chunk, with a ready flag and
// a check function that asks a device whether it has produced the data.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvane-qorm/core/device.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/tensor_type.h"

namespace orvane {
namespace qorm {

using zemi::TensorType;

// Report codes of the runtime's checks: 11010 (the library's sources get it
// as ORVANE_REPORT_CODE; code in headers names it, so that a check reports
// it whichever library compiles the code), and two of the tensor checks.
constexpr int32_t kCodeRuntime = 11010;
constexpr int32_t kCodeUnknownFormat = 11003;
constexpr int32_t kCodeNoChunk = 11012;

// Whether the device has produced a tensor's data.
using CheckFunc = std::function<bool(const Device&)>;

class TensorNode : public NodeBase<TensorNode, Node> {
 public:
  TensorType dtype;
  MemChunk chunk;  // empty: the tensor has no data
  uint64_t offset = 0;
  bool ready = true;
  CheckFunc check_func;
  // A hold on the memory of the data (MemChunk::holdMemory) that the buffer
  // exports of the tensor share while its chunk stays (Python's), so that a
  // garbage collector can tell them from other holders of the memory.
  std::weak_ptr<std::shared_ptr<void>> exported_memory;

  ~TensorNode() override;
  // "dtype" and "chunk".
  void accept(zemi::AttrVisitor* visitor) override;
  bool reduceAccept(const Node* other, zemi::ReduceVisitor* visitor) const override;
};

class Tensor : public HandleBase<Tensor, Handle, TensorNode> {
 public:
  using HandleBase::HandleBase;
  Tensor() noexcept = default;
  // Data at `offset` of `chunk`: Error when the type's bytes do not fit there.
  // Ready unless a check function is given.
  Tensor(TensorType dtype, MemChunk chunk, uint64_t offset = 0, CheckFunc check_func = nullptr);
  // No data; not ready.
  explicit Tensor(TensorType dtype, CheckFunc check_func = nullptr);
  // A host tensor of the parameter's type with a copy of its bytes (ready;
  // those of a lazily loaded parameter are read from its file now), or
  // without data (not ready) when the parameter has none.
  explicit Tensor(const zemi::Params& params);
  // The value's type, no data.
  explicit Tensor(const zemi::Value& value);

  // The setters check what the tensor's data would become and leave the
  // tensor as it was when it would not fit in its chunk.
  const Tensor& setDType(TensorType dtype) const;
  const Tensor& setData(MemChunk chunk, uint64_t offset = 0) const;
  const Tensor& setCheckFunc(CheckFunc check_func) const;
  const Tensor& setReady(bool ready) const;
  // New zero-filled memory for the data on `region` (offset 0, 64-byte
  // aligned), in place of any chunk the tensor had.
  const Tensor& mallocOn(const MemRegion& region) const;

  // Offsets count from the start of each tensor's data and are bounded by
  // its size.
  void copyFrom(uint64_t dest_offset, const Tensor& src_tensor, uint64_t src_offset,
                uint64_t byte_size) const;
  void read(void* dest, uint64_t src_offset, uint64_t byte_size) const;
  void write(uint64_t dest_offset, const void* src, uint64_t byte_size) const;

  // The start of the data: the chunk's begin plus the offset.
  MemPtr data() const;
  const MemChunk& chunk() const { return (*this)->chunk; }
  uint64_t offset() const { return (*this)->offset; }
  const TensorType& dtype() const { return (*this)->dtype; }
  bool isReady() const { return (*this)->ready; }
  bool hasData() const { return (*this)->chunk.defined(); }
  // The bytes of the data (the type's size).
  uint64_t byteSize() const;
  // The chunk offset of `byte_size` bytes at `offset` of the data; Error
  // when they pass the data's end (or there is no data).
  uint64_t chunkOffset(uint64_t offset, uint64_t byte_size) const;
  // The host address of `byte_size` bytes at `offset` of the data.
  uint8_t* hostRange(uint64_t offset, uint64_t byte_size) const;
  // The tensor itself when it lies on `region`, else a copy there.
  Tensor to(const MemRegion& region) const;
  bool isOn(const MemRegion& region) const;
  const MemRegion& memRegion() const;

  // Writes the data as the format says: layout S (row-major; H is refused for
  // tensors without a hardware layout), values F (real values) or Q (stored
  // integers of a quantized type), serialisation B (little-endian bytes) or T
  // (a line per innermost row). "" is "SFT".
  void dump(std::ostream& os, const std::string& format) const;
  // Error when a tensor of `dtype` cannot be dumped in `format` (what dump
  // would refuse before writing), for a check before any data exists.
  static void CheckDumpFormat(const TensorType& dtype, const std::string& format);

  // Asks the check function until it answers true or the limit passes (the
  // larger of `timeout` and the device's wait time), pausing `sleep` between
  // two questions but never past the limit. Sets ready on success.
  template <typename Rep1, typename Period1, typename Rep2, typename Period2>
  bool waitForReady(std::chrono::duration<Rep1, Period1> timeout,
                    std::chrono::duration<Rep2, Period2> sleep) const;

  // Sets element i to f(i) for every element, then writes them all at once;
  // T must be as wide as the element type. Nothing is written when f throws.
  template <typename T>
  const Tensor& fill(const std::function<T(uint64_t)>& f) const;

  // Raises the "no chunk" error of a tensor without data.
  void checkHasData() const;
};

template <typename Rep1, typename Period1, typename Rep2, typename Period2>
bool Tensor::waitForReady(std::chrono::duration<Rep1, Period1> timeout,
                          std::chrono::duration<Rep2, Period2> sleep) const {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  ORVANE_CHECK_CODE(kCodeNoChunk, this->hasData(), "The tensor has no chunk allocated!");
  TensorNode* node = (*this).operator->();
  if (node->ready) return true;
  const Device device = node->chunk->region.device();
  const uint64_t timeout_ms = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(timeout).count()));
  const uint64_t limit_ms = std::max(timeout_ms, device.waitTime());
  const nanoseconds limit(static_cast<int64_t>(std::min<uint64_t>(limit_ms, INT64_MAX / 1000000)) *
                          1000000);
  const nanoseconds pause = std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(sleep));
  const auto start = std::chrono::system_clock::now();
  while (true) {
    if (node->check_func(device)) {
      node->ready = true;
      return true;
    }
    const nanoseconds elapsed = std::chrono::system_clock::now() - start;
    if (elapsed >= limit) return false;
    if (pause.count() > 0) std::this_thread::sleep_for(std::min(pause, limit - elapsed));
  }
}

template <typename T>
const Tensor& Tensor::fill(const std::function<T(uint64_t)>& f) const {
  ORVANE_CHECK_CODE(kCodeNoChunk, this->hasData(), "The tensor has no chunk allocated!");
  const TensorType& type = (*this)->dtype;
  const uint64_t tbits = sizeof(T) * 8;
  const uint64_t sbits = type->element_dtype.bits();
  ORVANE_CHECK_CODE(kCodeRuntime, tbits == sbits, "sizeof(T) not match element_dtype, {} vs. {}",
                    tbits, sbits);
  const uint64_t count = type.numElements();
  const uint64_t bytes = byteSize();
  hostRange(0, bytes);  // the data must still be there before f is asked
  std::vector<T> values(count);
  for (uint64_t i = 0; i < count; ++i) values[i] = f(i);
  write(0, values.data(), bytes);
  return *this;
}

}  // namespace qorm
}  // namespace orvane
