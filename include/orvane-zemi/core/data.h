// Data: everything that flows through a network as data. Scalar immediates
// (attributes of operators), values (the edges of a network) and parameters
// (values that carry their bytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/map.h"
#include "orvane-zemi/base/object.h"
#include "orvane-zemi/base/string.h"
#include "orvane-zemi/core/data_type.h"
#include "orvane-zemi/core/layout.h"
#include "orvane-zemi/core/mem_type.h"
#include "orvane-zemi/core/reflection.h"
#include "orvane-zemi/core/tensor_type.h"

namespace orvane {
namespace zemi {

class Operation;
class OperationNode;
class Network;
class NetworkNode;

// ---------------------------------------------------------------------------
// Data

// A reduce level: every data node compares dtype and mtype first.
class DataNode : public ReflectedLevelBase<DataNode> {
 public:
  DataType dtype;
  MemType mtype;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("dtype", &DataNode::dtype), Attr("mtype", &DataNode::mtype));

  ~DataNode() override;

 protected:
  DataNode() = default;
  DataNode(const DataNode&) = default;
};

class Data : public VirtualBase<Data, Handle, DataNode> {
 public:
  using VirtualBase::VirtualBase;
  Data() noexcept = default;

  // Both return this handle, so calls chain.
  Data& setDType(DataType dtype);
  Data& setMType(MemType mtype);
  // Bits and bytes the data takes in its memory type.
  uint64_t storageBits() const;
  uint64_t storageBytes() const;
};

// ---------------------------------------------------------------------------
// Scalar immediates

// A reduce level without attributes of its own.
class ScalarImmNode : public ReflectedLevelBase<ScalarImmNode, DataNode> {
 protected:
  ScalarImmNode() = default;
  ScalarImmNode(const ScalarImmNode&) = default;
};

class IntImmNode : public ReflectedNodeBase<IntImmNode, ScalarImmNode> {
 public:
  int64_t value = 0;
  static constexpr auto kAttrs = std::make_tuple(Attr("value", &IntImmNode::value));
  std::string toText() const override;
};

class BoolNode : public ReflectedNodeBase<BoolNode, ScalarImmNode> {
 public:
  bool value = false;
  static constexpr auto kAttrs = std::make_tuple(Attr("value", &BoolNode::value));
  std::string toText() const override;
};

class FloatImmNode : public ReflectedNodeBase<FloatImmNode, ScalarImmNode> {
 public:
  float value = 0.0f;
  static constexpr auto kAttrs = std::make_tuple(Attr("value", &FloatImmNode::value));
  std::string toText() const override;
};

class ScalarImm : public HandleBase<ScalarImm, Data, ScalarImmNode> {
 public:
  using HandleBase::HandleBase;
  ScalarImm() noexcept = default;
  // An IntImm of type SInt64 / a FloatImm of type FP32, in host memory.
  explicit ScalarImm(int64_t value);
  explicit ScalarImm(float value);

  ScalarType scalarType() const;
};

class IntImm : public HandleBase<IntImm, ScalarImm, IntImmNode> {
 public:
  using HandleBase::HandleBase;
  IntImm() noexcept = default;
  IntImm(int64_t value, ScalarType dtype, MemType mtype);
  // Of type SInt64.
  IntImm(int64_t value, MemType mtype);
  operator int64_t() const;  // NOLINT
};

class Bool : public HandleBase<Bool, ScalarImm, BoolNode> {
 public:
  using HandleBase::HandleBase;
  Bool() noexcept = default;
  explicit Bool(bool value);
  Bool operator!() const;
  explicit operator bool() const;
};

class FloatImm : public HandleBase<FloatImm, ScalarImm, FloatImmNode> {
 public:
  using HandleBase::HandleBase;
  FloatImm() noexcept = default;
  FloatImm(float value, ScalarType dtype, MemType mtype);
  operator float() const;  // NOLINT
};

// ---------------------------------------------------------------------------
// Values

// Reduces v_id and name, after the DataNode level.
class ValueNode : public ReflectedNodeBase<ValueNode, DataNode> {
 public:
  int64_t v_id = -1;
  std::string name;
  // Free-form annotations of the library.
  Map<String, ObjectRef> annotations;

  // Where the value is bound. Neither link owns: the producing operation owns
  // its outputs and the network its operations; both clear the links they set
  // when they let go of the value.
  OperationNode* producer = nullptr;
  uint64_t producer_index = 0;
  NetworkNode* network = nullptr;

  ValueNode() = default;
  static constexpr auto kAttrs =
      std::make_tuple(Attr("v_id", &ValueNode::v_id), Attr("name", &ValueNode::name));

  // A copy is bound nowhere: the links belong to the original.
  ValueNode(const ValueNode& other);

  std::string toText() const override;
};

class Value : public HandleBase<Value, Data, ValueNode> {
 public:
  using HandleBase::HandleBase;
  Value() noexcept = default;
  // A new value with a fresh id.
  Value(std::string name, TensorType dtype, MemType mtype);

  // A new id, unique in the process.
  static int64_t genId();

  TensorType tensorType() const;
  bool isParams() const;
  Value& setId(int64_t v_id);
  Value& setName(std::string name);

