// Networks: insertion rules, lookups kept current, queries, editing, views,
// and the JSON, flat and parameter files (round trips and damaged files).
#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "network_generated.h"
#include "file_classes_seam.h"
#include "serialize_internal.h"
#include "orvane-zemi/core/attrs.h"
#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/core/structural_equal.h"
#include "orvane-zemi/ops/hard_op.h"
#include "orvane-zemi/ops/shape.h"
#include "orvane-zemi/ops/shape_align.h"
#include "../support/flat_files.h"
#include "../support/network_testing.h"

namespace orvane {
namespace zemi {
namespace nettest {

using namespace testing_support;

// Input -> probe -> probe -> Output.
struct Chain {
  Network net{"chain", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget()};
  Input in{Array<TensorType>({f32({1, 4})})};
  Operation a = probe(in[0]);
  Operation b = probe(a[0]);
  Output out{Array<Value>({b[0]})};
  Chain() { net.addOp(in).addOp(a).addOp(b).addOp(out); }
};

// Same operations (every attribute) and same metadata.
void expectSameNetwork(const Network& a, const Network& b) {
  ASSERT_EQ(a->ops.size(), b->ops.size());
  DeepEqual deep;
  for (std::size_t i = 0; i < a->ops.size(); ++i) {
    EXPECT_TRUE(deep.equal(a[static_cast<int64_t>(i)], b[static_cast<int64_t>(i)]))
        << "operation " << i << ": " << a[static_cast<int64_t>(i)]->toText();
  }
  EXPECT_EQ(a->name, b->name);
  EXPECT_EQ(a->framework_kind, b->framework_kind);
  EXPECT_EQ(a->framework_version, b->framework_version);
  EXPECT_EQ(a->swap_mode, b->swap_mode);
  EXPECT_EQ(a->llm_mode, b->llm_mode);
  EXPECT_TRUE(deep.equal(a->ai_target, b->ai_target));
  EXPECT_TRUE(deep.equal(a->tags, b->tags));
}

std::string tempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-net-XXXXXX").string();
  return std::string(mkdtemp(pattern.data()));
}

// ---------------------------------------------------------------------------

TEST(NetworkInsertion, TheEightRefusals) {
  struct Case {
    const char* name;
    std::function<void(Network&, Chain&)> act;
    const char* message;
  };
  const Case cases[] = {
      {"Input into a non-empty network",
       [](Network&, Chain& c) { c.net.addOp(Input(Array<TensorType>({f32({1})}))); },
       "an Input must be the first operation"},
      {"another operation into an empty network",
       [](Network& empty, Chain& c) { empty.addOp(probe(Input(Array<TensorType>({f32({1})}))[0])); },
       "the first operation of a network must be an Input"},
      {"an empty operation", [](Network&, Chain& c) { c.net.addOp(Operation()); },
       "cannot add an empty operation"},
      {"an operation of another network",
       [](Network&, Chain& c) {
         Chain other;
         c.net.addOp(other.a);
       },
       "belongs to another network"},
      {"an operation already here", [](Network&, Chain& c) { c.net.addOp(c.a); }, "is already in"},
      {"a taken operation id",
       [](Network&, Chain& c) {
         Operation op = probe(c.b[0]);
         op.setId(c.a->op_id);
         c.net.insertOp(-1, op);
       },
       "operation id"},
      {"an operation without inputs",
       [](Network&, Chain& c) { c.net.addOp(MakeHandle<Probe>()); }, "has no inputs"},
      {"a taken output value id",
       [](Network&, Chain& c) {
         Operation op = probe(c.b[0]);
         op[0].setId(c.a[0]->v_id);
         c.net.addOp(op);
       },
       "is already taken"},
  };
  for (const Case& test : cases) {
    Chain chain;
    Network empty("e", Framework::PYTORCH, "", false, false, MakeDefaultAiTarget());
    const std::size_t before = chain.net->ops.size();
    EXPECT_NE(messageOf([&] { test.act(empty, chain); }).find(test.message), std::string::npos)
        << test.name << ": " << messageOf([&] { test.act(empty, chain); });
    EXPECT_EQ(chain.net->ops.size(), before) << test.name;
    EXPECT_EQ(empty->ops.size(), 0u) << test.name;
  }
}

TEST(NetworkInsertion, IdsPositionsAndLinks) {
  Chain c;
  EXPECT_EQ(c.in->op_id, 0);
  EXPECT_EQ(c.out->op_id, 3);
  EXPECT_EQ(c.net.getOpIndexById(2), 2);
  EXPECT_EQ(c.net.getOpIndexById(42), -1);
  EXPECT_TRUE(c.a.network().same_as(c.net));
  EXPECT_TRUE(c.a[0].network().same_as(c.net));
  EXPECT_TRUE(c.a.preOp().same_as(c.in));
  EXPECT_TRUE(c.a.nextOp().same_as(c.b));
  EXPECT_FALSE(c.in.preOp().defined());
  EXPECT_FALSE(c.out.nextOp().defined());

  // Inserted in the middle: positions behind it move.
  Operation mid = probe(c.a[0]);
  c.net.insertOpById(c.b->op_id, mid);
  EXPECT_EQ(c.net.getOpIndexById(mid->op_id), 2);
  EXPECT_EQ(c.net.getOpIndexById(c.out->op_id), 4);
  EXPECT_EQ(c.a[0].getUsesNum(), 2u);
  EXPECT_EQ(c.net.getConsumersByOpId(c.a->op_id, true).size(), 2u);
  EXPECT_NE(messageOf([&] { c.net.insertOp(0, probe(c.in[0])); }).find("before the Input"),
            std::string::npos);
  EXPECT_NE(messageOf([&] { c.net.insertOp(9, probe(c.in[0])); }).find("out of range"),
            std::string::npos);
}

TEST(NetworkQueries, ProducersConsumersUsesAndValues) {
  Chain c;
  Operation both = MakeHandle<Probe>();
  both.setInputs(Array<Value>({c.a[0], c.in[0], c.a[0]}));
  both.inferResults(true);
  c.net.insertOp(3, both);
  EXPECT_EQ(c.net.getProducersByOpId(both->op_id, false).toVector().size(), 2u);
  EXPECT_TRUE(c.net.getProducersByOpId(both->op_id, false)[0].same_as(c.a));
  EXPECT_TRUE(c.net.getProducersByOpId(both->op_id, true)[0].same_as(c.in));
  const Array<Operation> users = c.net.getUsesOpByValueId(c.a[0]->v_id);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_TRUE(users[0].same_as(c.b));
  EXPECT_TRUE(users[1].same_as(both));
  const ValueUsesInfo info = c.net.getUsesInfo(c.a[0]);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[1].second, (std::set<int64_t>{0, 2}));
  EXPECT_TRUE(c.net.getValueById(c.b[0]->v_id).same_as(c.b[0]));
  EXPECT_FALSE(c.net.containsValueById(-77));
  EXPECT_NE(messageOf([&] { c.net.getValueById(-77); }).find("no value"), std::string::npos);
  EXPECT_NE(messageOf([&] { c.net.getOpById(-77); }).find("no operation"), std::string::npos);
  EXPECT_EQ(c.net.inputs().size(), 1u);
  EXPECT_TRUE(c.net.outputs()[0].same_as(c.b[0]));
  EXPECT_EQ(c.net[-1].get(), c.out.get());
  EXPECT_NE(messageOf([&] { c.net[7]; }).find("out of bounds"), std::string::npos);
}

TEST(NetworkQueries, DirectEditsOfBoundOperationsAreSeen) {
  Chain c;
  // The operation is changed behind the network's back.
  c.b.setInput(0, c.in[0]);
  EXPECT_EQ(c.net.getUsesNumByValueId(c.a[0]->v_id), 0u);
  EXPECT_EQ(c.net.getUsesNumByValueId(c.in[0]->v_id), 2u);
  c.b.setId(99);
  EXPECT_TRUE(c.net.getOpById(99).same_as(c.b));
  c.a.setId(99);
  EXPECT_NE(messageOf([&] { c.net.getOpById(99); }).find("two operations"), std::string::npos);
  c.a.setId(1);
  EXPECT_TRUE(c.net.getOpById(99).same_as(c.b));
}

// Parameters set as attributes of operations already in the network leave
// no trace in the operation's inputs or outputs; every reader of parameters
// (sizes, digests, parameter files, validation, lookups by id) still sees
// them, also after the lookups were current once.
TEST(NetworkQueries, ParameterAttributesOfBoundOperationsAreSeen) {
  auto probeOf = [](const Operation& op) { return static_cast<ProbeNode*>(op.get()); };
  struct Case {
    const char* name;
    // Edits the chain; returns the parameters it must store, in any order.
    std::function<std::vector<Params>(Chain&)> edit;
    const char* error;  // nullptr when the network stays sound
  };
  const std::vector<Case> cases = {
      {"weight set", [&](Chain& c) {
         Params w = filled({2, 2}, 1.0f);
         probeOf(c.a)->weight = w;
         return std::vector<Params>{w};
       }, nullptr},
      {"weight replaced after a read", [&](Chain& c) {
         probeOf(c.a)->weight = filled({2, 2}, 1.0f);
         c.net.computeParamsBytes();
         Params w = filled({3}, 5.0f);
         probeOf(c.a)->weight = w;
         return std::vector<Params>{w};
       }, nullptr},
      {"weight cleared after a read", [&](Chain& c) {
         probeOf(c.a)->weight = filled({2, 2}, 1.0f);
         c.net.validate();
         probeOf(c.a)->weight = Optional<Params>();
         return std::vector<Params>{};
       }, nullptr},
      {"weight moved to the next operation", [&](Chain& c) {
         Params w = filled({2, 2}, 1.0f);
         probeOf(c.a)->weight = w;
         c.net.computeParamsBytes();
         probeOf(c.a)->weight = Optional<Params>();
         probeOf(c.b)->weight = w;
         return std::vector<Params>{w};
       }, nullptr},
      {"table grown after a read", [&](Chain& c) {
         Params t0 = filled({3}, 10.0f);
         Params t1 = filled({5}, 20.0f);
         probeOf(c.b)->tables = Array<Params>({t0});
         c.net.computeParamsBytes();
         probeOf(c.b)->tables = Array<Params>({t0, t1});
         return std::vector<Params>{t0, t1};
       }, nullptr},
      {"weight with the id of an activation", [&](Chain& c) {
         c.net.computeParamsBytes();
         Params w = filled({2, 2}, 1.0f);
         w.setId(c.a[0]->v_id);
         probeOf(c.b)->weight = w;
         return std::vector<Params>{};
       }, "two values of the network have the id"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Chain c;
    const std::vector<Params> stored = t.edit(c);
    if (t.error != nullptr) {
      EXPECT_NE(messageOf([&] { c.net.validate(); }).find(t.error), std::string::npos);
      EXPECT_NE(messageOf([&] { c.net.computeParamsBytes(); }).find(t.error), std::string::npos);
      continue;
    }
    c.net.validate();
    uint64_t bytes = 0;
    std::map<int64_t, const ParamsNode*> by_id;
    for (const Params& p : stored) {
      bytes += p->data_bytes;
      by_id.emplace(p->v_id, p.get());
      EXPECT_TRUE(c.net.getValueById(p->v_id).same_as(p));
    }
    EXPECT_EQ(c.net.computeParamsBytes(), bytes);
    // The parameter data: each stored parameter's bytes, in value-id order.
    std::string expected;
    for (const auto& entry : by_id) {
      expected.append(reinterpret_cast<const char*>(entry.second->data.get()),
                      entry.second->data_bytes);
    }
    std::ostringstream file;
    c.net.dumpParams(file);
    EXPECT_EQ(file.str(), expected);
    // Values the edits let go of are gone from the lookups.
    uint64_t values = 0;
    for (const Operation& op : c.net->ops) values += op->outputs.size();
    EXPECT_EQ(c.net->valueCount(), values + stored.size());
  }
}

TEST(NetworkEditing, RemoveReplaceConnectAndLinks) {
  Chain c;
  Value a_out = c.a[0];
  // Replacing b keeping its uses: the Output reads the new operation.
  Operation b2 = probe(a_out);
  c.net.replaceOpKeepUses(c.b, b2);
  EXPECT_FALSE(c.b.network().defined());
  EXPECT_TRUE(c.out->inputs[0].same_as(b2[0]));
  EXPECT_EQ(c.net.getOpIndexById(b2->op_id), 2);
  EXPECT_NO_THROW(c.net.validate());

  // connect: by index, appended, by a list of uses.
  Operation extra = probe(a_out);
  c.net.insertOp(3, extra);
  c.net.connect(c.in[0], extra, 0);
  EXPECT_TRUE(extra->inputs[0].same_as(c.in[0]));
  c.net.connect(a_out, extra);
  EXPECT_EQ(extra->inputs.size(), 2u);
  c.net.connect(c.in[0], ValueUsesInfo{{extra, {1}}, {b2, {0}}});
  EXPECT_EQ(c.net.getUsesNumByValueId(c.in[0]->v_id), 3u);  // a, b2 and extra
  EXPECT_EQ(c.net.getUsesNumByValueId(a_out->v_id), 0u);
  EXPECT_NE(messageOf([&] { c.net.connect(a_out, extra, 7); }).find("out of range"),
            std::string::npos);

  // Removal unbinds the operation and the values nothing reads any more.
  c.net.removeOpById(c.a->op_id);
  EXPECT_FALSE(c.a.network().defined());
  EXPECT_FALSE(a_out.isBoundToNetwork());
  EXPECT_NE(messageOf([&] { c.net.removeOpById(c.a->op_id); }).find("no operation"),
            std::string::npos);

  // The network's end lets go of what it bound.
  Operation keep = c.in;
  Value keep_value = c.in[0];
  c.net = Network();
  EXPECT_FALSE(keep->network != nullptr);
  EXPECT_FALSE(keep_value.isBoundToNetwork());
}

// The lookups follow every edit step by step: after each of a long run of
// random edits (through the network and through its operations and values)
// they equal lookups built from scratch, and the uses every query reports
// equal those counted over the operations.
TEST(NetworkEditing, LookupsFollowRandomEdits) {
  auto probeOf = [](const Operation& op) { return static_cast<ProbeNode*>(op.get()); };
  Chain c;
  std::mt19937 rng(20261213);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto anyValue = [&] {
    std::vector<Value> made;
    for (const Operation& op : c.net->ops) {
      for (const Value& v : op->outputs) made.push_back(v);
    }
    return made[pick(made.size())];
  };
  // A Probe of the network other than the Input and the Output; empty when none.
  auto anyProbe = [&] {
    std::vector<Operation> probes;
    for (const Operation& op : c.net->ops) {
      if (op.isInstance<ProbeNode>()) probes.push_back(op);
    }
    return probes.empty() ? Operation() : probes[pick(probes.size())];
  };
  int64_t fresh_id = 1000000;  // value ids no operation makes
  // Each edit, and whether the network counts it among the edits of its
  // operation list and connections (what a rewrite callback is judged by).
  struct Edit {
    std::function<void()> act;
    bool counted;
  };
  const std::vector<Edit> edits = {
      {[&] { c.net.insertOp(static_cast<int64_t>(1 + pick(c.net->ops.size())), probe(anyValue())); }, true},
      {[&] {
        if (Operation op = anyProbe(); op.defined()) c.net.removeOpById(op->op_id);
      }, true},
      {[&] {
        if (Operation op = anyProbe(); op.defined()) c.net.replaceOpKeepUses(op, probe(op->inputs[0]));
      }, true},
      {[&] {
        if (Operation op = anyProbe(); op.defined()) c.net.replaceOp(op, probe(anyValue()));
      }, true},
      {[&] {
        if (Operation op = anyProbe(); op.defined()) op.setInput(0, anyValue());
      }, true},
      {[&] {
        if (Operation op = anyProbe(); op.defined()) op.addInput(anyValue());
      }, true},
      {[&] {
        if (Operation op = anyProbe(); op.defined()) c.net.connect(anyValue(), op);
      }, true},
      {[&] {
        if (Operation op = anyProbe(); op.defined()) op.setAttr("weight", Any(filled({2}, 1.0f)));
      }, false},
      {[&] {  // behind the network's back: seen by the readers of parameters
        if (Operation op = anyProbe(); op.defined()) probeOf(op)->weight = filled({3}, 2.0f);
      }, false},
      {[&] {
        if (Operation op = anyProbe(); op.defined()) op.setOutputs(Array<Value>({Value("", f32({1, 4}), HostMem::Create())}));
      }, true},
      {[&] { anyValue().setId(fresh_id++); }, false},
      {[&] {
        if (Operation op = anyProbe(); op.defined()) op.setId(c.net->maxOpId() + 2);
      }, true},
  };
  for (int step = 0; step < 400; ++step) {
    const std::size_t which = pick(edits.size());
    const uint64_t before = c.net->edits();
    const bool acts = which == 0 || anyProbe().defined();  // the others need a Probe
    edits[which].act();
    if (!edits[which].counted) {
      EXPECT_EQ(c.net->edits(), before) << "step " << step << ", edit " << which;
    } else if (acts) {
      EXPECT_GT(c.net->edits(), before) << "step " << step << ", edit " << which;
    }
    c.net->syncParams();
    ASSERT_TRUE(c.net->lookupsMatchOps()) << "step " << step << ", edit " << which;
    // Each value's consumers, counted over the operations.
    std::map<int64_t, std::set<const OperationNode*>> readers;
    for (const Operation& op : c.net->ops) {
      for (const Value& v : op->inputs) readers[v->v_id].insert(op.get());
    }
    for (const auto& entry : readers) {
      ASSERT_EQ(c.net.getUsesNumByValueId(entry.first), entry.second.size())
          << "step " << step << ", value " << entry.first;
    }
    for (const Operation& op : c.net->ops) {
      ASSERT_EQ(c.net.getOpIndexById(op->op_id), c.net.operator->()->positionOf(op.get()));
    }
  }
  EXPECT_GT(c.net->ops.size(), 4u);  // the run edited a network that grew
}

// Removed operations wait in the operation list until it is next read: runs
// of random edits that read nothing of the network in between (removals
// among connections, id changes, additions, replacements) leave the list
// and the lookups as a list kept alongside says, and as built from scratch.
TEST(NetworkEditing, RemovalsWaitingInTheListMixWithOtherEdits) {
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int trial = 0; trial < 20; ++trial) {
    Chain c;
    std::vector<Operation> listed = {c.in, c.a, c.b, c.out};  // the list as it should be
    auto anyOf = [&](bool with_input) {  // a probe of the list (or the Input)
      std::vector<Operation> probes;
      for (const Operation& op : listed) {
        if (op.isInstance<ProbeNode>() || (with_input && op.isInstance<InputNode>())) probes.push_back(op);
      }
      return probes[pick(probes.size())];
    };
    auto anyValue = [&] { return anyOf(true)->outputs[0]; };
    auto anyProbe = [&] { return anyOf(false); };
    for (int k = 0; k < 30; ++k) {
      Operation op = probe(anyValue());
      c.net.addOp(op);
      listed.push_back(op);
    }
    const std::vector<std::function<void()>> edits = {
        [&] {  // removal, several times as likely as each other edit
          const std::size_t at = 1 + pick(listed.size() - 1);
          const Operation gone = listed[at];
          const int32_t held = gone.use_count();  // here, in `listed`, by the network (, in c)
          listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(at));
          c.net.removeOpById(gone->op_id);
          EXPECT_EQ(gone.use_count(), held - 2) << "the network lets go of it at once";
          EXPECT_EQ(gone->network, nullptr);
        },
        [&] { anyProbe().setInput(0, anyValue()); },
        [&] { anyProbe().addInput(anyValue()); },
        [&] {
          int64_t most = 0;  // a new id: no operation of the list has it
          for (const Operation& op : listed) most = std::max(most, op->op_id);
          anyProbe().setId(most + 1);
        },
        [&] {
          Operation op = probe(anyValue());
          c.net.addOp(op);
          listed.push_back(op);
        },
        [&] {
          Operation old = anyProbe();
          Operation op = probe(old->inputs[0]);
          c.net.replaceOpKeepUses(old, op);
          *std::find_if(listed.begin(), listed.end(), [&](const Operation& x) { return x.same_as(old); }) = op;
        },
    };
    while (listed.size() > 8) {
      for (int step = 0; step < 8 && listed.size() > 8; ++step) {
        const std::size_t which = pick(edits.size() + 3);
        edits[which < edits.size() ? which : 0]();
      }
      c.net->syncParams();
      ASSERT_TRUE(c.net->lookupsMatchOps()) << "trial " << trial;
      ASSERT_EQ(c.net->ops.size(), listed.size());
      for (std::size_t k = 0; k < listed.size(); ++k) {
        ASSERT_TRUE(c.net->ops[static_cast<int64_t>(k)].same_as(listed[k])) << k;
        ASSERT_EQ(c.net.getOpIndexById(listed[k]->op_id), static_cast<int64_t>(k));
        ASSERT_EQ(listed[k]->network, c.net.get());
      }
    }
  }
}

