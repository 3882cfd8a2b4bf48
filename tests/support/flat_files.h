// For network file tests: flat network files put together item by item from
// the schema, shaped as no writer would write them (one thing stored once and
// named from many places).
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <string>
#include <vector>

#include "network_generated.h"

namespace orvane {
namespace zemi {
namespace testing_support {

namespace fb = orvane::zemi::flat;
using FlatItems = std::vector<flatbuffers::Offset<fb::Item>>;

inline std::string finishedFlat(flatbuffers::FlatBufferBuilder& b,
                                flatbuffers::Offset<fb::Network> net) {
  b.Finish(net, fb::NetworkIdentifier());
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

// A flat file whose network tag "k" lists `count` objects, each with a slot
// of its own, all naming one content: an object of class `type` with the
// fields `fields`.
inline std::string slotsOnOneObject(uint32_t count, const std::string& type,
                                    const FlatItems& fields, flatbuffers::FlatBufferBuilder& b) {
  const std::vector<flatbuffers::Offset<fb::Object>> objects = {
      fb::CreateObjectDirect(b, type.c_str(), &fields),
      fb::CreateObjectDirect(b, "orvane::zemi::PavoTargetNode")};
  std::vector<uint32_t> slots(count, 0);
  slots.push_back(1);  // the ai_target's
  FlatItems listed;
  for (uint32_t k = 0; k < count; ++k) listed.push_back(fb::CreateItem(b, 0, fb::Kind_Object, k));
  const FlatItems tags = {fb::CreateItemDirect(b, "k", fb::Kind_List, 0, 0, 0, nullptr, nullptr,
                                               nullptr, nullptr, &listed)};
  return finishedFlat(b, fb::CreateNetworkDirect(b, "orvane-zemi-network", 2, "slots", "ONNX", "1.0",
                                                 "", "", false, false, 0, "",
                                                 static_cast<int32_t>(count), &tags, &objects,
                                                 nullptr, nullptr, &slots));
}

// What one content of slotsOnOneContent holds.
enum class Content {
  kFloats,  // a NormratioArray of `size` floats
  kText,    // an AttrFieldInfo whose name is a text of `size` bytes
  kBare,    // a HardOp that leaves every field out: each keeps what a new HardOp holds
};

inline std::string slotsOnOneContent(uint32_t count, uint32_t size,
                                     Content content = Content::kFloats) {
  flatbuffers::FlatBufferBuilder b;
  const bool text = content == Content::kText;
  const std::vector<float> data(content == Content::kFloats ? size : 0, 0.25f);
  const std::string name(text ? size : 0, 'n');
  FlatItems fields;
  if (content != Content::kBare) {
    fields.push_back(
        text ? fb::CreateItemDirect(b, "name", fb::Kind_Text, 0, 0, 0, name.c_str())
             : fb::CreateItemDirect(b, "data", fb::Kind_FloatList, 0, 0, 0, nullptr, nullptr, &data));
  }
  const char* type = content == Content::kFloats ? "orvane::zemi::NormratioArrayNode"
                     : text                      ? "orvane::zemi::AttrFieldInfoNode"
                                                 : "orvane::zemi::HardOpNode";
  return slotsOnOneObject(count, type, fields, b);
}

// A flat file of an Input that makes `values` values (ids 0, 1, ...) and
// `ops` Output operations that read value 0. Everything the operations and
// values hold is stored once and named by each of them: one list of
// `reads` inputs (each value 0), and one text of `name_bytes` bytes that
// names every value (`named_values`) or every Output (otherwise).
inline std::string sharedByOperations(uint32_t values, uint32_t ops, uint32_t reads,
                                      uint32_t name_bytes = 0, bool named_values = false) {
  flatbuffers::FlatBufferBuilder b;
  const auto inputs = b.CreateVector(std::vector<int64_t>(reads, 0));
  const auto name = name_bytes == 0 ? flatbuffers::Offset<flatbuffers::String>()
                                    : b.CreateString(std::string(name_bytes, 'n'));
  const auto output_type = b.CreateString("orvane::zemi::OutputNode");
  std::vector<flatbuffers::Offset<fb::Value>> value_list;
  std::vector<int64_t> made;
  for (uint32_t k = 0; k < values; ++k) {
    value_list.push_back(fb::CreateValue(b, k, named_values ? name : 0));
    made.push_back(k);
  }
  std::vector<flatbuffers::Offset<fb::Operation>> op_list = {fb::CreateOperation(
      b, b.CreateString("orvane::zemi::InputNode"), 0, 0, 0, 0, b.CreateVector(made))};
  for (uint32_t k = 0; k < ops; ++k) {
    op_list.push_back(fb::CreateOperation(b, output_type, 1 + k, named_values ? 0 : name, inputs));
  }
  const std::vector<flatbuffers::Offset<fb::Object>> objects = {
      fb::CreateObjectDirect(b, "orvane::zemi::PavoTargetNode")};
  const std::vector<uint32_t> slots = {0};
  return finishedFlat(b, fb::CreateNetworkDirect(b, "orvane-zemi-network", 2, "shared", "ONNX",
                                                 "1.0", "", "", false, false, 0, "", 0, nullptr,
                                                 &objects, &value_list, &op_list, &slots));
}

}  // namespace testing_support
}  // namespace zemi
}  // namespace orvane
