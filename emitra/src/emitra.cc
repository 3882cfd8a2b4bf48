// The code generator: one record per operation (or per operation merged with
// the activations that follow it), activations placed in DDR one after
// another, parameters packed into a weight blob, and a network of hardware
// operators that stands for what was generated.
#include "orvane-emitra/emitra.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane-utils/files.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/ops/hard_op.h"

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

constexpr uint16_t kFormatVersion = 1;
constexpr uint64_t kAlign = 64;

// Little-endian byte output.
class ByteWriter {
 public:
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void i64(int64_t v) { put(static_cast<uint64_t>(v), 8); }
  void text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes_ += s;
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
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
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

bool isInputOrOutput(const Operation& op) {
  return zemi::Downcast<zemi::Input>(op).defined() || zemi::Downcast<zemi::Output>(op).defined();
}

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

struct Record {
  std::vector<Operation> ops;
  std::vector<Value> inputs;   // activations read from outside the record
  std::vector<Value> outputs;  // activations the record produces
  std::vector<Params> params;
  uint64_t weight_offset = 0;
  uint64_t weight_size = 0;
  uint64_t instr_offset = 0;
  std::string instr;  // the record's bytes
};

// Groups the operations into records. An activation whose only input is the
// only use of the previous operation's only output joins that operation.
std::vector<Record> groupRecords(const Network& network, bool merge) {
  std::vector<Record> records;
  for (const Operation& op : network->ops) {
    if (isInputOrOutput(op)) continue;
    if (merge && !records.empty() && op->isActivate() && op->inputs.size() == 1) {
      const Operation& prev = records.back().ops.back();
      const Value& in = op->inputs[0];
      if (prev->outputs.size() == 1 && in.defined() && in.same_as(prev->outputs[0]) &&
          in.getUsesNum() == 1) {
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
        if (!inside.count(in.get()) &&
            std::none_of(record.inputs.begin(), record.inputs.end(),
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

// DDR addresses of the activations: one after another from ddr_base, each at
// a multiple of 64 bytes, in order of first appearance.
class DdrPlan {
 public:
  explicit DdrPlan(uint64_t base) : base_(base), cursor_(base) {}

  uint64_t addressOf(const Value& v) {
    auto found = addresses_.find(v->v_id);
    if (found != addresses_.end()) return found->second;
    const TensorType type = v.tensorType();
    ORVANE_CHECK(type.defined() && !type.hasNegativeDim(),
                 "value {} has no known size and cannot be placed in DDR", v->v_id);
    const uint64_t size = type.bytes();
    const uint64_t pad = (kAlign - cursor_ % kAlign) % kAlign;
    ORVANE_CHECK(cursor_ <= UINT64_MAX - pad && cursor_ + pad <= UINT64_MAX - size,
                 "activations from ddr_base {} pass the end of the 64-bit address space at value {}",
                 base_, v->v_id);
    const uint64_t address = cursor_ + pad;
    cursor_ = address + size;
    addresses_.emplace(v->v_id, address);
    return address;
  }

 private:
  uint64_t base_;
  uint64_t cursor_;
  std::map<int64_t, uint64_t> addresses_;
};

void writeTensorEntry(ByteWriter& out, const Value& v, DdrPlan& ddr) {
  const uint64_t address = ddr.addressOf(v);
  const TensorType type = v.tensorType();
  out.i64(v->v_id);
  out.u32(static_cast<uint32_t>(type->shape.size()));
  for (int64_t d : type->shape) out.i64(d);
  out.text(type->element_dtype.defined() ? type->element_dtype->toText() : std::string());
  out.u64(address);
}

// Each operation's attributes as the network file writes them, by op id.
std::map<int64_t, nlohmann::json> attributesById(const Network& network) {
  std::ostringstream text;
  network.dumpJson(text, false);
  const nlohmann::json doc = nlohmann::json::parse(text.str());
  std::map<int64_t, nlohmann::json> result;
  for (const nlohmann::json& op : doc.at("ops")) {
    result[op.at("id").get<int64_t>()] = op.value("attrs", nlohmann::json::object());
  }
  return result;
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
  ORVANE_CHECK(!o.jr_path.empty(), "jr_path is empty: the generator needs a folder for its output");
}

std::string typeOfRecord(const Record& record) {
  std::string type;
  for (const Operation& op : record.ops) {
    if (!type.empty()) type += "+";
    type += std::string(op->typeKey());
  }
  return type;
}

// The generated network: the network's inputs, one hardware operator per
// record (its instructions, the record's parameters, the ids it came from),
// and the outputs.
Network generatedNetwork(const Network& source, const std::vector<Record>& records) {
  const zemi::NetworkNode* node = source.get();
  Network gen(node->name, node->framework_kind, node->framework_version, node->swap_mode,
              node->llm_mode, node->ai_target);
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
    if (zemi::Downcast<zemi::Input>(op).defined()) {
      const std::vector<Value> outs = definedValues(op->outputs);
      Array<TensorType> types;
      for (const Value& v : outs) types.push_back(v.tensorType());
      zemi::Input input(types);
      gen.addOp(input);
      bindOutputs(outs, input);
    } else if (zemi::Downcast<zemi::Output>(op).defined()) {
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
  std::ofstream log(file, std::ios::app);
  if (!log) return;  // logging never fails a run
  log << "emitra: network " << name << ", family " << family << "\n";
  const nlohmann::json fields = optionsJson(o);
  for (auto item = fields.begin(); item != fields.end(); ++item) {
    log << item.key() << "=" << item.value().dump() << "\n";
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    log << "record " << i << ": ops";
    for (const Operation& op : r.ops) log << " " << op->op_id;
    log << " type " << typeOfRecord(r) << " instr_offset " << r.instr_offset << " instr_size "
        << r.instr.size() << " weight_offset " << r.weight_offset << " weight_size "
        << r.weight_size << "\n";
  }
}

}  // namespace

std::string FamilyOf(const zemi::CompileTarget& target) {
  if (zemi::Downcast<zemi::PavoTarget>(target).defined()) return "pavo";
  if (zemi::Downcast<zemi::FerroTarget>(target).defined()) return "ferro";
  if (zemi::Downcast<zemi::PallasTarget>(target).defined()) return "pallas";
  ORVANE_THROW("the code generator serves the pavo, ferro and pallas families, not {}",
               target.defined() ? target->typeKey() : std::string("a network without target"));
}

EmitraOutputs Generate(const Network& source, const EmitraOptions& options,
                       const std::string& required_family) {
  // Everything is checked and built in memory before the first file is written.
  checkOptions(options);
  Network network = source;
  const std::string name = network->name;
  CheckFileNameComponent(name, "network name");
  const std::string family = FamilyOf(network->ai_target);
  ORVANE_CHECK(required_family.empty() || family == required_family,
               "this generator serves the {} family; the network's target is of the {} family",
               required_family, family);

  network.loadLazyParams();
  const bool merge = !options.no_mergeops;
  std::vector<Record> records = groupRecords(network, merge);
  const std::map<int64_t, nlohmann::json> attributes = attributesById(network);

  ByteWriter weights;
  writeHeader(weights, "OVWB", merge, 0);
  uint32_t param_count = 0;
  DdrPlan ddr(options.ddr_base);
  ByteWriter instr;
  writeHeader(instr, "OVIS", merge, static_cast<uint32_t>(records.size()));
  for (Record& record : records) {
    weights.padTo(kAlign);
    record.weight_offset = weights.size();
    for (const Params& p : record.params) {
      ORVANE_CHECK(p.hasData(), "parameter {} has no data to generate", p->v_id);
      weights.padTo(kAlign);
      weights.raw(p->data.get(), p->data_bytes);
      ++param_count;
    }
    record.weight_size = weights.size() - record.weight_offset;

    ByteWriter out;
    out.u32(0);  // the record's size, patched below
    out.u32(static_cast<uint32_t>(record.ops.size()));
    nlohmann::json attrs = nlohmann::json::array();
    for (const Operation& op : record.ops) {
      out.i64(op->op_id);
      out.text(std::string(op->typeKey()));
      auto found = attributes.find(op->op_id);
      attrs.push_back(found != attributes.end() ? found->second : nlohmann::json::object());
    }
    out.u32(static_cast<uint32_t>(record.inputs.size()));
    for (const Value& v : record.inputs) writeTensorEntry(out, v, ddr);
    out.u32(static_cast<uint32_t>(record.outputs.size()));
    for (const Value& v : record.outputs) writeTensorEntry(out, v, ddr);
    out.text(attrs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    out.u64(record.weight_offset);
    out.u64(record.weight_size);
    out.patchU32(0, static_cast<uint32_t>(out.size()));
    record.instr = std::move(out.bytes());
    record.instr_offset = instr.size();
    instr.raw(record.instr.data(), record.instr.size());
  }
  weights.patchU32(8, param_count);

  nlohmann::json summary = {{"format_version", kFormatVersion},
                            {"network", name},
                            {"family", family},
                            {"instr_bytes", instr.size()},
                            {"weight_bytes", weights.size()},
                            {"options", optionsJson(options)},
                            {"ops", nlohmann::json::array()}};
  for (const Record& r : records) {
    nlohmann::json ids = nlohmann::json::array();
    for (const Operation& op : r.ops) ids.push_back(op->op_id);
    summary["ops"].push_back({{"op_ids", ids},
                              {"type", typeOfRecord(r)},
                              {"instr_offset", r.instr_offset},
                              {"instr_size", r.instr.size()},
                              {"weight_offset", r.weight_offset},
                              {"weight_size", r.weight_size}});
  }
  const Network gen = generatedNetwork(network, records);

  const fs::path out_dir = options.jr_path;
  std::error_code error;
  fs::create_directories(out_dir, error);
  ORVANE_CHECK(!error, "cannot create jr_path {}: {}", out_dir.string(), error.message());
  WriteFileAtomically(out_dir / (name + ".instr"), instr.bytes());
  WriteFileAtomically(out_dir / (name + ".weights"), weights.bytes());
  WriteFileAtomically(out_dir / (name + ".summary.json"), dumpJson(summary));
  EmitraOutputs outputs{(out_dir / (name + "_gen.json")).string(),
                        (out_dir / (name + "_gen.raw")).string()};
  gen.dumpJsonAndParams(outputs.gen_json, outputs.gen_raw);

  if (!options.log_path.empty()) {
    fs::create_directories(options.log_path, error);
    ORVANE_CHECK(!error, "cannot create log_path {}: {}", options.log_path.string(),
                 error.message());
    writeLog(options.log_path / (name + "_emitra.log"), name, options, family, records);
  }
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
  } else {
    ORVANE_CHECK(!options.path.empty() && !options.network.empty(),
                 "path and network go together; one of them is empty");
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