// The uses of a value are (consumer id, input position) in ascending order
// however the consumers' ids run as they are added, and follow the removal
// and the edits of consumers that read the value many times (an operation
// of many inputs counts its reads of each value first).
TEST(NetworkEditing, UsesStayInOrderWhateverTheOrderOfIds) {
  // Uses counted over the operations, sorted.
  auto counted = [](const Network& net, const Value& v) {
    ValueUses uses;
    for (const Operation& op : net->ops) {
      for (int64_t k = 0; k < static_cast<int64_t>(op->inputs.size()); ++k) {
        if (op->inputs[k].same_as(v)) uses.emplace_back(op->op_id, k);
      }
    }
    std::sort(uses.begin(), uses.end());
    return uses;
  };
  const char* orders[] = {"ascending", "descending", "shuffled"};
  for (const char* order : orders) {
    for (int reads : {1, 3, 40}) {
      SCOPED_TRACE(fmt::format("ids {}, {} inputs per operation", order, reads));
      Network net("uses", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget());
      Input in{Array<TensorType>({f32({1, 4}), f32({1, 4})})};
      net.addOp(in);
      const Value x = in[0], y = in[1];
      std::vector<int64_t> ids(12);
      for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = 100 + static_cast<int64_t>(k);
      if (order[0] == 'd') std::reverse(ids.begin(), ids.end());
      if (order[0] == 's') std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
      std::vector<Operation> ops;
      for (int64_t id : ids) {
        Operation op = MakeHandle<Probe>();
        std::vector<Value> inputs;
        for (int k = 0; k < reads; ++k) inputs.push_back(k % 3 == 1 ? y : x);
        op.setInputs(Array<Value>(inputs));
        op.inferResults(true);
        op.setId(id);
        net.addOp(op);
        ops.push_back(op);
      }
      auto expectCurrent = [&](const char* step) {
        net->sync();
        EXPECT_EQ(net->usesOf(x->v_id), counted(net, x)) << step;
        EXPECT_EQ(net->usesOf(y->v_id), counted(net, y)) << step;
        EXPECT_TRUE(net->lookupsMatchOps()) << step;
      };
      expectCurrent("added");
      net.removeOpById(ops[5]->op_id);
      expectCurrent("one removed");
      ops[3].setInput(0, y);
      ops[8].addInput(x);
      expectCurrent("edited");
      Operation low = probe(x);
      low.setId(1);
      net.addOp(low);
      expectCurrent("the lowest id added last");
    }
  }
}

