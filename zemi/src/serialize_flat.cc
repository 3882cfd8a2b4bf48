// Flat network files: the network document as a FlatBuffers buffer
// (zemi/schema/network.fbs). A buffer is verified before anything in it is
// read; what it holds is then checked like a JSON file.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "network_generated.h"
#include "serialize_internal.h"

namespace orvane {
namespace zemi {

namespace fb = orvane::zemi::flat;
using Json = nlohmann::ordered_json;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

namespace {

constexpr int kMaxDepth = 64;

// ---- document -> buffer ----------------------------------------------------

// Writes nodes, sharing one copy of each repeated type or target object
// (every value of a network tends to carry the same few types).
class NodeWriter {
 public:
  explicit NodeWriter(FlatBufferBuilder& b) : b_(b) {}

  Offset<fb::Node> shared(const Json& j) {
    if (!j.is_object()) return node(j);
    std::string key = j.dump();
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    const Offset<fb::Node> written = node(j);
    cache_.emplace(std::move(key), written);
    return written;
  }

  Offset<fb::Node> node(const Json& j);

 private:
  FlatBufferBuilder& b_;
  std::unordered_map<std::string, Offset<fb::Node>> cache_;
};

Offset<fb::Node> NodeWriter::node(const Json& j) {
  FlatBufferBuilder& b = b_;
  switch (j.type()) {
    case Json::value_t::null:
      return fb::CreateNode(b, fb::Kind_Null);
    case Json::value_t::boolean:
      return fb::CreateNode(b, fb::Kind_Bool, j.get<bool>());
    case Json::value_t::number_integer:
      return fb::CreateNode(b, fb::Kind_Int, false, j.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fb::CreateNode(b, fb::Kind_UInt, false, 0, j.get<uint64_t>());
    case Json::value_t::number_float:
      return fb::CreateNode(b, fb::Kind_Float, false, 0, 0, j.get<double>());
    case Json::value_t::string:
      return fb::CreateNode(b, fb::Kind_String, false, 0, 0, 0.0,
                            b.CreateString(j.get_ref<const std::string&>()));
    case Json::value_t::array: {
      std::vector<Offset<fb::Node>> items;
      items.reserve(j.size());
      for (const Json& item : j) items.push_back(node(item));
      return fb::CreateNode(b, fb::Kind_Array, false, 0, 0, 0.0, 0, b.CreateVector(items));
    }
    case Json::value_t::object: {
      std::vector<Offset<fb::Node>> items;
      std::vector<Offset<flatbuffers::String>> keys;
      for (const auto& item : j.items()) {
        keys.push_back(b.CreateSharedString(item.key()));
        items.push_back(node(item.value()));
      }
      return fb::CreateNode(b, fb::Kind_Object, false, 0, 0, 0.0, 0, b.CreateVector(items),
                            b.CreateVector(keys));
    }
    default:
      ORVANE_THROW("a {} cannot be written to a flat network file", j.type_name());
  }
}

Offset<flatbuffers::String> text(FlatBufferBuilder& b, const Json& doc, const char* key) {
  return b.CreateSharedString(doc.at(key).get_ref<const std::string&>());
}

std::string buildFlat(const Json& doc) {
  FlatBufferBuilder b(1 << 16);
  NodeWriter nodes(b);
  std::vector<Offset<fb::Value>> values;
  for (const Json& v : doc.at("values")) {
    const bool params = v.at("kind") == "params";
    values.push_back(fb::CreateValue(b, v.at("id").get<int64_t>(), text(b, v, "name"),
                                     text(b, v, "kind"), nodes.shared(v.at("dtype")),
                                     nodes.shared(v.at("mtype")),
                                     params && v.at("allow_no_data").get<bool>(),
                                     params && v.at("swap").get<bool>()));
  }
  std::vector<Offset<fb::Operation>> ops;
  for (const Json& op : doc.at("ops")) {
    std::vector<int64_t> inputs;
    std::vector<uint32_t> empty_inputs;
    for (const Json& id : op.at("inputs")) {
      if (id.is_null()) {
        empty_inputs.push_back(static_cast<uint32_t>(inputs.size()));
        inputs.push_back(-1);
      } else {
        inputs.push_back(id.get<int64_t>());
      }
    }
    const std::vector<int64_t> outputs = op.at("outputs").get<std::vector<int64_t>>();
    ops.push_back(fb::CreateOperation(
        b, text(b, op, "type"), op.at("id").get<int64_t>(), text(b, op, "name"),
        b.CreateVector(inputs), empty_inputs.empty() ? 0 : b.CreateVector(empty_inputs),
        b.CreateVector(outputs), nodes.shared(op.at("compile_target")), nodes.shared(op.at("tags")),
        nodes.shared(op.at("attrs"))));
  }
  const auto format = text(b, doc, "format");
  const auto name = text(b, doc, "name");
  const auto framework_kind = text(b, doc, "framework_kind");
  const auto framework_version = text(b, doc, "framework_version");
  const auto zemi_version = text(b, doc, "orvane_zemi_version");
  const auto orvane_version = text(b, doc, "orvane_version");
  const auto md5 = text(b, doc, "params_md5");
  const auto ai_target = nodes.shared(doc.at("ai_target"));
  const auto tags = nodes.shared(doc.at("tags"));
  const auto value_list = b.CreateVector(values);
  const auto op_list = b.CreateVector(ops);
  fb::FinishNetworkBuffer(
      b, fb::CreateNetwork(b, format, doc.at("format_version").get<int64_t>(), name, framework_kind,
                           framework_version, zemi_version, orvane_version,
                           doc.at("swap_mode").get<bool>(), doc.at("llm_mode").get<bool>(),
                           doc.at("params_bytes").get<uint64_t>(), md5, ai_target, tags,
                           value_list, op_list));
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

// ---- buffer -> document ----------------------------------------------------

Json fromNode(const fb::Node* node, int depth) {
  ORVANE_CHECK(depth <= kMaxDepth, "the flat network file nests deeper than {} levels", kMaxDepth);
  if (node == nullptr) return nullptr;
  switch (node->kind()) {
    case fb::Kind_Null:
      return nullptr;
    case fb::Kind_Bool:
      return node->b();
    case fb::Kind_Int:
      return node->i();
    case fb::Kind_UInt:
      return node->u();
    case fb::Kind_Float:
      return node->f();
    case fb::Kind_String:
      return node->s() == nullptr ? std::string() : node->s()->str();
    case fb::Kind_Array: {
      Json out = Json::array();
      if (node->items() != nullptr) {
        for (const fb::Node* item : *node->items()) out.push_back(fromNode(item, depth + 1));
      }
      return out;
    }
    case fb::Kind_Object: {
      Json out = Json::object();
      const auto* keys = node->keys();
      const auto* items = node->items();
      const uint32_t count = keys == nullptr ? 0 : keys->size();
      ORVANE_CHECK(count == (items == nullptr ? 0 : items->size()),
                   "an object of the flat network file has {} keys but {} values", count,
                   items == nullptr ? 0 : items->size());
      for (uint32_t i = 0; i < count; ++i) {
        out[keys->Get(i)->str()] = fromNode(items->Get(i), depth + 1);
      }
      return out;
    }
    default:
      ORVANE_THROW("the flat network file holds a node of unknown kind {}",
                   static_cast<int>(node->kind()));
  }
}

void setText(Json& out, const char* key, const flatbuffers::String* s) {
  if (s != nullptr) out[key] = s->str();
}

// The value ids of an operation, copied out byte-wise: the verifier checks the
// bounds of a vector but only the alignment of its length, so the 8-byte
// elements of a damaged (or merely moved) buffer may sit misaligned.
std::vector<int64_t> valueIds(const flatbuffers::Vector<int64_t>* ids) {
  std::vector<int64_t> out;
  if (ids == nullptr) return out;
  out.resize(ids->size());
  if (!out.empty()) std::memcpy(out.data(), ids->Data(), out.size() * sizeof(int64_t));
  return out;
}

Json toDoc(const fb::Network* net) {
  Json doc = Json::object();
  setText(doc, "format", net->format());
  doc["format_version"] = net->format_version();
  setText(doc, "name", net->name());
  setText(doc, "framework_kind", net->framework_kind());
  setText(doc, "framework_version", net->framework_version());
  setText(doc, "orvane_zemi_version", net->orvane_zemi_version());
  setText(doc, "orvane_version", net->orvane_version());
  doc["swap_mode"] = net->swap_mode();
  doc["llm_mode"] = net->llm_mode();
  doc["params_bytes"] = net->params_bytes();
  setText(doc, "params_md5", net->params_md5());
  doc["ai_target"] = fromNode(net->ai_target(), 1);
  if (net->tags() != nullptr) doc["tags"] = fromNode(net->tags(), 1);

  Json values = Json::array();
  if (net->values() != nullptr) {
    for (const fb::Value* v : *net->values()) {
      Json entry = Json::object();
      entry["id"] = v->id();
      setText(entry, "name", v->name());
      setText(entry, "kind", v->kind());
      if (v->dtype() != nullptr) entry["dtype"] = fromNode(v->dtype(), 2);
      if (v->mtype() != nullptr) entry["mtype"] = fromNode(v->mtype(), 2);
      if (v->kind() != nullptr && v->kind()->str() == "params") {
        entry["allow_no_data"] = v->allow_no_data();
        entry["swap"] = v->swap();
      }
      values.push_back(std::move(entry));
    }
  }
  doc["values"] = std::move(values);

  Json ops = Json::array();
  if (net->ops() != nullptr) {
    std::size_t index = 0;
    for (const fb::Operation* op : *net->ops()) {
      Json entry = Json::object();
      setText(entry, "type", op->type());
      entry["id"] = op->id();
      setText(entry, "name", op->name());
      Json inputs = Json::array();
      if (op->inputs() != nullptr) {
        for (int64_t id : valueIds(op->inputs())) inputs.push_back(id);
      }
      if (op->empty_inputs() != nullptr) {
        for (uint32_t slot : *op->empty_inputs()) {
          ORVANE_CHECK(slot < inputs.size(), "ops[{}] marks input {} of {} empty", index, slot,
                       inputs.size());
          inputs[slot] = nullptr;
        }
      }
      entry["inputs"] = std::move(inputs);
      Json outputs = Json::array();
      if (op->outputs() != nullptr) {
        for (int64_t id : valueIds(op->outputs())) outputs.push_back(id);
      }
      entry["outputs"] = std::move(outputs);
      if (op->compile_target() != nullptr) {
        entry["compile_target"] = fromNode(op->compile_target(), 2);
      }
      if (op->tags() != nullptr) entry["tags"] = fromNode(op->tags(), 2);
      if (op->attrs() != nullptr) entry["attrs"] = fromNode(op->attrs(), 2);
      ops.push_back(std::move(entry));
      ++index;
    }
  }
  doc["ops"] = std::move(ops);
  return doc;
}

}  // namespace

void Network::dumpFlatToFile(const std::string& file_path, bool calc_md5, bool validate) const {
  if (validate) this->validate();
  Json doc = netdetail::networkToDoc(*this, calc_md5);
  const std::string buffer = buildFlat(doc);
  NetworkNode* node = const_cast<NetworkNode*>(get());
  node->params_bytes = doc["params_bytes"].get<uint64_t>();
  if (calc_md5) node->params_md5 = doc["params_md5"].get<std::string>();
  netdetail::writeFile(file_path, buffer, "flat network file");
}

Network Network::CreateFromFlat(const void* data, uint64_t size) {
  ORVANE_CHECK(data != nullptr || size == 0, "no flat network data");
  ORVANE_CHECK(size >= 8 && size < FLATBUFFERS_MAX_BUFFER_SIZE,
               "{} bytes are no flat network file", size);
  const auto* bytes = static_cast<const uint8_t*>(data);
  ORVANE_CHECK(fb::NetworkBufferHasIdentifier(bytes),
               "the data is no flat network file (its identifier is not {})",
               fb::NetworkIdentifier());
  flatbuffers::Verifier::Options options;
  options.max_depth = kMaxDepth;
  // Shared subtrees are verified once per reference; the limit keeps that
  // work proportional to the file.
  options.max_tables = static_cast<flatbuffers::uoffset_t>(
      std::max<uint64_t>(1000000, std::min<uint64_t>(size / 4, 0x7fffffff)));
  flatbuffers::Verifier verifier(bytes, static_cast<std::size_t>(size), options);
  ORVANE_CHECK(fb::VerifyNetworkBuffer(verifier), "the flat network file is damaged");
  try {
    return netdetail::networkFromDoc(toDoc(fb::GetNetwork(bytes)));
  } catch (const nlohmann::json::exception& e) {
    ORVANE_THROW("malformed flat network file: {}", e.what());
  }
}

Network Network::CreateFromFlatFile(const std::string& file_path) {
  const std::string content = netdetail::readFile(file_path, "flat network file");
  return CreateFromFlat(content.data(), content.size());
}

}  // namespace zemi
}  // namespace orvane
