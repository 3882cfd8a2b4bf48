// The code generator: one record per operation (or per operation merged with
// the activations that follow it), activations placed in DDR by the shared
// liveness planner (small ones on chip), parameters packed into a weight blob,
// and a network of hardware operators that stands for what was generated.
#include "orvane-emitra/emitra.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane-utils/atomic_file.h"
#include "orvane-utils/dyadic.h"
#include "orvane-utils/files.h"
#include "orvane-utils/live_planner.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/core/json_writer.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/ops/arithmetic.h"
#include "orvane-zemi/ops/conv.h"
#include "orvane-zemi/ops/hard_op.h"
#include "orvane-zemi/ops/requantization.h"

namespace orvane {
namespace cg {

namespace {

using zemi::Array;
using zemi::Network;
using zemi::Operation;
using zemi::Params;
using zemi::TensorType;
using zemi::Value;
namespace fs = std::filesystem;

constexpr uint16_t kFormatVersion = 2;
constexpr uint64_t kAlign = 64;
// The on-chip memory of the generated families.
constexpr uint64_t kOcmBytes = 2ULL << 20;

// Little-endian byte output.
class ByteWriter {
 public:
  void u8(uint8_t v) { put(v, 1); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void i32(int32_t v) { put(static_cast<uint32_t>(v), 4); }
  void i64(int64_t v) { put(static_cast<uint64_t>(v), 8); }
  void f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put(bits, 4);
  }
  void text(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes_.append(s.data(), s.size());
  }
  void raw(const void* data, uint64_t size) {
    bytes_.append(static_cast<const char*>(data), size);
  }
  void padTo(uint64_t alignment) {
    while (bytes_.size() % alignment != 0) bytes_.push_back('\0');
  }
  uint64_t size() const { return bytes_.size(); }
  std::string& bytes() { return bytes_; }
  void patchU32(uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }

 private:
  void put(uint64_t v, int n) {
    char little[8];
    for (int i = 0; i < 8; ++i) little[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    bytes_.append(little, static_cast<size_t>(n));
  }
  std::string bytes_;
};

void writeHeader(ByteWriter& out, const char* magic, bool merging, uint32_t count) {
  out.raw(magic, 4);
  out.u16(kFormatVersion);
  out.u16(merging ? 1 : 0);
  out.u32(count);
  out.u32(0);
}

// What an operation is to the generator, found once per class and kept by
// the class's type_info: a type test walks the class's bases comparing their
// names, and a generation asks about the same few classes thousands of times.
enum class OpKind : uint8_t { kInput, kOutput, kConv1d, kConv2d, kConv3d, kMatmul, kOther };

class OpKinds {
 public:
  OpKind of(const Operation& op) {
    if (!op.defined()) return OpKind::kOther;
    const std::type_info* type = &typeid(*op.get());
    for (const auto& [known, kind] : known_) {
      if (known == type) return kind;
    }
    const OpKind kind = op.isInstance<zemi::Input::ContainerType>()    ? OpKind::kInput
                        : op.isInstance<zemi::Output::ContainerType>() ? OpKind::kOutput
                        : op.isInstance<zemi::Conv1d::ContainerType>() ? OpKind::kConv1d
                        : op.isInstance<zemi::Conv2d::ContainerType>() ? OpKind::kConv2d
                        : op.isInstance<zemi::Conv3d::ContainerType>() ? OpKind::kConv3d
                        : op.isInstance<zemi::Matmul::ContainerType>() ? OpKind::kMatmul
                                                                       : OpKind::kOther;
    known_.emplace_back(type, kind);
    return kind;
  }
  bool isInputOrOutput(const Operation& op) {
    const OpKind kind = of(op);
    return kind == OpKind::kInput || kind == OpKind::kOutput;
  }