TEST(NetworkEditing, ReplaceKeepingUsesNeedsTheOutputs) {
  Chain c;
  Operation none = MakeHandle<Probe>();
  none.setInputs(Array<Value>({c.in[0]}));
  EXPECT_NE(messageOf([&] { c.net.replaceOpKeepUses(c.a, none); }).find("has 0 outputs"),
            std::string::npos);
  EXPECT_TRUE(c.net[1].same_as(c.a));
}

TEST(NetworkViews, SelectionsAndToNetwork) {
  Chain c;
  EXPECT_EQ(c.net.view(0, 2)->ops.size(), 2u);
  EXPECT_EQ(c.net.view(-2)->ops.size(), 2u);
  EXPECT_EQ(c.net.viewByOpId(1, 2)->ops.size(), 2u);
  EXPECT_EQ(c.net.view(std::vector<int64_t>{2, 1})->ops.size(), 2u);
  EXPECT_TRUE(c.net.view(std::vector<int64_t>{2, 1})->ops[0].same_as(c.a));
  EXPECT_EQ(c.net.viewExcept({0, 3})->ops.size(), 2u);
  EXPECT_EQ(c.net.view(Array<Operation>({c.b}))->ops.size(), 1u);
  EXPECT_EQ(c.net.view([](const Operation& op) { return op->op_id % 2 == 1; })->ops.size(), 2u);
  EXPECT_NE(messageOf([&] { c.net.view(3, 1); }).find("before"), std::string::npos);
  EXPECT_NE(messageOf([&] { c.net.view(std::vector<int64_t>{8}); }).find("no operation"),
            std::string::npos);

  NetworkView middle = c.net.view(1, 3);
  EXPECT_TRUE(middle.network().same_as(c.net));
  ASSERT_EQ(middle.inputs().size(), 1u);
  EXPECT_TRUE(middle.inputs()[0].same_as(c.in[0]));
  EXPECT_TRUE(middle.outputs()[0].same_as(c.b[0]));

  Network alone = middle.toNetwork();
  ASSERT_EQ(alone->ops.size(), 4u);  // Input and Output added
  EXPECT_TRUE(alone[0].isInstance<InputNode>());
  EXPECT_TRUE(alone[3].isInstance<OutputNode>());
  EXPECT_EQ(alone[1]->op_id, c.a->op_id);
  EXPECT_FALSE(alone[1].same_as(c.a));  // copies: the original stays in its network
  EXPECT_TRUE(c.a.network().same_as(c.net));
  EXPECT_NO_THROW(alone.validate());
  EXPECT_EQ(c.net.view().toNetwork()->ops.size(), 4u);

  // Outputs reordered by id.
  Operation side = probe(c.a[0]);
  c.net.insertOp(3, side);
  c.net.connect(side[0], c.out);
  NetworkView two = c.net.view(1, 4);
  ASSERT_EQ(two.outputs().size(), 2u);
  two.setOutputsOrderByValueIds({side[0]->v_id});
  EXPECT_TRUE(two.outputs()[0].same_as(side[0]));
  EXPECT_NE(messageOf([&] { two.setOutputsOrderByValueIds({-5}); }).find("not an output"),
            std::string::npos);
}

// A view of a whole network read at the node, as the library's consumers
// read it (a session's steps, the checks): its list, outputs and target as
// the network is at that read, with no query before; a copy follows too.
TEST(NetworkViews, AWholeViewIsItsNetworkAtEveryRead) {
  Chain c;
  NetworkView whole = c.net.view();
  const NetworkViewNode* node = whole.get();
  ASSERT_EQ(node->ops.size(), 4u);
  Operation side = probe(c.a[0]);
  c.net.insertOp(3, side);
  c.net.connect(side[0], c.out);
  ASSERT_EQ(node->outputs().size(), 2u);
  EXPECT_TRUE(node->outputs()[1].same_as(side[0]));
  EXPECT_EQ(node->ops.size(), 5u);
  EXPECT_TRUE(node->ops[3].same_as(side));

  // A list written into the network directly, then read through a copy of the view.
  c.net.get()->ops = Array<Operation>({c.in, c.a, c.b, c.out});
  const NetworkView copy = Downcast<NetworkView>(whole.clone());
  EXPECT_TRUE(copy->whole());
  ASSERT_EQ(copy->ops.size(), 4u);
  EXPECT_TRUE(copy->ops[3].same_as(c.out));
  EXPECT_EQ(node->ops.size(), 4u);

  // The view's own target until the network's changes.
  const CompileTarget own = MakeDefaultAiTarget();
  whole.setAITarget(own);
  c.net.insertOp(3, probe(c.b[0]));
  EXPECT_EQ(node->ops.size(), 5u);
  EXPECT_TRUE(node->aiTarget().same_as(own));
  const CompileTarget network_target = MakeDefaultAiTarget();
  c.net.setAITarget(network_target);
  EXPECT_TRUE(node->aiTarget().same_as(network_target));
  EXPECT_TRUE(copy->aiTarget().same_as(network_target));
}

// What computes from declared types checks them against type inference
// first. The check is skipped while nothing was edited in place since it last
// passed, so every editor in place counts its edit.
TEST(NetworkTypes, CheckedAgainAfterEveryEditInPlace) {
  Chain c;
  const DataType declared = c.b[0]->dtype;
  const auto disagree = [&] { c.b[0].get()->dtype = f32({1, 5}); };  // written directly: not counted
  const std::string expected =
      fmt::format("{}(id={}) does not agree with type inference: output 0 is tensor<fp32, [1, 5], **>, "
                  "but tensor<fp32, [1, 4], **> is inferred",
                  c.b->typeKey(), c.b->op_id);
  c.net.checkTypes();
  disagree();
  EXPECT_NO_THROW(c.net.checkTypesIfEdited());  // the stamp stands
  expectError([&] { c.net.checkTypes(); }, expected);
  expectError([&] { c.net.view().checkTypes(); }, expected);

  Value value = typed({2, 3}, Layout("NC"));
  TensorType type = value.tensorType();
  AxisUnit unit('c', 4);
  Layout layout("NCHW");
  Operation loose = probe(c.in[0]), extra = probe(c.a[0]), other = probe(c.in[0]);
  const std::vector<std::pair<const char*, std::function<void()>>> editors = {
      {"Data::setDType", [&] { value.setDType(f32({2, 3})); }},
      {"TensorType::setDimByAxis", [&] { type.setDimByAxis('C', 4); }},
      {"TensorType::setShape", [&] { type.setShape(Array<int64_t>({2, 3})); }},
      {"TensorType::setElementDtype", [&] { type.setElementDtype(FloatType::FP64()); }},
      {"TensorType::setLayout", [&] { type.setLayout(Layout("CN")); }},
      {"DataType::setStorageType", [&] { type.setStorageType(IntegerType::SInt8()); }},
      {"AxisUnit::setUnit", [&] { unit.setUnit(8); }},
      {"Layout::swapAxis", [&] { layout.swapAxis(0, 1); }},
      {"Layout::insertAxis", [&] { layout.insertAxis(0, AxisName('D')); }},
      {"Layout::eraseAxis", [&] { layout.eraseAxis(0); }},
      {"Layout::N (an upper-case axis appended)", [&] { Layout("C").N(); }},
      {"Layout::X", [&] { layout.X(1); }},
      {"Layout::c (a split axis appended)", [&] { layout.c(4); }},
      {"Operation::setAttr", [&] { c.a.setAttr("count", Any(int64_t{2})); }},
      {"Operation::setInput of an unbound operation", [&] { loose.setInput(0, c.a[0]); }},
      {"Operation::setInput", [&] { c.a.setInput(0, c.in[0]); }},
      {"Network::insertOp", [&] { c.net.insertOp(2, extra); }},
      {"Network::removeOpById", [&] { c.net.removeOpById(extra->op_id); }},
      {"Network::replaceOpById", [&] { c.net.replaceOpById(c.a->op_id, other); }},
  };
  for (const auto& [name, edit] : editors) {
    c.b[0].get()->dtype = declared;
    c.net.checkTypes();
    disagree();
    edit();
    EXPECT_THROW(c.net.checkTypesIfEdited(), Error) << name;
  }
}

