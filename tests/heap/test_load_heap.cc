// What a load of a network file takes from the heap, counted block by block:
// this program replaces the allocation functions, so every block a load takes
// (the objects it builds, the network's lookups, the parser's and the reader's
// own, large mapped blocks too) counts at the size the allocator gave it.
// Whatever a file holds, JSON or flat, the heap a load holds when it ends and
// the most it held meanwhile stay within what it counted, and so within the
// bound (32 times the file's size and 64 KiB), whether the file loads or is
// refused on the way.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "file_classes_seam.h"
#include "load_count_seam.h"
#include "serialize_internal.h"
#include "orvane-zemi/core/attrs.h"
#include "orvane-zemi/core/compile_target.h"
#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/ops/hard_op.h"
#include "../cpp/test_util.h"
#include "../support/flat_files.h"

// ---------------------------------------------------------------------------
// Every block, counted: what the allocator gives (its usable size) and the
// word in front of it.

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

int64_t blockBytes(void* p) { return static_cast<int64_t>(malloc_usable_size(p) + sizeof(std::size_t)); }

void* taken(void* p) {
  if (p == nullptr) return p;
  const int64_t live = g_live.fetch_add(blockBytes(p)) + blockBytes(p);
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void given(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(blockBytes(p));
  std::free(p);
}

void* take(std::size_t n) { return taken(std::malloc(n == 0 ? 1 : n)); }

void* takeAligned(std::size_t n, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  return taken(std::aligned_alloc(a, (n + a - 1) / a * a));
}

}  // namespace

#include "../support/replaced_allocation.h"