  bool isBoundToOp() const;
  // The producing operation (an empty handle when unbound).
  Operation op() const;
  // Position among the producer's outputs (0 when unbound).
  uint64_t index() const;
  bool isBoundToNetwork() const;
  Network network() const;
  // The operations of the value's network that read it, in execution order
  // (empty when the value is not bound to a network).
  Array<Operation> getUsesOp() const;
  uint64_t getUsesNum() const;
};

// ---------------------------------------------------------------------------
// Parameters

// Visits what a value does; the flags and the bytes are no attributes, but
// the reduce compares them (after the DataNode and ValueNode levels).
class ParamsNode : public ReflectedNodeBase<ParamsNode, ValueNode> {
 public:
  // The bytes; shared with views handed out, so replacing them never frees
  // memory a view still shows.
  std::shared_ptr<uint8_t> data;
  bool lazy = false;
  bool swap = false;
  bool allow_no_data = false;
  uint64_t data_bytes = 0;  // size of `data`
  // DataWrites() as the data was last written (Params::dataVersion), and
  // the views out through which it may be written at any time
  // (Params::writableData).
  std::atomic<uint64_t> written_at{0};
  std::atomic<uint64_t> open_views{0};

  ParamsNode() = default;
  // A copy owns a copy of the bytes, so writing one never shows in the other.
  ParamsNode(const ParamsNode& other);
  // Gives a swapped buffer back to the storage.
  ~ParamsNode() override;

  // Compares the flags and the bytes.
  bool reduceAccept(const Node* other, ReduceVisitor* visitor) const override;
  std::string toText() const override;
};

class Params : public HandleBase<Params, Value, ParamsNode> {
 public:
  static constexpr bool kIsParams = true;

  using HandleBase::HandleBase;
  Params() noexcept = default;
  // A new parameter with a fresh id over `data` (may be empty) of `bytes` bytes.
  Params(std::shared_ptr<uint8_t> data, uint64_t bytes, std::string name, TensorType dtype,
         MemType mtype, bool swap);

  // Copies the parameter's byte size from `src`; allocates when there is no
  // buffer yet. Returns the bytes copied.
  uint64_t copyData(const void* src);
  // Puts `data` (of `bytes` bytes) in place of the current buffer.
  void resetData(std::shared_ptr<uint8_t> data, uint64_t bytes);
  // Which data the parameter holds, as a number that every write moves
  // (copyData, resetData, fill, and a view of writableData when it is taken
  // and when it goes): while it stands, the data is the same. 0 (never a
  // version) while the data may change uncounted: a view of writableData is
  // out, or the data is read from a file at each read (lazily loaded).
  uint64_t dataVersion() const;
  // The bytes, for a holder that may write them at any time while it holds
  // the share (a buffer view handed to Python): the data counts as written
  // when the share is taken and when it goes, and has no version meanwhile.
  std::shared_ptr<uint8_t> writableData() const;
  // Bytes the parameter's data takes (its tensor type's bytes).
  uint64_t dataBytes() const;

  Params& setLazy(bool lazy);
  bool isLazyLoaded() const;
  bool isSwap() const;
  Params& setAllowNoData(bool allow_no_data);
  bool isAllowNoData() const;
  bool hasData() const;
  // Whether readData finds the data: in memory, or (lazily loaded) in the file
  // of the network the parameter is bound to.
  bool canReadData() const;
  // Calls `chunk` with the data (its type's byte size), piece by piece: from
  // memory, or for a lazily loaded parameter from the file of the network it
  // is bound to, without keeping the bytes. False (no call) when the
  // parameter has data nowhere; Error when the file cannot give it.
  bool readData(const std::function<void(const uint8_t*, uint64_t)>& chunk) const;

  // Fills the data with gen(0), gen(1), ... in index order, in a new buffer
  // (taken from ParamsBufferStorage when swapped). T must be as wide as one
  // stored element. The old data stays when gen throws. Defined for float and
  // int32_t.
  template <typename T>
  Params& fill(const std::function<T(uint64_t)>& gen);
};

// How many writes of parameter data the process made so far (each one that
// moves a Params::dataVersion): while it stands, no parameter's data changed.
uint64_t DataWrites();

// Owns the buffers of swapped parameters, keyed by value id.
class ParamsBufferStorage {
 public:
  static ParamsBufferStorage& GetInstance();
  // A zero-filled buffer of `bytes` bytes for parameter `v_id` (a previous one
  // of that id is replaced); the storage keeps it until released.
  uint8_t* _mallocBuffer(uint64_t bytes, int64_t v_id);
  // The same, handed out as a share: the buffer lives while the storage or
  // any share holds it.
  std::shared_ptr<uint8_t> mallocShared(uint64_t bytes, int64_t v_id);
  void release(int64_t v_id);
  // The buffer of `v_id`, or nullptr.
  uint8_t* find(int64_t v_id) const;

 private:
  ParamsBufferStorage();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A HostMem over a new host-memory node.
HostMem make_host_mem();

// Bits one element of `element_bits` bits occupies in memory `mtype` (0 bits
// stands for a boolean, which takes one byte).
uint64_t memStorageBits(const MemType& mtype, uint64_t element_bits);

}  // namespace zemi
}  // namespace orvane