// A declared layout is the inferred one, axis by axis, but where inference
// leaves an axis unnamed: there any axis agrees. An inferred layout without
// axis names also takes a type without a layout; no inferred layout takes any.
TEST(NetworkTypes, DeclaredLayoutsAreTheInferredOnes) {
  struct Case {
    const char* inferred;  // nullptr: no layout
    const char* declared;  // nullptr: no layout
    bool agrees;
  };
  const Case cases[] = {
      {"NCHW", "NCHW", true},       {"NCHW", "NHWC", false},     {"NCHW", "NC", false},
      {"NCHW", "NCHW16c", false},   {"NCHW", "****", false},     {"NCHW", nullptr, false},
      {"NCHW16c", "NCHW16c", true}, {"NCHW16c", "NCHW8c", false}, {"NCHW16c", "NCHWc", false},
      {"****", "NHWC", true},       {"****", "NCH*", true},      {"****", "NCHW16c", false},
      {"****", nullptr, true},      {"****", "NC", false},       {"N**C", "NHWC", true},
      {"N**C", "NCHW", false},      {"N**C", "C**N", false},     {"N**C", nullptr, false},
      {"", "", true},               {"", nullptr, true},         {nullptr, "NHWC", true},
      {nullptr, "NC", true},        {nullptr, nullptr, true},
  };
  auto layout = [](const char* text) { return text == nullptr ? Layout() : Layout(text); };
  for (const Case& test : cases) {
    const std::string name = fmt::format("inferred {}, declared {}", test.inferred ? test.inferred : "none",
                                         test.declared ? test.declared : "none");
    Network net("layouts", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget());
    const Array<int64_t> shape({1, 4, 2, 3});
    Input in(Array<TensorType>({TensorType(FloatType::FP32(), shape, layout(test.inferred))}));
    Operation p = probe(in[0]);  // inferred: the input's type
    Output out(Array<Value>({p[0]}));
    net.addOp(in).addOp(p).addOp(out);
    const TensorType declared(FloatType::FP32(), shape, layout(test.declared));
    p[0].setDType(declared);
    if (test.agrees) {
      EXPECT_NO_THROW(net.checkTypes()) << name;
      EXPECT_NO_THROW(net.validate()) << name;
      continue;
    }
    const std::string expected = fmt::format(
        "{}(id={}) does not agree with type inference: output 0 is {}, but {} is inferred", p->typeKey(),
        p->op_id, declared->toText(), in[0].tensorType()->toText());
    expectError([&] { net.checkTypes(); }, expected);
    EXPECT_THROW(net.validate(), Error) << name;
  }
}

// Type inference builds its types through the editors in place (a Cast's
// element type, a Squeeze's layout without the squeezed axis): no edit of the
// network, so a check that passed stands until the network is edited.
TEST(NetworkTypes, ACheckStandsThoughInferenceBuildsTypes) {
  Network net("built", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget());
  Input in(Array<TensorType>({TensorType(FloatType::FP32(), Array<int64_t>({1, 4, 1}), Layout("NCH"))}));
  Cast cast(in[0], TensorType(FloatType::FP32(), Array<int64_t>({1, 4, 1}), Layout("NCH")));
  Squeeze squeeze(cast[0], Array<int64_t>({2}));
  Output out(Array<Value>({squeeze[0]}));
  net.addOp(in).addOp(cast).addOp(squeeze).addOp(out);
  const DataType other = TensorType(FloatType::FP32(), Array<int64_t>({9}), Layout("C"));
  net.checkTypes();
  squeeze[0].get()->dtype = other;  // written directly: not counted
  EXPECT_NO_THROW(net.checkTypesIfEdited());  // the stamp stands
  EXPECT_THROW(net.checkTypes(), Error);
}

TEST(NetworkCopy, CloneIsASeparateNetwork) {
  Chain c;
  Network copy = Downcast<Network>(c.net.clone());
  ASSERT_EQ(copy->ops.size(), 4u);
  EXPECT_FALSE(copy[1].same_as(c.a));
  EXPECT_TRUE(copy[1].network().same_as(copy));
  EXPECT_TRUE(c.a.network().same_as(c.net));
  EXPECT_TRUE(copy[2]->inputs[0].same_as(copy[1]->outputs[0]));
  expectSameNetwork(c.net, copy);
}

// ---------------------------------------------------------------------------
// Files

struct Rich {
  Chain c;
  Rich() {
    fillProbe(c.a);
    c.a.setTag("note", String("kept"));
    c.a.setCompileTarget(FerroTarget(FerroTargetNode::Core::FR770));
    c.net.setTag("origin", IntImm(5, make_host_mem()));
    Params w = filled({4}, 100.0f);
    c.b.addInput(w);
    static_cast<ProbeNode*>(c.b.get())->count = 2;
    c.net.get()->rebuild();
  }
};

TEST(NetworkFiles, JsonAndFlatKeepEveryAttribute) {
  Rich r;
  const std::string dir = tempDir();
  r.c.net.dumpJsonToFile(dir + "/n.json");
  r.c.net.dumpFlatToFile(dir + "/n.flat");
  Network from_json = Network::CreateFromJsonFile(dir + "/n.json");
  Network from_flat = Network::CreateFromFlatFile(dir + "/n.flat");
  for (const Network& loaded : {from_json, from_flat}) {
    expectSameNetwork(r.c.net, loaded);
    EXPECT_EQ(loaded->params_bytes, 4u * (4 + 3 + 4));
    EXPECT_EQ(loaded->params_md5, r.c.net->params_md5);
    auto* probe_node = static_cast<ProbeNode*>(loaded[1].get());
    EXPECT_EQ(probe_node->label, "é \"quoted\"\n");
    EXPECT_TRUE(probe_node->weight.value()->network == loaded.get());
    EXPECT_FALSE(Params(probe_node->weight.value()).hasData());  // data comes with the parameters
  }
  // A second dump of the loaded network is the same text: the files are stable.
  std::ostringstream first, second;
  r.c.net.dumpJson(first);
  from_json.dumpJson(second, false);
  std::string a = first.str(), b = second.str();
  a.erase(a.find("\"params_md5\""), a.find('\n', a.find("\"params_md5\"")) - a.find("\"params_md5\""));
  b.erase(b.find("\"params_md5\""), b.find('\n', b.find("\"params_md5\"")) - b.find("\"params_md5\""));
  EXPECT_EQ(a, b);
}

TEST(NetworkFiles, AClassKeepsItsFirstRegistration) {
  // Registrations made while libraries load: the first of a key stays, the
  // library's own classes and the operators' node classes come first, and
  // what is turned away is listed.
  const auto none = [] { return ObjectRef(); };
  const auto any = [](const ObjectRef&) {};  // a class without invariants
  const std::string target_key(TypeKeyOf<PavoTargetNode>());
  const std::string probe_key(TypeKeyOf<ProbeNode>());
  EXPECT_EQ(ObjectNodeTypeLoadProblems(), std::vector<std::string>());
  EXPECT_FALSE(RegisterObjectNodeType(target_key, none, any));
  EXPECT_FALSE(RegisterObjectNodeType(probe_key, none, any));
  // A class joins only with the check of its nodes.
  EXPECT_FALSE(RegisterObjectNodeType("nettest::UncheckedNode", none, {}));
  EXPECT_TRUE(RegisterObjectNodeType("nettest::UnitNode", none, any));
  EXPECT_FALSE(RegisterObjectNodeType("nettest::UnitNode", none, any));
  EXPECT_EQ(ObjectNodeTypeLoadProblems(),
            std::vector<std::string>(
                {target_key + ": an object node class is already registered under this type key",
                 probe_key + ": an operator node class is already registered under this type key",
                 "nettest::UncheckedNode: registered without a check of its nodes",
                 "nettest::UnitNode: an object node class is already registered under this type key"}));
  const std::vector<std::string> keys = detail::ObjectNodeTypeKeys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "nettest::UnitNode"), keys.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "nettest::UncheckedNode"), keys.end());
  // The rule holds the other way too: an operator's node class is refused the
  // key of a class files may name (the library's own or a later one), and the
  // operator registry lists it; the key stays the file class's alone.
  const auto operation = [] { return Operation(new ProbeNode()); };
  const auto unchecked = [](const OperationNode&) {};  // a class without rules
  const std::vector<std::string> before = Operation::LoadProblems();
  EXPECT_FALSE(Operation::RegisterNodeType(target_key, operation, unchecked));
  EXPECT_FALSE(Operation::RegisterNodeType("nettest::UnitNode", operation, unchecked));
  // An operator class joins only with the check of its nodes, as a file class does.
  EXPECT_FALSE(Operation::RegisterNodeType("nettest::UncheckedOperatorNode", operation, {}));
  EXPECT_TRUE(Operation::RegisterNodeType("nettest::OperatorNode", operation, unchecked));
  std::vector<std::string> after = before;
  for (const std::string& key : {target_key, std::string("nettest::UnitNode")}) {
    after.push_back(key + ": an object node class is already registered under this type key");
  }
  after.push_back("nettest::UncheckedOperatorNode: registered without a check of its nodes");
  EXPECT_EQ(Operation::LoadProblems(), after);
  const std::vector<std::string> operators = Operation::NodeTypeKeys();
  for (const std::string& key : {target_key, std::string("nettest::UnitNode")}) {
    EXPECT_EQ(std::find(operators.begin(), operators.end(), key), operators.end()) << key;
    EXPECT_NE(messageOf([&] { Operation::MakeByTypeKey(key); }).find("unknown operation type " + key),
              std::string::npos);
  }
  EXPECT_FALSE(RegisterObjectNodeType("nettest::OperatorNode", none, any));
  // Files naming the classes read what the library registered.
  Chain c;
  const std::string dir = tempDir();
  c.net.dumpJsonToFile(dir + "/n.json");
  c.net.dumpFlatToFile(dir + "/n.flat");
  expectSameNetwork(c.net, Network::CreateFromJsonFile(dir + "/n.json"));
  expectSameNetwork(c.net, Network::CreateFromFlatFile(dir + "/n.flat"));
  // A file naming a class no table knows: the error lists what was turned away.
  std::ifstream in(dir + "/n.json");
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string known = "\"$type\": \"orvane::zemi::HostTargetNode\"";
  ASSERT_NE(json.find(known), std::string::npos);
  json.replace(json.find(known), known.size(), "\"$type\": \"nettest::NoSuchNode\"");
  std::ofstream(dir + "/unknown.json", std::ios::binary) << json;
  const std::string message = messageOf([&] { Network::CreateFromJsonFile(dir + "/unknown.json"); });
  EXPECT_NE(message.find("unknown operation type nettest::NoSuchNode"), std::string::npos) << message;
  EXPECT_NE(message.find("nettest::UnitNode: an object node class is already registered under this type key"),
            std::string::npos)
      << message;
  std::filesystem::remove_all(dir);
}