namespace orvane {
namespace zemi {
namespace heaptest {

using namespace testing_support;

constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024;

// What a load of a file of `size` bytes may take at most.
uint64_t bound(uint64_t size) { return netdetail::kBuildMultiple * size + netdetail::kBuildAllowance; }

// A network file, and what a load of it must come to: load, be refused for
// what it would take, or either (only the heap is asked).
struct File {
  enum Kind { kJson, kFlat } kind;
  std::string bytes;
  enum Outcome { kLoads, kRefused, kEither } outcome = kEither;
  // Checks what it loaded.
  std::function<void(const Network&)> check;
};

struct Load {
  std::string road;
  bool loaded = false;
  std::string report;  // of the Error
  uint64_t held = 0;   // when the load ended, the network still held
  uint64_t peak = 0;   // the most while it ran
  uint64_t counted = 0;  // the most it counted at once (LastLoadCounted)
};

// Loads `file` by every road there is to it (a JSON file or stream, a flat
// file), counting the heap each takes.
std::vector<Load> loadAll(const File& file, const std::function<void(const Network&)>& check) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-heap-XXXXXX").string();
  const std::string dir = mkdtemp(pattern.data());
  const std::string path = dir + (file.kind == File::kJson ? "/n.json" : "/n.flat");
  std::ofstream(path, std::ios::binary) << file.bytes;
  std::vector<std::pair<std::string, std::function<Network()>>> roads;
  std::istringstream stream(file.bytes);  // the caller's, made before
  if (file.kind == File::kJson) {
    roads.emplace_back("JSON file", [&] { return Network::CreateFromJsonFile(path); });
    roads.emplace_back("JSON stream", [&] { return Network::CreateFromJson(stream); });
  } else {
    roads.emplace_back("flat file", [&] { return Network::CreateFromFlatFile(path); });
  }
  std::vector<Load> loads;
  for (const auto& road : roads) {
    Load load;
    load.road = road.first;
    const int64_t before = g_live.load();
    g_peak.store(before);
    {
      Network network;
      try {
        network = road.second();
        load.loaded = true;
      } catch (const Error& e) {
        load.report = e.what();
      }
      load.held = static_cast<uint64_t>(std::max<int64_t>(0, g_live.load() - before));
      if (load.loaded && check) check(network);
    }
    load.peak = static_cast<uint64_t>(g_peak.load() - before);
    load.counted = netdetail::LastLoadCounted();
    loads.push_back(load);
  }
  std::filesystem::remove_all(dir);
  return loads;
}

// Checks every load of `file` against what it counted, the bound and its
// outcome. What a load takes besides what it counts (the path, the report of
// a refusal, a few small blocks) stays within the allowance.
void expectWithinBound(const std::string& what, const File& file) {
  SCOPED_TRACE(what);
  const uint64_t size = file.bytes.size();
  for (const Load& load : loadAll(file, file.check)) {
    SCOPED_TRACE(load.road);
    EXPECT_LE(load.held, bound(size)) << load.held / double(size) << " times the file";
    EXPECT_LE(load.peak, bound(size)) << load.peak / double(size) << " times the file";
    EXPECT_LE(load.peak, load.counted + netdetail::kBuildAllowance)
        << load.peak / double(size) << " times the file taken, " << load.counted / double(size)
        << " counted";
    if (file.outcome == File::kLoads) EXPECT_TRUE(load.loaded) << load.report;
    if (file.outcome == File::kRefused) {
      EXPECT_FALSE(load.loaded);
      EXPECT_NE(load.report.find("is refused: what it holds would take more than " +
                                 std::to_string(netdetail::kBuildMultiple) + " times its " +
                                 std::to_string(size) + " bytes"),
                std::string::npos)
          << load.report;
    }
  }
}

// A JSON network without operations whose tags are `tags` (the text of an
// object), written without white space.
std::string jsonWithTags(const std::string& tags) {
  return R"({"format":"orvane-zemi-network","format_version":1,"name":"n","framework_kind":"ONNX",)"
         R"("params_bytes":0,"params_md5":"","ai_target":{"$type":"orvane::zemi::PavoTargetNode"},)"
         R"("tags":)" + tags + R"(,"values":[],"ops":[]})";
}

// `count` times `item`, as a JSON list.
std::string jsonList(const std::string& item, uint32_t count) {
  std::string out = "[";
  for (uint32_t k = 0; k < count; ++k) out += (k == 0 ? "" : ",") + item;
  return out + "]";
}

// The objects a tag "k" of a loaded network lists.
Array<ObjectRef> listed(const Network& loaded) {
  return Downcast<Array<ObjectRef>>(loaded.getTag("k").value());
}

// ---------------------------------------------------------------------------

// The shapes that took most: objects whose class holds much by default,
// written as little text; one stored thing named from many places of a flat
// file; one input named over and over. Each is refused before it takes more
// than the bound, and the same shape a few times loads whole (and within the
// bound). Tags of empty lists and lists of empty maps, written tightly, take
// less than the densest files the writers write: they load, within the bound.
constexpr uint32_t kReads = 20000;

TEST(LoadHeap, ShapesThatTakeMostStayWithinTheBound) {
  const std::string bare_hard_op = R"({"$type":"orvane::zemi::HardOpNode"})";
  auto bareHardOps = [](uint32_t n) {
    return [n](const Network& loaded) {
      ASSERT_EQ(listed(loaded).size(), n);
      for (const ObjectRef& item : listed(loaded)) {
        const auto op = Downcast<HardOp>(item);
        EXPECT_TRUE(op->sub_hard_ops.defined() && op->sub_hard_ops.size() == 0);
        EXPECT_TRUE(op->device_info.defined() && op->device_info.size() == 0);
        EXPECT_EQ(op->layer_count, 0);
      }
    };
  };
  auto emptyListTags = [](uint32_t n) {
    std::string tags = "{";
    for (uint32_t k = 0; k < n; ++k) tags += (k == 0 ? "\"t" : ",\"t") + std::to_string(k) + "\":[]";
    return tags + "}";
  };
  auto flatEmptyListTags = [](uint32_t n) {
    flatbuffers::FlatBufferBuilder b;
    FlatItems tags;
    for (uint32_t k = 0; k < n; ++k) {
      tags.push_back(fb::CreateItemDirect(b, ("t" + std::to_string(k)).c_str(), fb::Kind_List));
    }
    const std::vector<flatbuffers::Offset<fb::Object>> objects = {
        fb::CreateObjectDirect(b, "orvane::zemi::PavoTargetNode")};
    const std::vector<uint32_t> slots = {0};
    return finishedFlat(b, fb::CreateNetworkDirect(b, "orvane-zemi-network", 2, "tags", "ONNX", "1.0",
                                                   "", "", false, false, 0, "", 0, &tags, &objects,
                                                   nullptr, nullptr, &slots));
  };
  auto oneInputRead = [](uint32_t n) {
    return R"({"format":"orvane-zemi-network","format_version":1,"name":"n","framework_kind":"ONNX",)"
           R"("params_bytes":0,"params_md5":"","ai_target":{"$type":"orvane::zemi::PavoTargetNode"},)"
           R"("tags":{},"values":[{"id":0,"kind":"value"}],"ops":[)"
           R"({"type":"orvane::zemi::InputNode","id":0,"inputs":[],"outputs":[0]},)"
           R"({"type":"orvane::zemi::OutputNode","id":1,"inputs":)" +
           jsonList("0", n) + R"(,"outputs":[]}]})";
  };
  auto listedApart = [](uint32_t n, const std::function<void(const ObjectRef&)>& each) {
    return [n, each](const Network& loaded) {
      const Array<ObjectRef> items = listed(loaded);
      ASSERT_EQ(items.size(), n);
      for (int64_t k = 0; k < static_cast<int64_t>(n); ++k) {
        if (k > 0) EXPECT_FALSE(items[k - 1].same_as(items[k])) << k;
        each(items[k]);
      }
    };
  };
  struct Shape {
    const char* what;
    File::Kind kind;
    std::function<std::string(uint32_t)> write;
    uint32_t few, many;  // the first loads, the second would take far too much (or is many)
    std::function<std::function<void(const Network&)>(uint32_t)> check;  // of what `few` loads
    File::Outcome many_outcome = File::kRefused;
  };
  const Shape shapes[] = {
      {"JSON: HardOps without fields in one tag", File::kJson,
       [&](uint32_t n) { return jsonWithTags("{\"k\":" + jsonList(bare_hard_op, n) + "}"); }, 3,
       20000, bareHardOps},
      {"flat: one HardOp without fields named from many slots", File::kFlat,
       [](uint32_t n) { return slotsOnOneContent(n, 0, Content::kBare); }, 3, 20000, bareHardOps},
      {"JSON: tags of empty lists", File::kJson,
       [&](uint32_t n) { return jsonWithTags(emptyListTags(n)); }, 3, 30000,
       [](uint32_t n) {
         return [n](const Network& loaded) { EXPECT_EQ(loaded->tags.size(), n); };
       },
       File::kLoads},
      {"JSON: a list of empty maps", File::kJson,
       [&](uint32_t n) { return jsonWithTags("{\"k\":" + jsonList(R"({"$map":[]})", n) + "}"); }, 3,
       30000,
       [](uint32_t n) {
         return [n](const Network& loaded) {
           ASSERT_EQ(listed(loaded).size(), n);
           for (const ObjectRef& item : listed(loaded)) {
             EXPECT_EQ((Downcast<Map<ObjectRef, ObjectRef>>(item).size()), 0u);
           }
         };
       },
       File::kLoads},
      // Its tags are not written as tightly: it may load.
      {"flat: tags of empty lists", File::kFlat, flatEmptyListTags, 3, 30000,
       [](uint32_t n) {
         return [n](const Network& loaded) { EXPECT_EQ(loaded->tags.size(), n); };
       },
       File::kEither},
      {"JSON: one input read 100,000 times", File::kJson, oneInputRead, 3, 100000,
       [](uint32_t n) {
         return [n](const Network& loaded) { EXPECT_EQ(loaded[1]->inputs.size(), n); };
       }},
      {"flat: slots on one content of 1 MiB of floats", File::kFlat,
       [](uint32_t n) { return slotsOnOneContent(n, kMiB / 4); }, 3, 3000,
       [&](uint32_t n) {
         return listedApart(n, [](const ObjectRef& item) {
           const auto array = Downcast<NormratioArray>(item);
           EXPECT_EQ(array->data.size(), kMiB / 4);
           EXPECT_EQ(array->data[kMiB / 4 - 1], 0.25f);
         });
       }},
      {"flat: slots on one content whose text item is 1 MiB long", File::kFlat,
       [](uint32_t n) { return slotsOnOneContent(n, kMiB, Content::kText); }, 3, 200,
       [&](uint32_t n) {
         return listedApart(n, [](const ObjectRef& item) {
           EXPECT_EQ(Downcast<AttrFieldInfo>(item)->name, std::string(kMiB, 'n'));
         });
       }},
      {"flat: operations on one list of 20,000 inputs", File::kFlat,
       [](uint32_t n) { return sharedByOperations(1, n, kReads); }, 1, 300,
       [](uint32_t n) {
         return [n](const Network& loaded) {
           ASSERT_EQ(loaded->ops.size(), n + 1);
           const Value read = loaded[0]->outputs[0];
           for (uint32_t k = 1; k <= n; ++k) {
             const Array<Value> inputs = loaded[k]->inputs;
             ASSERT_EQ(inputs.size(), kReads);
             EXPECT_TRUE(inputs[0].same_as(read) && inputs[kReads - 1].same_as(read));
           }
           EXPECT_EQ(loaded->usesOf(read->v_id).size(), uint64_t{n} * kReads);
         };
       }},
      {"flat: values named by one text of 1 MiB", File::kFlat,
       [](uint32_t n) { return sharedByOperations(n, 1, 1, kMiB, true); }, 3, 200,
       [](uint32_t n) {
         return [n](const Network& loaded) {
           const Array<Value> made = loaded[0]->outputs;
           ASSERT_EQ(made.size(), n);
           for (const Value& v : made) EXPECT_EQ(v->name, std::string(kMiB, 'n'));
         };
       }},
      {"flat: operations named by one text of 1 MiB", File::kFlat,
       [](uint32_t n) { return sharedByOperations(1, n, 1, kMiB); }, 3, 200,
       [](uint32_t n) {
         return [n](const Network& loaded) {
           ASSERT_EQ(loaded->ops.size(), n + 1);
           for (uint32_t k = 1; k <= n; ++k) EXPECT_EQ(loaded[k]->name, std::string(kMiB, 'n'));
         };
       }},
  };
  for (const Shape& shape : shapes) {
    File few{shape.kind, shape.write(shape.few), File::kLoads, shape.check(shape.few)};
    expectWithinBound(std::string(shape.what) + ", a few", few);
    File many{shape.kind, shape.write(shape.many), shape.many_outcome, nullptr};
    EXPECT_LT(many.bytes.size(), 1200 * kKiB) << shape.what;
    expectWithinBound(std::string(shape.what) + ", many", many);
  }
}

// Every class a file may name, as the objects of a tag that leave all their
// fields out (each keeps what a new object of its class holds): in JSON, one
// object written after the other; in a flat file, one content named from
// every slot. Whether it loads or is refused (by the bound, or because the
// class's objects cannot be made that way), it takes no more than the bound.
TEST(LoadHeap, ObjectsOfEveryClassStayWithinTheBound) {
  std::vector<std::string> keys = detail::ObjectNodeTypeKeys();
  for (const std::string& key : Operation::NodeTypeKeys()) keys.push_back(key);
  ASSERT_GT(keys.size(), 100u);
  constexpr uint32_t kCount = 2000;
  for (const std::string& key : keys) {
    const std::string bare = "{\"$type\":\"" + key + "\"}";
    const std::string json = jsonWithTags("{\"k\":" + jsonList(bare, kCount) + "}");
    expectWithinBound(key + " (JSON)", File{File::kJson, json, File::kEither, nullptr});
    flatbuffers::FlatBufferBuilder b;
    const std::string flat = slotsOnOneObject(kCount, key, {}, b);
    expectWithinBound(key + " (flat)", File{File::kFlat, flat, File::kEither, nullptr});
  }
}

// What the writers write loads, within the bound: a chain of operations with
// their types, and a network of many small objects (empty lists and texts, a
// map of short texts), of which a load takes many times the bytes that write
// them.
TEST(LoadHeap, WhatTheWritersWriteLoadsWithinTheBound) {
  const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-heap-XXXXXX").string();
    return std::string(mkdtemp(pattern.data()));
  }();
  auto written = [&](const Network& net) {
    net.dumpJsonToFile(dir + "/n.json", true, false);
    net.dumpFlatToFile(dir + "/n.flat", true, false);
    auto read = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    return std::make_pair(read(dir + "/n.json"), read(dir + "/n.flat"));
  };