 private:
  std::vector<std::pair<const std::type_info*, OpKind>> known_;
};

std::vector<Value> definedValues(const Array<Value>& values) {
  std::vector<Value> result;
  for (const Value& v : values) {
    if (v.defined()) result.push_back(v);
  }
  return result;
}

// The parameters an operation carries: its parameter inputs in input order,
// then the parameters held as attributes.
std::vector<Params> paramsOf(const Operation& op) {
  std::vector<Params> result;
  for (const Value& v : op.paramsInputs()) {
    if (v.defined()) result.push_back(zemi::Downcast<Params>(v));
  }
  for (const zemi::ObjectRef& ref : op->paramsAttrs(true)) {
    Params p = zemi::Downcast<Params>(ref);
    if (p.defined()) result.push_back(p);
  }
  return result;
}

// How a convolution or matmul record is cut for the processing array: output
// channels over its rows, input channels over its columns, output rows over
// the cores.
struct Tiling {
  bool tiled = false;
  uint64_t out_channels = 0, in_channels = 0;
  uint64_t oc_tiles = 0, ic_tiles = 0, oc_last = 0, ic_last = 0;
  std::vector<std::pair<uint64_t, uint64_t>> core_rows;  // first output row, row count
};

// What a record moves and issues.
struct Loads {
  uint64_t ifm = 0;     // loads of input feature maps
  uint64_t kernel = 0;  // loads of parameters
  uint64_t instr = 0;   // instructions
};

struct Record {
  std::vector<Operation> ops;
  std::vector<Value> inputs;   // activations read from outside the record
  std::vector<Value> outputs;  // activations the record produces
  std::vector<Params> params;
  std::vector<uint64_t> param_offsets;  // in N.weights
  uint64_t operand_reads = 0;  // reads of `inputs`, a value read twice counted twice
  Tiling tiling;
  Loads loads;
  uint64_t weight_offset = 0;
  uint64_t weight_size = 0;
  uint64_t instr_offset = 0;
  std::string instr;  // the record's bytes
};

void writeQuantization(ByteWriter& out, const TensorType& type);

// Whether two values' tensor entries give the same storage and the same steps
// and zero points (along the same axis): a record that lists only the second
// then tells a reader how to read the first too.
bool sameQuantization(const Value& a, const Value& b) {
  const TensorType ta = a.defined() ? a.tensorType() : TensorType();
  const TensorType tb = b.defined() ? b.tensorType() : TensorType();
  if (!ta.defined() || !tb.defined()) return false;
  ByteWriter qa, qb;
  writeQuantization(qa, ta);
  writeQuantization(qb, tb);
  return qa.bytes() == qb.bytes();
}

// Groups the operations into records. An activation whose only input is the
// only use of the previous operation's only output joins that operation,
// where that output is quantized as the activation's output is: the record
// lists only the group's last output, and the first operation's cut_scale
// (relative to its own output step) must read right against it.
std::vector<Record> groupRecords(const Network& network, bool merge, OpKinds& kinds) {
  std::vector<Record> records;
  for (const Operation& op : network->ops) {
    if (kinds.isInputOrOutput(op)) continue;
    if (merge && !records.empty() && op->isActivate() && op->inputs.size() == 1 && op->outputs.size() == 1) {
      const Operation& prev = records.back().ops.back();
      const Value& in = op->inputs[0];
      if (prev->outputs.size() == 1 && in.defined() && in.same_as(prev->outputs[0]) &&
          in.getUsesNum() == 1 && sameQuantization(in, op->outputs[0])) {
        records.back().ops.push_back(op);
        continue;
      }
    }
    Record record;
    record.ops.push_back(op);
    records.push_back(std::move(record));
  }
  for (Record& record : records) {
    std::set<const zemi::Object*> inside;
    for (const Operation& op : record.ops) {
      for (const Value& in : definedValues(op.nonParamsInputs())) {
        if (inside.count(in.get())) continue;
        ++record.operand_reads;
        if (std::none_of(record.inputs.begin(), record.inputs.end(),
                         [&](const Value& v) { return v.same_as(in); })) {
          record.inputs.push_back(in);
        }
      }
      for (const Value& out : definedValues(op->outputs)) inside.insert(out.get());
      for (const Params& p : paramsOf(op)) record.params.push_back(p);
    }
    record.outputs = definedValues(record.ops.back()->outputs);
  }
  return records;
}

// Where an activation lives: in DDR at an address, or on chip at an offset.
struct Placement {
  bool ocm = false;
  uint64_t address = 0;
};

struct MemoryPlan {
  std::map<int64_t, Placement> at;  // by value id
  uint64_t ddr_start = 0;           // the first address at or after ddr_base that is a multiple of 64
  uint64_t ddr_bytes = 0;           // from ddr_start to the end of the highest value
  uint64_t ocm_bytes = 0;
  int ocm_scheme = 0;
};

uint64_t knownBytes(const Value& v) {
  const TensorType type = v.tensorType();
  ORVANE_CHECK(type.defined() && !type.hasNegativeDim(),
               "value {} has no known size and cannot be placed in DDR", v->v_id);
  return type.bytes();
}

// A value's alignment where alignment waste is reclaimed: 64 bytes from 64
// bytes on; a smaller value only to the power of two that holds it, so it
// never crosses a 64-byte line.
uint64_t naturalAlign(uint64_t size) {
  uint64_t a = 1;
  while (a < size && a < kAlign) a <<= 1;
  return a;
}

planner::Layout layoutOf(int32_t etmopt) {
  switch (etmopt) {
    case -1: return planner::Layout::kReuse;
    case -2: return planner::Layout::kReclaim;
    default: return planner::Layout::kInOrder;
  }
}

std::vector<int> ocmSchemesOf(int32_t ocmopt) {
  if (ocmopt == -1) return {1, 2};
  if (ocmopt == 0) return {};
  return {ocmopt};
}

// Live ranges over positions: the network's inputs at 0, record k at k + 1,
// the network's outputs until records + 1. Values that only records read
// go on chip where a scheme puts them; the others are planned in DDR.
MemoryPlan planMemory(const Network& network, const std::vector<Record>& records,
                      const EmitraOptions& o, OpKinds& kinds) {
  struct Live {
    Value value;
    int64_t start = -1, end = -1;
    bool produced = false, network_output = false;
    uint64_t consumers = 0;
  };
  std::vector<Live> values;
  std::map<int64_t, size_t> index;
  auto entry = [&](const Value& v) -> Live& {
    auto [it, fresh] = index.emplace(v->v_id, values.size());
    if (fresh) values.push_back(Live{v});
    return values[it->second];
  };
  const int64_t last = static_cast<int64_t>(records.size()) + 1;
  for (const Operation& op : network->ops) {
    if (kinds.of(op) == OpKind::kInput) {
      for (const Value& v : definedValues(op->outputs)) {
        Live& l = entry(v);
        l.start = 0;
        l.end = std::max<int64_t>(l.end, 0);
      }
    }
  }
  for (size_t k = 0; k < records.size(); ++k) {
    const int64_t p = static_cast<int64_t>(k) + 1;
    for (const Value& v : records[k].inputs) {
      Live& l = entry(v);
      if (l.start < 0) l.start = 0;
      l.end = std::max(l.end, p);
      ++l.consumers;
    }
    for (const Value& v : records[k].outputs) {
      Live& l = entry(v);
      l.start = p;
      l.end = std::max(l.end, p);
      l.produced = true;
    }
  }
  for (const Operation& op : network->ops) {
    if (kinds.of(op) != OpKind::kOutput) continue;
    for (const Value& v : definedValues(op->inputs)) {
      Live& l = entry(v);
      if (l.start < 0) l.start = 0;
      l.end = last;
      l.network_output = true;
    }
  }

  MemoryPlan plan;
  std::vector<size_t> on_chip_candidates, in_ddr;
  for (size_t i = 0; i < values.size(); ++i) {
    const Live& l = values[i];
    const bool candidate = l.produced && !l.network_output && l.consumers > 0;
    (candidate && o.ocmopt != 0 ? on_chip_candidates : in_ddr).push_back(i);
  }
  std::stable_sort(on_chip_candidates.begin(), on_chip_candidates.end(),
                   [&](size_t a, size_t b) { return values[a].start < values[b].start; });
  std::vector<planner::Item> candidates;
  for (size_t i : on_chip_candidates) {
    const Live& l = values[i];
    const uint64_t size = knownBytes(l.value);
    candidates.push_back({l.start, l.end, size, 0, size * (1 + l.consumers), kAlign});
  }
  const planner::OcmChoice ocm =
      planner::ChooseOcm(candidates, last + 1, kOcmBytes, kAlign, ocmSchemesOf(o.ocmopt));
  plan.ocm_scheme = ocm.scheme;
  plan.ocm_bytes = ocm.high;
  for (size_t j = 0; j < on_chip_candidates.size(); ++j) {
    if (ocm.in[j]) {
      plan.at[values[on_chip_candidates[j]].value->v_id] = {true, ocm.items[j].offset};
    } else {
      in_ddr.push_back(on_chip_candidates[j]);
    }
  }
  std::sort(in_ddr.begin(), in_ddr.end());  // order of first appearance

  const planner::Layout layout = layoutOf(o.etmopt);
  std::vector<planner::Item> items;
  for (size_t i : in_ddr) {
    const Live& l = values[i];
    const uint64_t size = knownBytes(l.value);
    items.push_back({l.start, l.end, size, 0, 0,
                     layout == planner::Layout::kInOrder ? kAlign : naturalAlign(size)});
  }
  plan.ddr_bytes = planner::PlaceAll(items, last + 1, kAlign, layout);
  // Activations start at the first multiple of 64 from ddr_base on.
  const uint64_t pad = (kAlign - o.ddr_base % kAlign) % kAlign;
  ORVANE_CHECK(o.ddr_base <= UINT64_MAX - pad && plan.ddr_bytes <= UINT64_MAX - o.ddr_base - pad,
               "activations from ddr_base {} pass the end of the 64-bit address space ({} bytes)",
               o.ddr_base, plan.ddr_bytes);
  plan.ddr_start = o.ddr_base + pad;
  for (size_t j = 0; j < in_ddr.size(); ++j) {
    plan.at[values[in_ddr[j]].value->v_id] = {false, plan.ddr_start + items[j].offset};
  }
  return plan;
}

// Storage type, then how codes turn into numbers: u8 kind (0 plain, 1 one
// scale per channel, 2 m * 2^-exp per channel), i32 channel axis, the scales,
// the zero points.
void writeQuantization(ByteWriter& out, const TensorType& type) {
  const zemi::ScalarType element = type->element_dtype;
  const zemi::QuantizedType q = zemi::Downcast<zemi::QuantizedType>(element);
  const zemi::ScalarType storage = q.defined() ? q->storage_dtype : element;
  out.text(storage.defined() ? storage->toText() : std::string());
  if (!q.defined()) {
    out.u8(0);
    out.i32(-1);
    out.u32(0);
    out.u32(0);
    return;
  }
  const zemi::QuantizedScaleArray& scale = q->scale;
  const int64_t axis = scale.defined() ? scale->axis : -1;
  if (zemi::ExponentForm(scale) != nullptr) {
    // m and exp as they stand; an exponent without its m is an Error.
    const std::vector<Dyadic> steps = zemi::ExactScales(scale);
    out.u8(2);
    out.i32(static_cast<int32_t>(axis));
    out.u32(static_cast<uint32_t>(steps.size()));
    for (const Dyadic& step : steps) {
      out.i64(step.m);
      out.i64(step.exp);
    }
  } else {
    out.u8(1);
    out.i32(static_cast<int32_t>(axis));
    const uint32_t n = scale.defined() ? static_cast<uint32_t>(scale->origin_scale.size()) : 0;
    out.u32(n);
    for (uint32_t i = 0; i < n; ++i) out.f32(scale->origin_scale[i]);
  }
  out.u32(static_cast<uint32_t>(q->zero_points.size()));
  for (int64_t z : q->zero_points) out.i64(z);
}

void writeShape(ByteWriter& out, const Value& v, const TensorType& type) {
  out.i64(v->v_id);
  out.u32(static_cast<uint32_t>(type->shape.size()));
  for (int64_t d : type->shape) out.i64(d);
  out.text(type->element_dtype.defined() ? type->element_dtype->toText() : std::string());
  writeQuantization(out, type);
  // Codes a reader maps onto real values as the host does: the same check.
  if (const std::optional<std::string> problem = zemi::QuantizationProblem(type)) {
    ORVANE_THROW("value {} has {}", v->v_id, *problem);
  }
}

void writeTensorEntry(ByteWriter& out, const Value& v, const MemoryPlan& plan) {
  writeShape(out, v, v.tensorType());
  const Placement& place = plan.at.at(v->v_id);
  out.u8(place.ocm ? 1 : 0);
  out.u64(place.address);
}

void writeParamEntry(ByteWriter& out, const Params& p, uint64_t offset) {
  writeShape(out, p, p.tensorType());
  out.u64(offset);
  out.u64(p->data_bytes);
}

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

template <typename ConvT>
int64_t convGroups(const Operation& op) {
  return static_cast<const typename ConvT::ContainerType*>(op.get())->groups;
}

// The tiling of a record that starts with a convolution (channels on axis 1,
// output rows on axis 2) or a matmul (input channels the last axis of x,
// output channels the last of the result, rows all the others).
Tiling tilingOf(const Record& record, const EmitraOptions& o, OpKinds& kinds) {
  Tiling t;
  const Operation& op = record.ops.front();
  if (op->inputs.empty() || op->outputs.empty() || !op->inputs[0].defined() ||
      !op->outputs[0].defined()) {
    return t;
  }
  const TensorType in = op->inputs[0].tensorType();
  const TensorType out = op->outputs[0].tensorType();
  if (!in.defined() || !out.defined() || in.hasNegativeDim() || out.hasNegativeDim()) return t;
  const auto& is = in->shape;
  const auto& os = out->shape;
  const OpKind kind = kinds.of(op);
  int64_t groups = 1, oc = 0, ic = 0, rows = 0;
  if (kind == OpKind::kConv1d || kind == OpKind::kConv2d || kind == OpKind::kConv3d) {
    groups = kind == OpKind::kConv1d   ? convGroups<zemi::Conv1d>(op)
             : kind == OpKind::kConv2d ? convGroups<zemi::Conv2d>(op)
                                       : convGroups<zemi::Conv3d>(op);
    if (is.size() < 3 || os.size() < 3 || groups < 1) return t;
    oc = os[1];
    ic = is[1] / groups;
    rows = os[2];
  } else if (kind == OpKind::kMatmul) {
    if (is.empty() || os.empty()) return t;
    oc = os[os.size() - 1];
    ic = is[is.size() - 1];
    rows = 1;
    for (size_t d = 0; d + 1 < os.size(); ++d) rows *= os[d];
  } else {
    return t;
  }
  if (oc <= 0 || ic <= 0 || rows <= 0) return t;
  t.tiled = true;
  t.out_channels = static_cast<uint64_t>(oc);
  t.in_channels = static_cast<uint64_t>(ic);
  t.oc_tiles = ceilDiv(t.out_channels, static_cast<uint64_t>(o.rows));
  t.ic_tiles = ceilDiv(t.in_channels, static_cast<uint64_t>(o.cols));
  t.oc_last = t.out_channels - (t.oc_tiles - 1) * static_cast<uint64_t>(o.rows);
  t.ic_last = t.in_channels - (t.ic_tiles - 1) * static_cast<uint64_t>(o.cols);
  const uint64_t cores = std::min<uint64_t>(static_cast<uint64_t>(o.cores), static_cast<uint64_t>(rows));
  const uint64_t base = static_cast<uint64_t>(rows) / cores;
  const uint64_t extra = static_cast<uint64_t>(rows) % cores;
  uint64_t first = 0;
  for (uint64_t c = 0; c < cores; ++c) {
    const uint64_t count = base + (c < extra ? 1 : 0);
    t.core_rows.push_back({first, count});
    first += count;
  }
  return t;
}

// Loads and instructions of a record under the optimisation levels (see
// docs/codegen-format.md).
Loads loadsOf(const Record& r, const EmitraOptions& o) {
  Loads l;
  const Tiling& t = r.tiling;
  if (t.tiled) {
    const uint64_t c = t.core_rows.size(), to = t.oc_tiles, ti = t.ic_tiles;
    const uint64_t ifm[4] = {c * to * ti, c * ti, c, 1};
    const uint64_t kernel[4] = {c * to * ti, c * to, to, 1};
    l.ifm = ifm[o.xlmopt];
    l.kernel = r.params.empty() ? 0 : kernel[o.klmopt];
    l.instr = l.ifm + l.kernel + (o.icropt ? 2 * c : c * to * ti + c * to);
  } else {
    l.ifm = o.icropt ? r.inputs.size() : r.operand_reads;
    l.kernel = r.params.size();
    l.instr = l.ifm + l.kernel + r.ops.size() + r.outputs.size();
  }
  return l;
}

std::string dumpJson(const nlohmann::json& j) {
  return j.dump(1, '\t', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json optionsJson(const EmitraOptions& o) {
  return {{"json", o.json},
          {"raw", o.raw},
          {"jr_path", o.jr_path.string()},
          {"log_path", o.log_path.string()},
          {"ddr_base", o.ddr_base},
          {"path", o.path},
          {"network", o.network},
          {"rows", o.rows},
          {"cols", o.cols},
          {"cores", o.cores},
          {"xlmopt", o.xlmopt},
          {"klmopt", o.klmopt},
          {"icropt", o.icropt},
          {"ocmopt", o.ocmopt},
          {"device_info", o.device_info},
          {"no_mergeops", o.no_mergeops},
          {"etmopt", o.etmopt}};
}

void checkOptions(const EmitraOptions& o) {
  ORVANE_CHECK(1 <= o.rows && o.rows <= 64, "rows must lie in 1..64, not {}", o.rows);
  ORVANE_CHECK(1 <= o.cols && o.cols <= 64, "cols must lie in 1..64, not {}", o.cols);
  ORVANE_CHECK(1 <= o.cores && o.cores <= 4, "cores must lie in 1..4, not {}", o.cores);
  ORVANE_CHECK(0 <= o.xlmopt && o.xlmopt <= 3, "xlmopt must lie in 0..3, not {}", o.xlmopt);
  ORVANE_CHECK(0 <= o.klmopt && o.klmopt <= 3, "klmopt must lie in 0..3, not {}", o.klmopt);
  ORVANE_CHECK(o.icropt == 0 || o.icropt == 1, "icropt must be 0 or 1, not {}", o.icropt);
  ORVANE_CHECK(-1 <= o.ocmopt && o.ocmopt <= 3,
               "ocmopt must be -1 (the better of schemes 1 and 2), 0 (none), 1, 2 or 3, not {}",
               o.ocmopt);
  ORVANE_CHECK(o.etmopt == -1 || o.etmopt == -2 || o.etmopt == 0,
               "etmopt must be -1 (reuse and reclaim), -2 (reclaim only) or 0 (neither), not {}",
               o.etmopt);
  ORVANE_CHECK(!o.jr_path.empty(), "jr_path is empty: the generator needs a folder for its output");
  CheckPathHoldsNoNul(o.jr_path.string(), "jr_path");
  CheckPathHoldsNoNul(o.log_path.string(), "log_path");
}

std::string typeOfRecord(const Record& record) {
  std::string type;
  for (const Operation& op : record.ops) {
    if (!type.empty()) type += "+";
    type += std::string(op->typeKey());
  }
  return type;
}

// A text as a JSON string, as the JSON library writes it.
std::string jsonString(const std::string& text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
  });
  return plain ? "\"" + text + "\"" : dumpJson(nlohmann::json(text));
}

// The summary in the JSON library's layout (keys in order, tab indents). The
// records are written straight into the text the library makes of the rest:
// a document of a thousand small objects costs more to build and print than
// all else the summary needs.
std::string summaryText(nlohmann::json head, const std::vector<Record>& records) {
  head["ops"] = nlohmann::json::array();
  std::string text = dumpJson(head);
  if (records.empty()) return text;
  // A string holds no line break (it is escaped), so this is the key.
  static constexpr std::string_view kNoOps = "\n\t\"ops\": []";
  const std::size_t at = text.find(kNoOps);
  ORVANE_CHECK(at != std::string::npos, "the summary has no list of operations");
  std::string ops = "\n\t\"ops\": [";
  const auto number = [&](auto v) {
    const fmt::format_int digits(v);
    ops.append(digits.data(), digits.size());
  };
  const auto field = [&](const char* key, uint64_t v) {
    ops += key;
    number(v);
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    ops += i != 0 ? ",\n\t\t{" : "\n\t\t{";
    field("\n\t\t\t\"ifm_loads\": ", r.loads.ifm);
    field(",\n\t\t\t\"instr_count\": ", r.loads.instr);
    field(",\n\t\t\t\"instr_offset\": ", r.instr_offset);
    field(",\n\t\t\t\"instr_size\": ", r.instr.size());
    field(",\n\t\t\t\"kernel_loads\": ", r.loads.kernel);
    ops += ",\n\t\t\t\"op_ids\": [";
    for (std::size_t k = 0; k < r.ops.size(); ++k) {
      ops += k != 0 ? ",\n\t\t\t\t" : "\n\t\t\t\t";
      number(r.ops[k]->op_id);
    }
    ops += r.ops.empty() ? "]" : "\n\t\t\t]";
    ops += ",\n\t\t\t\"type\": ";
    ops += jsonString(typeOfRecord(r));
    field(",\n\t\t\t\"weight_offset\": ", r.weight_offset);
    field(",\n\t\t\t\"weight_size\": ", r.weight_size);
    ops += "\n\t\t}";
  }
  ops += "\n\t]";
  text.replace(at, kNoOps.size(), ops);
  return text;
}

// The generated network: the network's inputs, one hardware operator per
// record (its instructions, the record's parameters, the ids it came from),
// and the outputs.
Network generatedNetwork(const Network& source, const std::vector<Record>& records,
                         OpKinds& kinds) {
  const zemi::NetworkNode* node = source.get();
  // Its parameters go to one file, whatever the source's swap mode.
  Network gen(node->name, node->framework_kind, node->framework_version, false, node->llm_mode,
              node->ai_target);
  std::map<int64_t, Value> mapped;  // value id in `source` -> value in `gen`
  std::map<int64_t, Params> params_copies;
  auto mapValues = [&](const std::vector<Value>& values) {
    Array<Value> result;
    for (const Value& v : values) {
      auto found = mapped.find(v->v_id);
      ORVANE_CHECK(found != mapped.end(), "value {} is read before any operation produces it",
                   v->v_id);
      result.push_back(found->second);
    }
    return result;
  };
  auto bindOutputs = [&](const std::vector<Value>& from, const Operation& to) {
    for (size_t i = 0; i < from.size(); ++i) mapped[from[i]->v_id] = to->outputs[i];
  };

  size_t next_record = 0;
  for (const Operation& op : source->ops) {
    const OpKind kind = kinds.of(op);
    if (kind == OpKind::kInput) {
      const std::vector<Value> outs = definedValues(op->outputs);
      Array<TensorType> types;
      for (const Value& v : outs) types.push_back(v.tensorType());
      zemi::Input input(types);
      gen.addOp(input);
      bindOutputs(outs, input);
    } else if (kind == OpKind::kOutput) {
      gen.addOp(zemi::Output(mapValues(definedValues(op->inputs))));
    } else if (next_record < records.size() && records[next_record].ops.front().same_as(op)) {
      const Record& record = records[next_record++];
      const std::string& bytes = record.instr;
      std::shared_ptr<uint8_t> data(new uint8_t[std::max<size_t>(bytes.size(), 1)],
                                    std::default_delete<uint8_t[]>());
      std::copy(bytes.begin(), bytes.end(), data.get());
      Params instr(data, bytes.size(), "",
                   TensorType(zemi::IntegerType::UInt8(),
                              Array<int64_t>({static_cast<int64_t>(bytes.size())}),
                              zemi::Layout::Default(1)),
                   zemi::make_host_mem(), false);
      Array<Params> params;
      for (const Params& p : record.params) {
        auto found = params_copies.find(p->v_id);
        if (found == params_copies.end()) {
          found = params_copies.emplace(p->v_id, zemi::Downcast<Params>(p.clone(1))).first;
        }
        params.push_back(found->second);
      }
      Array<int64_t> ids;
      for (const Operation& member : record.ops) ids.push_back(member->op_id);
      zemi::HardOp hard(mapValues(record.inputs), Array<Params>({instr}), params, ids,
                        zemi::Map<zemi::String, zemi::IntImm>(),
                        static_cast<int64_t>(record.ops.size()), Array<zemi::HardOp>());
      Array<TensorType> types;
      for (const Value& v : record.outputs) types.push_back(v.tensorType());
      hard.inferResults(types);
      gen.addOp(hard);
      bindOutputs(record.outputs, hard);
    }
  }
  return gen;
}

void writeLog(const fs::path& file, const std::string& name, const EmitraOptions& o,
              const std::string& family, const std::vector<Record>& records) {
  // Appended to, never truncated; a failed write (a full disk, a folder in the
  // way) is an Error, checked once the last byte is flushed.
  std::ofstream log(file, std::ios::app | std::ios::binary);
  ORVANE_CHECK(log.is_open(), "cannot write the log {}", file.string());
  log << "emitra: network " << name << ", family " << family << "\n";
  const nlohmann::json fields = optionsJson(o);
  for (auto item = fields.begin(); item != fields.end(); ++item) {
    log << item.key() << "=" << dumpJson(item.value()) << "\n";
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    log << "record " << i << ": ops";
    for (const Operation& op : r.ops) log << " " << op->op_id;
    log << " type " << typeOfRecord(r) << " instr_offset " << r.instr_offset << " instr_size "
        << r.instr.size() << " weight_offset " << r.weight_offset << " weight_size "
        << r.weight_size << "\n";
  }
  log.close();
  ORVANE_CHECK(!log.fail(), "cannot write the log {}", file.string());
}

// Why no record can be written for `op`, or none: a Conv1d/2d/3d or Matmul
// whose result is quantized needs its requantization scales (cut_scale).
std::optional<std::string> missingRequantization(const Operation& op) {
  const zemi::QuantizedScaleArray* cut = zemi::RequantizationScalesOf(op);
  if (cut == nullptr || zemi::ScaleCount(*cut) > 0) return std::nullopt;
  // An Add or Multiply without scales is computed on real values.
  if (dynamic_cast<const zemi::AddNode*>(op.get()) != nullptr ||
      dynamic_cast<const zemi::MultiplyNode*>(op.get()) != nullptr) {
    return std::nullopt;
  }
  for (const Value& out : op->outputs) {
    if (out.defined() && out.tensorType().defined() &&
        zemi::Downcast<zemi::QuantizedType>(out.tensorType()->element_dtype).defined()) {
      return fmt::format("its result {} is quantized, but it has no requantization scales (cut_scale)", out->v_id);
    }
  }
  return std::nullopt;
}

// What generating a network asks of its operation `op`, taking it as the
// writing does: every output placed (of known size) and written as a tensor
// entry; for an operation with a record its requantization scales, each of its
// parameters with data and written as an entry, and its attributes' text,
// which is returned. Error with the reason otherwise. What comes after (the
// grouping, the memory plan, the records' bytes) calls the same helpers on
// the same values and parameters, and refuses nothing else of an operation.
std::string takeOperation(const Operation& op, OpKinds& kinds) {
  ByteWriter scratch;
  const bool record = !kinds.isInputOrOutput(op);
  if (record) {
    // The one check first, so that the reason is the one every consumer gives.
    std::optional<std::string> refusal = missingRequantization(op);
    if (!refusal) refusal = zemi::RequantizationScaleProblem(op);
    if (refusal) ORVANE_THROW("{}", *refusal);
  }
  for (const Value& out : definedValues(op->outputs)) {
    knownBytes(out);
    writeShape(scratch, out, out.tensorType());
  }
  if (!record) return std::string();
  for (const Params& p : paramsOf(op)) {
    // Data read lazily are read before the records are written.
    ORVANE_CHECK(p.canReadData(), "parameter {} has no data to generate", p->v_id);
    writeShape(scratch, p, p.tensorType());
  }
  return zemi::detail::AttrsJson(op);
}

}  // namespace

std::string FamilyOf(const zemi::CompileTarget& target) {
  if (zemi::Downcast<zemi::PavoTarget>(target).defined()) return "pavo";
  if (zemi::Downcast<zemi::FerroTarget>(target).defined()) return "ferro";
  if (zemi::Downcast<zemi::PallasTarget>(target).defined()) return "pallas";
  ORVANE_THROW("the code generator serves the pavo, ferro and pallas families, not {}",
               target.defined() ? target->typeKey() : std::string("a network without target"));
}

std::optional<std::string> OperationRefusal(const Operation& op) {
  OpKinds kinds;
  try {
    takeOperation(op, kinds);
  } catch (const Error& error) {
    return error.message();
  }
  return std::nullopt;
}

EmitraOutputs Generate(const Network& source, const EmitraOptions& options,
                       const std::string& required_family) {
  // Everything is checked and built in memory before the first file is written.
  checkOptions(options);
  source.checkTypes();
  Network network = source;
  const std::string name = network->name;
  CheckFileNameComponent(name, "network name");
  const std::string family = FamilyOf(network->ai_target);
  ORVANE_CHECK(required_family.empty() || family == required_family,
               "this generator serves the {} family; the network's target is of the {} family",
               required_family, family);

  OpKinds kinds;
  std::map<const zemi::OperationNode*, std::string> attrs_of;  // each operation's attributes' text
  for (const Operation& op : network->ops) {
    try {
      attrs_of[op.get()] = takeOperation(op, kinds);
    } catch (const Error& error) {
      ORVANE_THROW("operation {} ({}) cannot be generated: {}", op->op_id, op->typeKey(), error.message());
    }
  }
  network.loadLazyParams();
  const bool merge = !options.no_mergeops;
  std::vector<Record> records = groupRecords(network, merge, kinds);
  const MemoryPlan plan = planMemory(network, records, options, kinds);

  ByteWriter weights;
  writeHeader(weights, "OVWB", merge, 0);
  uint32_t param_count = 0;
  ByteWriter instr;
  writeHeader(instr, "OVIS", merge, static_cast<uint32_t>(records.size()));
  instr.text(options.device_info);
  for (Record& record : records) {
    weights.padTo(kAlign);
    record.weight_offset = weights.size();
    for (const Params& p : record.params) {
      ORVANE_CHECK(p.hasData(), "parameter {} has no data to generate", p->v_id);
      weights.padTo(kAlign);
      record.param_offsets.push_back(weights.size());
      weights.raw(p->data.get(), p->data_bytes);
      ++param_count;
    }
    record.weight_size = weights.size() - record.weight_offset;
    record.tiling = tilingOf(record, options, kinds);
    record.loads = loadsOf(record, options);

    ByteWriter out;
    out.u32(0);  // the record's size, patched below
    out.u32(static_cast<uint32_t>(record.ops.size()));
    // Each operation's attributes as the network JSON writes them, compact.
    std::string attrs = "[";
    for (const Operation& op : record.ops) {
      out.i64(op->op_id);
      out.text(op->typeKey());
      if (attrs.size() > 1) attrs += ",";
      attrs += attrs_of.at(op.get());
    }
    attrs += "]";
    out.u32(static_cast<uint32_t>(record.inputs.size()));
    for (const Value& v : record.inputs) writeTensorEntry(out, v, plan);
    out.u32(static_cast<uint32_t>(record.outputs.size()));
    for (const Value& v : record.outputs) writeTensorEntry(out, v, plan);
    out.u32(static_cast<uint32_t>(record.params.size()));
    for (size_t i = 0; i < record.params.size(); ++i) {
      writeParamEntry(out, record.params[i], record.param_offsets[i]);
    }
    out.text(attrs);
    out.u64(record.weight_offset);
    out.u64(record.weight_size);
    const Tiling& t = record.tiling;
    out.u8(t.tiled ? 1 : 0);
    if (t.tiled) {
      out.u32(static_cast<uint32_t>(options.rows));
      out.u32(static_cast<uint32_t>(options.cols));
      out.u64(t.out_channels);
      out.u64(t.in_channels);
      out.u64(t.oc_tiles);
      out.u64(t.ic_tiles);
      out.u64(t.oc_last);
      out.u64(t.ic_last);
      out.u32(static_cast<uint32_t>(t.core_rows.size()));
      for (const auto& [first, count] : t.core_rows) {
        out.u64(first);
        out.u64(count);
      }
    }
    out.u64(record.loads.ifm);
    out.u64(record.loads.kernel);
    out.u64(record.loads.instr);
    out.patchU32(0, static_cast<uint32_t>(out.size()));
    record.instr = std::move(out.bytes());
    record.instr_offset = instr.size();
    instr.raw(record.instr.data(), record.instr.size());
  }
  weights.patchU32(8, param_count);

  const std::string summary_text = summaryText({{"format_version", kFormatVersion},
                                                 {"network", name},
                                                 {"family", family},
                                                 {"instr_bytes", instr.size()},
                                                 {"weight_bytes", weights.size()},
                                                 {"ddr_bytes", plan.ddr_bytes},
                                                 {"ocm_bytes", plan.ocm_bytes},
                                                 {"ocm_scheme", plan.ocm_scheme},
                                                 {"options", optionsJson(options)}},
                                                records);
  const Network gen = generatedNetwork(network, records, kinds);
  gen.validate();

  // The five files are one set: each goes to its temporary file first, and
  // only when all are complete are they put in place.
  const fs::path out_dir = options.jr_path;
  std::error_code error;
  fs::create_directories(out_dir, error);
  ORVANE_CHECK(!error, "cannot create jr_path {}: {}", out_dir.string(), error.message());
  EmitraOutputs outputs{(out_dir / (name + "_gen.json")).string(),
                        (out_dir / (name + "_gen.raw")).string()};
  AtomicFile instr_file(out_dir / (name + ".instr"), "instruction file");
  instr_file.write(instr.bytes().data(), instr.size());
  AtomicFile weights_file(out_dir / (name + ".weights"), "weight file");
  weights_file.write(weights.bytes().data(), weights.size());
  AtomicFile summary_file(out_dir / (name + ".summary.json"), "summary");
  summary_file.write(summary_text.data(), summary_text.size());
  AtomicFile gen_raw(outputs.gen_raw, "generated network's parameter file");
  AtomicFile gen_json(outputs.gen_json, "generated network JSON");
  zemi::detail::DumpParamsAndJson(gen, gen_raw.stream(), gen_json.stream());
  // The log first: a run whose log cannot be written replaces nothing.
  if (!options.log_path.empty()) {
    fs::create_directories(options.log_path, error);
    ORVANE_CHECK(!error, "cannot create log_path {}: {}", options.log_path.string(),
                 error.message());
    writeLog(options.log_path / (name + "_emitra.log"), name, options, family, records);
  }
  AtomicFile::CommitAll({&instr_file, &weights_file, &summary_file, &gen_raw, &gen_json});

  return outputs;
}

void emitra(const EmitraOptions& options) {
  const bool by_files = !options.json.empty() || !options.raw.empty();
  const bool by_name = !options.path.empty() || !options.network.empty();
  ORVANE_CHECK(by_files != by_name,
               "give the network either as json and raw or as path and network, exactly one pair");
  std::string json = options.json;
  std::string raw = options.raw;
  if (by_files) {
    ORVANE_CHECK(!json.empty() && !raw.empty(), "json and raw go together; one of them is empty");
    CheckPathHoldsNoNul(json, "json");
    CheckPathHoldsNoNul(raw, "raw");
  } else {
    ORVANE_CHECK(!options.path.empty() && !options.network.empty(),
                 "path and network go together; one of them is empty");
    CheckPathHoldsNoNul(options.path, "path");
    CheckFileNameComponent(options.network, "network");
    json = (fs::path(options.path) / (options.network + ".json")).string();
    raw = (fs::path(options.path) / (options.network + ".raw")).string();
  }
  checkOptions(options);
  Network network = Network::CreateFromJsonFile(json);
  network.loadParamsFromFile(raw);
  Generate(network, options);
}

}  // namespace cg
}  // namespace orvane