TEST(NetworkFiles, ParametersRoundTripAndMd5) {
  Rich r;
  const std::string dir = tempDir();
  r.c.net.dumpJsonAndParams(dir + "/n.json", dir + "/n.raw");
  EXPECT_EQ(std::filesystem::file_size(dir + "/n.raw"), r.c.net->params_bytes);
  EXPECT_EQ(r.c.net->params_md5.size(), 32u);

  Network loaded = Network::CreateFromJsonFile(dir + "/n.json");
  loaded.loadParamsFromFile(dir + "/n.raw");
  auto* node = static_cast<ProbeNode*>(loaded[1].get());
  const auto* weight = reinterpret_cast<const float*>(node->weight.value()->data.get());
  EXPECT_EQ(weight[3], 4.0f);
  EXPECT_EQ(loaded.computeParamsMd5(), r.c.net->params_md5);

  // Lazily: checked now, read when needed.
  Network lazy = Network::CreateFromJsonFile(dir + "/n.json");
  lazy.lazyLoadParamsFromFile(dir + "/n.raw");
  EXPECT_FALSE(Params(static_cast<ProbeNode*>(lazy[1].get())->weight.value()).hasData());
  EXPECT_EQ(lazy.computeParamsMd5(), r.c.net->params_md5);
  lazy.loadLazyParams();
  EXPECT_TRUE(Params(static_cast<ProbeNode*>(lazy[1].get())->weight.value()).hasData());

  // Swap directories: one file per parameter, named by its value id.
  r.c.net.dumpSwapParamsToDir(dir + "/swap");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/swap")) {
    EXPECT_NO_THROW((void)std::stoll(entry.path().filename().string()));
    ++files;
  }
  EXPECT_EQ(files, 3u);
  Network from_dir = Network::CreateFromJsonFile(dir + "/n.json");
  from_dir.autoLoadParams(dir + "/swap");
  EXPECT_EQ(from_dir.computeParamsMd5(), r.c.net->params_md5);

  // Moving hands the data to the files.
  Network moved = Network::CreateFromJsonFile(dir + "/n.json");
  moved.lazyLoadParamsFromDir(dir + "/swap");
  moved.dumpSwapParamsToDir(dir + "/moved", true);
  EXPECT_FALSE(std::filesystem::exists(dir + "/swap/" +
                                       std::to_string(r.c.b->inputs[1]->v_id)));
  EXPECT_NE(messageOf([&] { moved.computeParamsMd5(); }).find("has no data"), std::string::npos);
  Network back = Network::CreateFromJsonFile(dir + "/n.json");
  back.lazyLoadParamsFromDir(dir + "/moved");
  EXPECT_EQ(back.computeParamsMd5(), r.c.net->params_md5);
}

TEST(NetworkFiles, StreamsLeaveWhatFollows) {
  Rich r;
  std::stringstream stream;
  r.c.net.dumpParams(stream);
  stream << "TAIL";
  std::stringstream json;
  r.c.net.dumpJson(json);
  Network loaded = Network::CreateFromJson(json);
  loaded.loadParams(stream);
  std::string rest;
  stream >> rest;
  EXPECT_EQ(rest, "TAIL");
  EXPECT_EQ(loaded.computeParamsMd5(), r.c.net->params_md5);
}

TEST(NetworkFiles, DamagedFilesGiveErrors) {
  Rich r;
  const std::string dir = tempDir();
  r.c.net.dumpJsonAndParams(dir + "/n.json", dir + "/n.raw");
  std::ifstream in(dir + "/n.json");
  const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = json;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
    return dir + "/" + name;
  };
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* message;
  };
  const std::string raw_path = dir + "/n.raw";
  std::ifstream raw_in(raw_path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(raw_in)), std::istreambuf_iterator<char>());
  const int64_t out_id = r.c.a[0]->v_id;
  const Case cases[] = {
      {"truncated JSON",
       [&] { Network::CreateFromJsonFile(write("t.json", json.substr(0, json.size() / 2))); },
       "cannot parse"},
      {"unknown type key",
       [&] {
         Network::CreateFromJsonFile(
             write("k.json", replaced("orvane::zemi::testing_support::ProbeNode", "orvane::zemi::NoSuchNode")));
       },
       "unknown operation type"},
      {"dangling value id",
       [&] {
         Network::CreateFromJsonFile(write(
             "d.json", replaced("\"outputs\": [" + std::to_string(out_id),
                                "\"outputs\": [" + std::to_string(out_id + 100000))));
       },
       "does not list"},
      {"wrong class in a field",
       [&] {
         Network::CreateFromJsonFile(write(
             "c.json", replaced("\"$type\": \"orvane::zemi::HostTargetNode\"",
                                "\"$type\": \"orvane::zemi::HostMemNode\"")));
       },
       "where a orvane::zemi::CompileTarget is expected"},
      {"attribute below its bound",
       [&] { Network::CreateFromJsonFile(write("b.json", replaced("\"count\": 7", "\"count\": -7"))); },
       "lower bound"},
      {"flipped parameter byte with MD5",
       [&] {
         std::string bad = raw;
         bad[5] = static_cast<char>(bad[5] ^ 0x40);
         Network n = Network::CreateFromJsonFile(dir + "/n.json");
         n.loadParamsFromFile(write("f.raw", bad));
       },
       "MD5"},
      {"short parameter file",
       [&] {
         Network n = Network::CreateFromJsonFile(dir + "/n.json");
         n.loadParamsFromFile(write("s.raw", raw.substr(0, raw.size() - 1)));
       },
       "bytes, but"},
      {"oversized parameter file",
       [&] {
         Network n = Network::CreateFromJsonFile(dir + "/n.json");
         n.loadParamsFromFile(write("o.raw", raw + "x"));
       },
       "bytes, but"},
      {"short parameter stream",
       [&] {
         Network n = Network::CreateFromJsonFile(dir + "/n.json");
         std::istringstream s(raw.substr(0, 9));
         n.loadParams(s);
       },
       "ends after 9"},
      {"garbage flat file",
       [&] { Network::CreateFromFlatFile(write("g.flat", std::string(64, '\x07'))); },
       "no flat network file"},
  };
  for (const Case& test : cases) {
    const std::string message = messageOf(test.act);
    EXPECT_NE(message.find(test.message), std::string::npos) << test.name << ": " << message;
  }
}

TEST(NetworkFiles, DamagedFlatFilesNeverReadPastTheBuffer) {
  Rich r;
  const std::string dir = tempDir();
  r.c.net.dumpFlatToFile(dir + "/n.flat");
  std::ifstream in(dir + "/n.flat", std::ios::binary);
  const std::string flat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Truncations and a flipped byte at every position: an Error or a network,
  // never a crash. A buffer cut anywhere but its last bytes loses tables.
  for (std::size_t cut = 0; cut < flat.size(); cut += 7) {
    const std::string message = messageOf([&] { Network::CreateFromFlat(flat.data(), cut); });
    if (cut + 64 < flat.size()) {
      EXPECT_NE(message, "<no error>") << "cut at " << cut;
    }
  }
  for (std::size_t at = 0; at < flat.size(); ++at) {
    std::string bad = flat;
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    (void)messageOf([&] { Network::CreateFromFlat(bad.data(), bad.size()); });
  }
}