  Network chain("chain", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget());
  {
    Input input(Array<TensorType>({TensorType(FloatType::FP32(), {1, 8}, Layout::Default(2))}));
    chain.addOp(input);
    Value v = input->outputs[0];
    for (int k = 0; k < 2000; ++k) {
      Operation relu = Operation::MakeByTypeKey("orvane::zemi::ReLUNode");
      relu.setInputs(Array<Value>({v}));
      relu.inferResults(true);
      chain.addOp(relu);
      v = relu->outputs[0];
    }
    chain.addOp(Output(Array<Value>({v})));
  }
  constexpr int kCount = 20000;
  Network small("small", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget());
  {
    Array<ObjectRef> lists, texts;
    Map<String, ObjectRef> map;
    for (int k = 0; k < kCount; ++k) {
      lists.push_back(Array<ObjectRef>());
      texts.push_back(String(""));
      map.set(String(std::to_string(k)), String(""));
    }
    small.setTag("l", lists).setTag("t", texts).setTag("m", map);
  }
  for (const auto& made : {std::make_pair("a chain of 2,000 operations", chain),
                           std::make_pair("many small objects", small)}) {
    const std::string what = made.first;
    const Network& net = made.second;
    const auto [json, flat] = written(net);
    const auto check = [&](const Network& loaded) {
      EXPECT_EQ(loaded->ops.size(), net->ops.size());
      EXPECT_EQ(loaded->tags.size(), net->tags.size());
      net->tags.forEach([&](const String& key, const ObjectRef& tag) {
        const ObjectRef back = loaded.getTag(key.str()).value();
        if (const auto* list = dynamic_cast<const ArrayNode<ObjectRef>*>(tag.get())) {
          EXPECT_EQ(Downcast<Array<ObjectRef>>(back).size(), list->data.size()) << key.str();
        } else {
          EXPECT_EQ((Downcast<Map<String, ObjectRef>>(back).size()), uint64_t{kCount}) << key.str();
        }
      });
    };
    expectWithinBound(what + " (JSON)", File{File::kJson, json, File::kLoads, check});
    expectWithinBound(what + " (flat)", File{File::kFlat, flat, File::kLoads, check});
  }
  std::filesystem::remove_all(dir);
}

// Files the writers of an earlier version wrote (tests/heap/written,
// make_written.py there), as dense as a network the API builds makes them:
// short text tags on the network and on one operation, an operation reading
// one value many times, a chain of operations without attributes as a flat
// file, HardOps with their empty lists and maps. Each loads, within the bound.
TEST(LoadHeap, FilesEarlierWritersWroteLoad) {
  const char* dir = std::getenv("ORVANE_WRITTEN_FILES");
  ASSERT_NE(dir, nullptr) << "ORVANE_WRITTEN_FILES names the folder of the files";
  auto tagged = [](uint64_t count, const char* value) {
    return [count, value](const Network& loaded) {
      ASSERT_EQ(loaded->tags.size(), count);
      loaded->tags.forEach([&](const String&, const ObjectRef& tag) {
        EXPECT_EQ(Downcast<String>(tag).str(), value);
      });
    };
  };
  auto hardOps = [](const Network& loaded) {
    ASSERT_EQ(loaded->tags.size(), 100u);
    loaded->tags.forEach([&](const String&, const ObjectRef& tag) {
      const auto op = Downcast<HardOp>(tag);
      EXPECT_EQ(op->sub_hard_ops.size(), 0u);
      EXPECT_TRUE(op->device_info.defined() && op->device_info.size() == 0);
    });
  };
  const std::vector<std::pair<std::string, std::function<void(const Network&)>>> files = {
      {"tags.json", tagged(1000, "v")},
      {"op_tags.json",
       [](const Network& loaded) {
         ASSERT_EQ(loaded->ops.size(), 2u);
         EXPECT_EQ(loaded[0]->tags.size(), 1000u);
         EXPECT_EQ(Downcast<String>(loaded[0].getTag("t999").value()).str(), "v");
       }},
      {"short_tags.json", tagged(3000, "")},
      {"reads_one.json",
       [](const Network& loaded) {
         ASSERT_EQ(loaded->ops.size(), 2u);
         const Value read = loaded[0]->outputs[0];
         ASSERT_EQ(loaded[1]->inputs.size(), 5000u);
         for (const Value& v : loaded[1]->inputs) EXPECT_TRUE(v.same_as(read));
       }},
      {"chain.flat",
       [](const Network& loaded) {
         ASSERT_EQ(loaded->ops.size(), 2002u);
         const char* keys[] = {"orvane::zemi::SigmoidNode", "orvane::zemi::AbsNode",
                               "orvane::zemi::TanhNode", "orvane::zemi::SqrtNode"};
         for (int64_t k = 1; k <= 2000; ++k) {
           EXPECT_EQ(loaded[k]->typeKey(), keys[(k - 1) % 4]) << k;
           EXPECT_TRUE(loaded[k]->inputs[0].same_as(loaded[k - 1]->outputs[0])) << k;
         }
       }},
      {"hard_ops.json", hardOps},
      {"hard_ops.flat", hardOps},
  };
  for (const auto& [name, check] : files) {
    std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
    ASSERT_TRUE(in) << name;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const File::Kind kind = name.substr(name.size() - 5) == ".flat" ? File::kFlat : File::kJson;
    expectWithinBound(name, File{kind, bytes, File::kLoads, check});
  }
}

// What a load counts follows what it takes, not only bounds it: a file within
// the bound by a little is not refused for what the load does not take. A
// chain of 3,000 ReLUs written tightly (values without types, operations
// without targets, tags or attributes), each replacing the lists of inputs
// and outputs a new operation holds by its file's: the count stays within a
// tenth of the heap the load takes (a twentieth with the system's allocator).
TEST(LoadHeap, WhatALoadCountsFollowsWhatItTakes) {
  constexpr int kOps = 3000;
  std::string values, ops = R"({"type":"orvane::zemi::InputNode","id":0,"inputs":[],"outputs":[0]})";
  for (int k = 0; k <= kOps; ++k) {
    values += (k == 0 ? "" : ",") + fmt::format(R"({{"id":{},"kind":"value"}})", k);
    if (k > 0) {
      ops += fmt::format(R"(,{{"type":"orvane::zemi::ReLUNode","id":{},"inputs":[{}],"outputs":[{}]}})",
                         k, k - 1, k);
    }
  }
  const std::string text =
      R"({"format":"orvane-zemi-network","format_version":1,"name":"n","framework_kind":"ONNX",)"
      R"("params_bytes":0,"params_md5":"","ai_target":{"$type":"orvane::zemi::PavoTargetNode"},)"
      R"("tags":{},"values":[)" + values + R"(],"ops":[)" + ops + "]}";
  const File file{File::kJson, text, File::kLoads, [](const Network& loaded) {
                    ASSERT_EQ(loaded->ops.size(), uint64_t{kOps} + 1);
                    EXPECT_EQ(loaded[kOps]->typeKey(), "orvane::zemi::ReLUNode");
                  }};
  expectWithinBound("3,000 ReLUs", file);
  for (const Load& load : loadAll(file, nullptr)) {
    SCOPED_TRACE(load.road);
    EXPECT_LE(load.counted, load.peak + load.peak / 10)
        << load.counted / double(text.size()) << " times the file counted, "
        << load.peak / double(text.size()) << " taken";
  }
}

}  // namespace heaptest
}  // namespace zemi
}  // namespace orvane