// A buffer with the flat file's identifier whose root table holds the format,
// a format version and, when `values_at` is set, a "values" offset with that
// raw value.
std::string flatWithHeader(int64_t version, uint32_t values_at = 0) {
  flatbuffers::FlatBufferBuilder b;
  const auto format = b.CreateString("orvane-zemi-network");
  const auto start = b.StartTable();
  b.AddOffset(4, format);                  // field 0: format
  b.AddElement<int64_t>(6, version, 0);    // field 1: format_version
  if (values_at != 0) b.AddElement<uint32_t>(4 + 2 * 14, values_at, 0);  // field 14: values
  b.Finish(flatbuffers::Offset<void>(b.EndTable(start)), "OZNF");
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

TEST(NetworkFiles, FlatFilesOfOtherVersionsAndBrokenTablesAreRefused) {
  struct Case {
    std::string data;
    const char* message;
  };
  const Case cases[] = {
      {flatWithHeader(1), "format version 1 is not supported (this library reads version 2)"},
      {flatWithHeader(3), "format version 3 is not supported (this library reads version 2)"},
      {flatWithHeader(2, 0x7ffffff0), "the flat network file is damaged"},
  };
  for (const Case& c : cases) {
    const std::string message = messageOf([&] { Network::CreateFromFlat(c.data.data(), c.data.size()); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

// Object references in a flat file point only at objects before the one that
// refers (a value's type at any of them): a reference one past the end is
// refused, whether from a value or from inside an object. Field offsets of the
// layout: Network.values is field 14, Network.slots field 16, Value.dtype
// field 5, Object.fields field 1, Item.kind field 1, Item.i field 2. Inside
// an object's content, an object item holds k >= 1 (k slots back) or -s (the
// slot s); one that reaches no earlier slot names the object itself.
TEST(NetworkFiles, FlatObjectReferencesStopBeforeTheEnd) {
  using Table = flatbuffers::Table;
  using Tables = flatbuffers::Vector<flatbuffers::Offset<Table>>;
  auto vt = [](int field) { return static_cast<flatbuffers::voffset_t>(4 + 2 * field); };
  Chain c;
  const std::string dir = tempDir();
  c.net.dumpFlatToFile(dir + "/n.flat");
  std::ifstream in(dir + "/n.flat", std::ios::binary);
  std::string flat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(messageOf([&] { Network::CreateFromFlat(flat.data(), flat.size()); }), "<no error>");
  const auto* base = reinterpret_cast<const uint8_t*>(flat.data());
  const Table* root = flatbuffers::GetRoot<Table>(base);
  const auto* slots = root->GetPointer<const flatbuffers::Vector<uint32_t>*>(vt(16));
  const Tables* objects = root->GetPointer<const Tables*>(vt(13));
  ASSERT_TRUE(slots != nullptr && objects != nullptr);
  const auto count = static_cast<int64_t>(slots->size());
  // An object item inside a content: where its count back sits.
  std::size_t nested_at = 0;
  for (uint32_t k = 0; k < objects->size() && nested_at == 0; ++k) {
    const Tables* items = objects->Get(k)->GetPointer<const Tables*>(vt(1));
    for (uint32_t j = 0; items != nullptr && j < items->size(); ++j) {
      const Table* item = items->Get(j);
      if (item->GetField<uint8_t>(vt(1), 0) == 15 /* Kind.Object */ && item->GetAddressOf(vt(2))) {
        nested_at = static_cast<std::size_t>(item->GetAddressOf(vt(2)) - base);
        break;
      }
    }
  }
  ASSERT_NE(nested_at, 0u) << "a type that refers to another object";
  const Tables* values = root->GetPointer<const Tables*>(vt(14));
  ASSERT_TRUE(values != nullptr && values->size() > 0);
  const uint8_t* dtype = values->Get(0)->GetAddressOf(vt(5));
  ASSERT_NE(dtype, nullptr);
  const auto dtype_at = static_cast<std::size_t>(dtype - base);

  struct Case {
    std::size_t at;
    int64_t stored;
    int byte_width;
    bool self;  // the object names itself: both numbers of the message agree
  };
  const Case cases[] = {
      {dtype_at, count, 4, false},            // values[0].dtype one past the last object
      {nested_at, int64_t{1} << 40, 8, true},  // further back than the first slot
      {nested_at, -(int64_t{1} << 40), 8, true},  // a slot far past the end
  };
  const std::regex report(R"((\S+) names the object (\d+), which is not among the (\d+) before it)");
  for (const Case& test : cases) {
    std::string bad = flat;
    if (test.byte_width == 4) {
      const auto v = static_cast<int32_t>(test.stored);
      std::memcpy(&bad[test.at], &v, sizeof v);
    } else {
      std::memcpy(&bad[test.at], &test.stored, sizeof test.stored);
    }
    const std::string message = messageOf([&] { Network::CreateFromFlat(bad.data(), bad.size()); });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(message, m, report)) << message;
    if (test.self) {
      EXPECT_EQ(m[2].str(), m[3].str()) << message;
    } else {
      EXPECT_EQ(m[1].str(), "values[0].dtype");
      EXPECT_EQ(m[2].str(), std::to_string(count));
      EXPECT_EQ(m[3].str(), std::to_string(count));
    }
  }
}

// A reader matches the fields of later objects of a class by where it found
// them in the first one; an object whose fields come in another order still
// reads each field from its own item. Here every tensor type content but the
// first has its first two fields (element_dtype, shape) swapped in place.
TEST(NetworkFiles, FlatFieldsInAnotherOrderReadTheSame) {
  using Table = flatbuffers::Table;
  using Tables = flatbuffers::Vector<flatbuffers::Offset<Table>>;
  auto vt = [](int field) { return static_cast<flatbuffers::voffset_t>(4 + 2 * field); };
  const Array<TensorType> types({f32({1, 4}), f32({2, 3}), f32({5}), f32({6, 1, 2})});
  Network net("order", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget());
  Input in(types);
  Output out(Array<Value>({in[0], in[1], in[2], in[3]}));
  net.addOp(in).addOp(out);
  const std::string dir = tempDir();
  net.dumpFlatToFile(dir + "/n.flat");
  std::ifstream stream(dir + "/n.flat", std::ios::binary);
  std::string flat((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  auto* base = reinterpret_cast<uint8_t*>(flat.data());
  const Table* root = flatbuffers::GetRoot<Table>(base);
  const Tables* objects = root->GetPointer<const Tables*>(vt(13));
  ASSERT_NE(objects, nullptr);
  int swapped = 0;
  bool first = true;
  for (uint32_t k = 0; k < objects->size(); ++k) {
    const auto* type = objects->Get(k)->GetPointer<const flatbuffers::String*>(vt(0));
    if (type == nullptr || type->str() != "orvane::zemi::TensorTypeNode") continue;
    if (first) {
      first = false;
      continue;
    }
    const Tables* items = objects->Get(k)->GetPointer<const Tables*>(vt(1));
    ASSERT_TRUE(items != nullptr && items->size() >= 2);
    // Offsets in a vector count from their own place.
    auto* at = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(items->Data()));
    uint32_t u0, u1;
    std::memcpy(&u0, at, 4);
    std::memcpy(&u1, at + 4, 4);
    const uint32_t v0 = u1 + 4, v1 = u0 - 4;
    std::memcpy(at, &v0, 4);
    std::memcpy(at + 4, &v1, 4);
    ++swapped;
  }
  ASSERT_EQ(swapped, 3);
  const Network loaded = Network::CreateFromFlat(flat.data(), flat.size());
  const Array<Value> outputs = loaded[0]->outputs;
  ASSERT_EQ(outputs.size(), 4u);
  DeepEqual deep;
  for (int64_t k = 0; k < 4; ++k) {
    const TensorType t = Downcast<TensorType>(outputs[k]->dtype);
    EXPECT_TRUE(deep.equal(t, types[k])) << t.toString();
    EXPECT_TRUE(t->element_dtype.defined() && t->element_dtype.isFP32()) << k;
  }
}

// The flat writer stores equal contents once only while a load of what it has
// written stays within the bound: 64 separate objects holding equal 64 KiB
// lists (one list in memory) take a quarter of their size on disk, and the
// file loads with each object its own again.
TEST(NetworkFiles, FlatWriterSharesContentsWithinTheBound) {
  constexpr int64_t kCount = 64, kFloats = 1 << 14;
  std::vector<float> values(kFloats);
  for (int64_t k = 0; k < kFloats; ++k) values[k] = static_cast<float>(k % 251);
  const Array<float> data(values);
  Array<ObjectRef> listed;
  for (int64_t k = 0; k < kCount; ++k) listed.push_back(NormratioArray(data));
  Network net("equal", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget());
  net.setTag("k", listed);
  const std::string dir = tempDir();
  net.dumpFlatToFile(dir + "/n.flat");
  const uint64_t size = std::filesystem::file_size(dir + "/n.flat");
  // What a load builds: per object 64, its list 64 and 4 per float.
  const uint64_t built = kCount * (64 + 64 + 4 * kFloats);
  EXPECT_GE(netdetail::kBuildMultiple * size + netdetail::kBuildAllowance, built) << size;
  EXPECT_LT(size, built / 4) << "equal contents are still shared";
  const Network loaded = Network::CreateFromFlatFile(dir + "/n.flat");
  const auto back = Downcast<Array<ObjectRef>>(loaded.getTag("k").value());
  ASSERT_EQ(back.size(), static_cast<uint64_t>(kCount));
  for (int64_t k = 0; k < kCount; ++k) {
    const auto array = Downcast<NormratioArray>(back[k]);
    EXPECT_EQ(array->data.size(), static_cast<uint64_t>(kFloats));
    EXPECT_EQ(array->data[kFloats - 1], values[kFloats - 1]) << k;
    if (k > 0) {
      EXPECT_FALSE(back[k - 1].same_as(back[k]));
    }
  }
  std::filesystem::remove_all(dir);
}

// A flat file of `levels` objects chained slot by slot: slot 0 holds `first`
// (fields `first_fields`), every later slot one shared content of class
// `type` whose fields `fields` name the slot before (an Object item 1, one
// slot back) or slot 0 (an Object item 0). With `as_values` every slot is the
// dtype of a value (ids 0, 1, ...), else the network tag "k" lists them (or,
// `tag_is_last`, is the last).
std::string chainedSlots(uint32_t levels, const char* first,
                         const std::function<FlatItems(flatbuffers::FlatBufferBuilder&)>& first_fields,
                         const char* type,
                         const std::function<FlatItems(flatbuffers::FlatBufferBuilder&)>& fields,
                         bool as_values, bool tag_is_last = false) {
  flatbuffers::FlatBufferBuilder b;
  const FlatItems head = first_fields(b), level = fields(b);
  const std::vector<flatbuffers::Offset<fb::Object>> objects = {
      fb::CreateObjectDirect(b, first, &head), fb::CreateObjectDirect(b, type, &level),
      fb::CreateObjectDirect(b, "orvane::zemi::PavoTargetNode")};
  std::vector<uint32_t> slots(levels, 1);
  slots[0] = 0;
  slots.push_back(2);  // the ai_target's
  std::vector<flatbuffers::Offset<fb::Value>> values;
  FlatItems listed;
  for (uint32_t k = 0; k < levels; ++k) {
    if (as_values) {
      values.push_back(fb::CreateValue(b, k, 0, false, false, false, static_cast<int32_t>(k)));
    } else {
      listed.push_back(fb::CreateItem(b, 0, fb::Kind_Object, k));
    }
  }
  const FlatItems tags = {tag_is_last ? fb::CreateItemDirect(b, "k", fb::Kind_Object, levels - 1)
                                     : fb::CreateItemDirect(b, "k", fb::Kind_List, 0, 0, 0, nullptr, nullptr,
                                                            nullptr, nullptr, &listed)};
  return finishedFlat(b, fb::CreateNetworkDirect(b, "orvane-zemi-network", 2, "chain", "ONNX", "1.0",
                                                 "", "", false, false, 0, "",
                                                 static_cast<int32_t>(levels), as_values ? nullptr : &tags,
                                                 &objects, &values, nullptr, &slots));
}

// Values whose types nest: value 0 a signed 8-bit integer type, value k a
// QuantizedType whose storage type is value k - 1's, and its expressed type
// too (`twice`: 2 ** levels nodes to a walk) or value 0's.
std::string quantizedChain(uint32_t levels, bool twice) {
  return chainedSlots(
      levels, "orvane::zemi::IntegerTypeNode",
      [](flatbuffers::FlatBufferBuilder& b) {
        return FlatItems{fb::CreateItemDirect(b, "sign", fb::Kind_Bool, 1),
                         fb::CreateItemDirect(b, "bits", fb::Kind_Int, 8)};
      },
      "orvane::zemi::QuantizedTypeNode",
      [twice](flatbuffers::FlatBufferBuilder& b) {
        return FlatItems{fb::CreateItemDirect(b, "storage_dtype", fb::Kind_Object, 1),
                         fb::CreateItemDirect(b, "expressed_dtype", fb::Kind_Object, twice ? 1 : 0)};
      },
      true);
}

// The network tag "k" lists HardOps, each naming the one before in its
// sub_hard_ops (once, or `twice`); `tag_is_last`: the tag is the last of them.
std::string hardOpChain(uint32_t levels, bool twice, bool tag_is_last = false) {
  const auto none = [](flatbuffers::FlatBufferBuilder&) { return FlatItems{}; };
  return chainedSlots(
      levels, "orvane::zemi::HardOpNode", none, "orvane::zemi::HardOpNode",
      [twice](flatbuffers::FlatBufferBuilder& b) {
        FlatItems before = {fb::CreateItem(b, 0, fb::Kind_Object, 1)};
        if (twice) before.push_back(fb::CreateItem(b, 0, fb::Kind_Object, 1));
        return FlatItems{fb::CreateItemDirect(b, "sub_hard_ops", fb::Kind_List, 0, 0, 0, nullptr,
                                              nullptr, nullptr, nullptr, &before)};
      },
      false, tag_is_last);
}

// ".sub_hard_ops[0]" `count` times: the place of a HardOp as deep in a chain.
std::string subHardOps(int count) {
  std::string place;
  for (int k = 0; k < count; ++k) place += ".sub_hard_ops[0]";
  return place;
}

// A flat file builds only what the constructors build, and nests within the
// bound through the slots it names again: quantized types in quantized types
// are refused whether 60 levels that name the one below twice (2 ** 60 nodes)
// or 100,000 levels (a walk over the deepest would end by its stack), and so
// are HardOps nested past 64 levels; what loads, every walk takes.
TEST(NetworkFiles, FlatFilesNestWithinTheBound) {
  const std::string dir = tempDir();
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
    return dir + "/" + name;
  };
  struct Case {
    const char* what;
    std::string data;
    std::string place;  // where the report says the file went wrong
    std::string message;
  };
  const Case cases[] = {
      {"quantized types 60 levels deep, each naming the one below twice", quantizedChain(60, true),
       "values[2].dtype (orvane::zemi::QuantizedTypeNode): ",
       "storage_dtype must be a plain scalar type, not the quantized type quantized<sint8, sint8>"},
      {"quantized types 100,000 levels deep", quantizedChain(100000, false),
       "values[2].dtype (orvane::zemi::QuantizedTypeNode): ",
       "storage_dtype must be a plain scalar type, not the quantized type quantized<sint8, sint8>"},
      {"HardOps 32 levels deep", hardOpChain(32, false), "tags.k[31].sub_hard_ops[0] ",
       "is nested deeper than 64 levels"},
      {"HardOps 32 levels deep, each naming the one below twice", hardOpChain(32, true),
       "tags.k[31].sub_hard_ops[0] ", "is nested deeper than 64 levels"},
      {"the tag a HardOp 33 levels deep", hardOpChain(33, false, true), "tags.k" + subHardOps(32) + " ",
       "is nested deeper than 64 levels"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string path = write("n.flat", test.data);
    const std::string message = messageOf([&] { Network::CreateFromFlatFile(path); });
    EXPECT_NE(message.find("the flat network file " + path + ": " + test.place + test.message),
              std::string::npos)
        << message;
  }
  // One level of quantized type loads, and so does a chain of HardOps within the bound.
  const Network one = Network::CreateFromFlatFile(write("one.flat", quantizedChain(2, true)));
  EXPECT_EQ(one->tags.size(), 0u);
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "HardOps naming the one below twice" : "a chain of HardOps");
    const Network loaded = Network::CreateFromFlatFile(write("ok.flat", hardOpChain(31, twice)));
    const auto listed = Downcast<Array<ObjectRef>>(loaded.getTag("k").value());
    ASSERT_EQ(listed.size(), 31u);
    const HardOp top = Downcast<HardOp>(listed[30]);
    ASSERT_EQ(top->sub_hard_ops.size(), twice ? 2u : 1u);
    EXPECT_TRUE(top->sub_hard_ops[0].same_as(listed[29]));
    std::ostringstream json;
    loaded.dumpJson(json, false);
    // Each HardOp in full once, with an $id when a later one names it, and
    // a $ref at each place that names it (the network shares nothing else).
    const auto occurrences = [&](const std::string& text) {
      std::size_t n = 0;
      for (std::size_t at = json.str().find(text); at != std::string::npos;
           at = json.str().find(text, at + 1)) {
        ++n;
      }
      return n;
    };
    EXPECT_EQ(occurrences("\"$type\": \"orvane::zemi::HardOpNode\""), 31u);
    EXPECT_EQ(occurrences("\"$id\""), 30u);
    EXPECT_EQ(occurrences("\"$ref\""), twice ? 60u : 30u);
    const std::string again = write("again.json", json.str());
    const Network reread = Network::CreateFromJsonFile(again);
    const auto relisted = Downcast<Array<ObjectRef>>(reread.getTag("k").value());
    EXPECT_TRUE(Downcast<HardOp>(relisted[30])->sub_hard_ops[0].same_as(relisted[29]));
    if (!twice) {
      EXPECT_TRUE(StructuralEqual()(listed, relisted));
      const ObjectRef copy = listed.clone(100);
      EXPECT_TRUE(StructuralEqual()(copy, listed));
    }
  }
  // The tag itself the last of 32 HardOps: the tag at level 1, the first
  // HardOp at 63 and its empty lists at 64, the bound. Every writer writes
  // it, and every reader reads what each wrote.
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "the tag a HardOp 32 levels deep, each naming the one below twice"
                       : "the tag a HardOp 32 levels deep");
    const Network loaded = Network::CreateFromFlatFile(write("bound.flat", hardOpChain(32, twice, true)));
    const ObjectRef tag = loaded.getTag("k").value();
    const std::string json = dir + "/bound.json", flat = dir + "/bound2.flat";
    std::ostringstream stream;
    loaded.dumpJson(stream);
    const std::vector<std::pair<std::string, std::function<Network()>>> written = {
        {"dumpJson", [&] { return Network::CreateFromJsonFile(write("stream.json", stream.str())); }},
        {"dumpJsonToFile",
         [&] {
           loaded.dumpJsonToFile(json);
           return Network::CreateFromJsonFile(json);
         }},
        {"dumpFlatToFile",
         [&] {
           loaded.dumpFlatToFile(flat);
           return Network::CreateFromFlatFile(flat);
         }},
        {"dumpJsonAndParams",
         [&] {
           loaded.dumpJsonAndParams(json, dir + "/bound.raw");
           return Network::CreateFromJsonFile(json);
         }},
    };
    for (const auto& row : written) {
      SCOPED_TRACE(row.first);
      std::optional<Network> back;
      EXPECT_EQ(messageOf([&] { back = row.second(); }), "<no error>");
      if (back) EXPECT_TRUE(StructuralEqual()(back->getTag("k").value(), tag));
    }
  }
  std::filesystem::remove_all(dir);
}

// Bounds of what a flat load counts, each at a file that passes the bound
// only if the count leaves its part out.
TEST(NetworkFiles, FlatLoadsCountWhatTheyBuild) {
  const std::string dir = tempDir();
  auto refused = [&](const std::string& name, const std::string& data) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    const std::string message = messageOf([&] { Network::CreateFromFlatFile(path); });
    EXPECT_NE(message.find("the flat network file " + path + " is refused"), std::string::npos)
        << message;
    return std::filesystem::file_size(path);
  };
  constexpr uint64_t kObject = 64, kEntry = 32, kInput = 8 + 32;

  // 2,000 String items naming one stored text of 10,000 characters: each
  // makes a String of the text (20 MB); the items alone are 128 KB.
  {
    flatbuffers::FlatBufferBuilder b;
    const auto text = b.CreateString(std::string(10000, 't'));
    FlatItems listed;
    for (int k = 0; k < 2000; ++k) listed.push_back(fb::CreateItem(b, 0, fb::Kind_String, 0, 0, 0, text));
    const FlatItems tags = {fb::CreateItemDirect(b, "k", fb::Kind_List, 0, 0, 0, nullptr, nullptr,
                                                 nullptr, nullptr, &listed)};
    const std::vector<flatbuffers::Offset<fb::Object>> objects = {
        fb::CreateObjectDirect(b, "orvane::zemi::PavoTargetNode")};
    const std::vector<uint32_t> slots = {0};
    const uint64_t size = refused(
        "texts.flat", finishedFlat(b, fb::CreateNetworkDirect(b, "orvane-zemi-network", 2, "t", "ONNX",
                                                              "1.0", "", "", false, false, 0, "", 0,
                                                              &tags, &objects, nullptr, nullptr, &slots)));
    EXPECT_LT(size, 43000u);
    EXPECT_LT(2000 * kObject, netdetail::kBuildMultiple * size);
  }

  // 20,000 Output operations naming one stored list of 16 inputs: each makes
  // its node, its name, its lists of inputs and outputs and its tag map, an
  // entry in the lookups and 16 inputs with their uses. The file lies between
  // that count and the one that leaves the tag map out.
  {
    constexpr uint64_t kReads = 16;
    const uint64_t size = refused("ops.flat", sharedByOperations(1, 20000, kReads));
    const uint64_t bound = netdetail::kBuildMultiple * size + netdetail::kBuildAllowance;
    EXPECT_GT(20000 * (4 * kObject + kEntry + kReads * kInput), bound);
    EXPECT_LT(20000 * (3 * kObject + kEntry + kReads * kInput), bound);
  }
  std::filesystem::remove_all(dir);
}

// An input slot a flat file marks empty twice is refused: its inputs would
// then count as empty handles in what a load builds.
TEST(NetworkFiles, AFlatInputSlotMarkedEmptyTwiceIsRefused) {
  for (const std::vector<uint32_t>& marked : {std::vector<uint32_t>{1}, std::vector<uint32_t>{1, 1}}) {
    flatbuffers::FlatBufferBuilder b;
    const std::vector<flatbuffers::Offset<fb::Value>> values = {fb::CreateValue(b, 0)};
    const std::vector<flatbuffers::Offset<fb::Operation>> ops = {
        fb::CreateOperation(b, b.CreateString("orvane::zemi::InputNode"), 0, 0, 0, 0,
                            b.CreateVector(std::vector<int64_t>{0})),
        fb::CreateOperation(b, b.CreateString("orvane::zemi::OutputNode"), 1, 0,
                            b.CreateVector(std::vector<int64_t>{0, -1}), b.CreateVector(marked))};
    const std::vector<flatbuffers::Offset<fb::Object>> objects = {
        fb::CreateObjectDirect(b, "orvane::zemi::PavoTargetNode")};
    const std::vector<uint32_t> slots = {0};
    const std::string data = finishedFlat(
        b, fb::CreateNetworkDirect(b, "orvane-zemi-network", 2, "gap", "ONNX", "1.0", "", "", false,
                                   false, 0, "", 0, nullptr, &objects, &values, &ops, &slots));
    if (marked.size() == 1) {
      const Network loaded = Network::CreateFromFlat(data.data(), data.size());
      ASSERT_EQ(loaded[1]->inputs.size(), 2u);
      EXPECT_FALSE(loaded[1]->inputs[1].defined());
    } else {
      EXPECT_NE(messageOf([&] { Network::CreateFromFlat(data.data(), data.size()); })
                    .find("ops[1] marks input 1 empty twice"),
                std::string::npos);
    }
  }
}

// Tags and the maps whose keys are all texts are written sorted by key, other
// maps in the order their keys came: a network whose tags and text keys were
// set in another order gives the same bytes in both formats, and a map keyed
// by objects keeps its order.
TEST(NetworkFiles, TagsAndTextKeyedMapsAreWrittenSortedByKey) {
  const std::string dir = tempDir();
  auto written = [&](const std::vector<std::string>& tags, const std::vector<std::string>& keys,
                     const std::vector<int64_t>& object_keys) {
    Network net("order", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget());
    for (const std::string& tag : tags) net.setTag(tag, String(tag));
    Map<String, ObjectRef> texts;
    for (const std::string& key : keys) texts.set(String(key), String(key));
    Map<ObjectRef, ObjectRef> objects;
    for (int64_t key : object_keys) objects.set(IntImm(key, make_host_mem()), String("v"));
    net.setTag("m", texts).setTag("o", objects);
    std::ostringstream json;
    net.dumpJson(json, false);
    net.dumpFlatToFile(dir + "/n.flat", false);
    std::ifstream in(dir + "/n.flat", std::ios::binary);
    return std::make_pair(json.str(), std::string(std::istreambuf_iterator<char>(in), {}));
  };
  const auto first = written({"b", "a", "c"}, {"y", "x", "z"}, {2, 1});
  const std::string& json = first.first;  // not a structured binding: the lambda below reads it
  const std::string& flat = first.second;
  const auto again = written({"c", "a", "b"}, {"z", "x", "y"}, {2, 1});
  EXPECT_EQ(again.first, json);
  EXPECT_EQ(again.second, flat);
  const auto at = [&](const std::string& text) { return json.find(text); };
  EXPECT_LT(at("\"a\": \"a\""), at("\"b\": \"b\""));
  EXPECT_LT(at("\"b\": \"b\""), at("\"c\": \"c\""));
  EXPECT_LT(at("\"x\""), at("\"y\""));
  EXPECT_LT(at("\"y\""), at("\"z\""));
  EXPECT_LT(at("\"value\": 2"), at("\"value\": 1")) << json;
  const auto swapped = written({"b", "a", "c"}, {"y", "x", "z"}, {1, 2});
  EXPECT_NE(swapped.first, json);
  EXPECT_NE(swapped.second, flat);
  std::filesystem::remove_all(dir);
}

// Texts of 15 bytes that the standard library's hash of texts puts into one
// bucket of every table of `count` or fewer entries down to about `count`/8
// (libstdc++'s 64-bit MurmurHash2, seed 0xc70f6907; a table grows through
// the bucket counts a table of ints shows). Each hash is chosen (one bucket
// of all those counts at once) and the hash run backwards from it to the
// first 8 bytes, kept when they are ASCII.
std::vector<std::string> textsInOneBucket(std::size_t count) {
  // Leaves 2^12 or more hashes per tail.
  const uint64_t modulus = largestBucketsProduct(count, uint64_t{1} << 52);
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  uint64_t inv = kMul;  // kMul's inverse modulo 2^64 (Newton)
  for (int i = 0; i < 6; ++i) inv *= 2 - kMul * inv;
  auto shiftMix = [](uint64_t v) { return v ^ (v >> 47); };  // its own inverse
  const uint64_t h0 = 0xc70f6907ULL ^ (15 * kMul);
  // ASCII without the zero byte: any text a JSON key holds (escaped where
  // it must be).
  auto ascii = [](uint64_t bytes) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    return (bytes & kHighs) == 0 && ((bytes - kOnes) & ~bytes & kHighs) == 0;
  };
  const uint64_t per_tail = (~uint64_t{0} - 7) / modulus;
  std::vector<std::string> texts;
  for (uint64_t tail = 0; texts.size() < count; ++tail) {
    char tail_bytes[7];
    for (int i = 0; i < 7; ++i) tail_bytes[i] = static_cast<char>('a' + (tail >> (4 * i)) % 16);
    uint64_t t = 0;
    std::memcpy(&t, tail_bytes, 7);
    for (uint64_t m = 0; m <= per_tail && texts.size() < count; ++m) {
      const uint64_t hash = 7 + m * modulus;
      const uint64_t h2 = shiftMix(shiftMix(hash) * inv);
      const uint64_t h1 = (h2 * inv) ^ t;
      const uint64_t block = shiftMix(((h1 * inv) ^ h0) * inv) * inv;
      if (!ascii(block)) continue;
      char head[8];
      std::memcpy(head, &block, 8);
      texts.push_back(std::string(head, 8) + std::string(tail_bytes, 7));
    }
  }
  return texts;
}

// Tag names chosen to share a bucket of the standard library's hash load,
// from both formats, and are set one by one, as fast as as many ordinary
// names: texts are hashed with the process's secret key. The time for the
// first 2,500 and all 20,000 of the names grows as for ordinary names.
TEST(NetworkFiles, TagNamesChosenToCollideCostNoMoreThanOthers) {
  constexpr std::size_t kCount = 20000;
  const std::vector<std::string> colliding = textsInOneBucket(kCount);
  ASSERT_EQ(colliding.size(), kCount);
  std::vector<std::string> ordinary;  // as long, of the same bytes, drawn at random
  std::mt19937_64 draw(5);
  while (ordinary.size() < kCount) {
    std::string text(15, ' ');
    for (char& c : text) c = static_cast<char>(1 + draw() % 127);
    ordinary.push_back(text);
  }
  {  // the fixture is what it says: distinct texts in one bucket of the standard hash
    const std::size_t buckets = standardBucketCounts(kCount).back();
    const std::size_t first = std::hash<std::string_view>()(colliding[0]) % buckets;
    for (const std::string& text : colliding) {
      ASSERT_EQ(std::hash<std::string_view>()(text) % buckets, first) << text;
    }
    EXPECT_EQ(std::set<std::string>(colliding.begin(), colliding.end()).size(), kCount);
  }
  const std::string dir = tempDir();
  auto netOf = [](const std::vector<std::string>& names, std::size_t count) {
    Network net("tags", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget());
    for (std::size_t k = 0; k < count; ++k) net.setTag(names[k], IntImm(1, make_host_mem()));
    return net;
  };
  // The files of the first `count` names of a list, written once.
  std::map<std::pair<const std::vector<std::string>*, std::size_t>, std::string> files;
  auto fileOf = [&](const std::vector<std::string>& names, std::size_t count) {
    std::string& file = files[{&names, count}];
    if (file.empty()) {
      file = fmt::format("{}/{}{}", dir, &names == &colliding ? "colliding" : "ordinary", count);
      Network net = netOf(names, count);
      net.dumpJsonToFile(file + ".json");
      net.dumpFlatToFile(file + ".flat");
    }
    return file;
  };
  using Run = std::function<void(const std::vector<std::string>&, std::size_t)>;
  const std::vector<std::pair<const char*, Run>> roads = {
      {"setTag", [&](const std::vector<std::string>& names, std::size_t count) { netOf(names, count); }},
      {"JSON load",
       [&](const std::vector<std::string>& names, std::size_t count) {
         EXPECT_EQ(Network::CreateFromJsonFile(fileOf(names, count) + ".json")->tags.size(), count);
       }},
      {"flat load",
       [&](const std::vector<std::string>& names, std::size_t count) {
         EXPECT_EQ(Network::CreateFromFlatFile(fileOf(names, count) + ".flat")->tags.size(), count);
       }},
  };
  for (const auto& [name, run] : roads) {
    auto road = [&, run = run](const std::vector<std::string>& names) -> Road {
      return [&, run](std::size_t count) -> std::function<void()> {
        fileOf(names, count);  // outside the clock
        return [&, run, count] { run(names, count); };
      };
    };
    const Growth g = cpuGrowth(road(colliding), road(ordinary), 2500, kCount);
    EXPECT_LT(g.growth, g.limit) << name << ", colliding names against ordinary ones: " << g.text();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace nettest
}  // namespace zemi
}  // namespace orvane
