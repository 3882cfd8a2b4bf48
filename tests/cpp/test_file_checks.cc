// A network file builds only what the API builds: every class the file
// readers' table holds checks the objects a file makes with the check its
// constructors make, and a file breaking it is refused with the constructor's
// report, the file, the place and the class put in front of its message.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "file_classes_seam.h"
#include "orvane-zemi/core/attrs.h"
#include "orvane-zemi/core/compile_target.h"
#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/core/layout.h"
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/ops/activation.h"
#include "orvane-zemi/ops/arithmetic.h"
#include "orvane-zemi/ops/conv.h"
#include "orvane-zemi/ops/hard_op.h"
#include "orvane-zemi/ops/pool_norm.h"
#include "orvane-zemi/ops/shape.h"
#include "orvane-zemi/ops/shape_align.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace filecheck {

using namespace testing_support;

// A node of class X filled by `fill`, past the constructors' checks.
template <typename X>
X byHand(const std::function<void(typename X::ContainerType&)>& fill) {
  // The node's fields are written straight into it by `fill`, with no constructor in between.
  // Whatever `fill` sets stays as it is, so each row can hold an object the API would refuse.
  X made = MakeHandle<X>();
  fill(*made.operator->());
  return made;
}

template <typename X>
X emptyHandle() {
  // Gives a handle of type X that holds no object. The rows use it where a field must be
  // undefined: no scales, no ratios, no unit. A constructor given a list of values would never
  // yield such a field.
  return UncheckedCast<X>(ObjectRef());
}

ScalarType sint8() { return IntegerType::SInt8(); }
ScalarType fp32() { return FloatType::FP32(); }
// A well-formed quantized type with a single scale of 0.5, stored as sint8 and expressed as fp32.
// Rows put it in a storage or expressed slot, where the other quantized classes refuse a quantized
// type.
QuantizedType quantized() { return QuantizedType(QuantizedScaleArray({0.5f}), sint8(), fp32()); }

// A quantized type of class X filled by hand: storage sint8, expressed fp32,
// then `fill`.
template <typename X>
std::function<ObjectRef()> quantizedByHand(std::function<void(typename X::ContainerType&)> fill) {
  // Returns a factory, not an object: `fill` is copied into the lambda, so each call of `by_hand`
  // builds a fresh node. Storage and expressed types are set before `fill` runs, so a row's `fill`
  // may overwrite them, as the "quantized ... type" rows do.
  return [fill] {
    return byHand<X>([&](typename X::ContainerType& n) {
      n.storage_dtype = sint8();
      n.expressed_dtype = fp32();
      fill(n);
    });
  };
}

// An object that breaks its class's invariant, and the report of the API
// refusing it: the constructor (or setter) given the same, or the report's
// text where no constructor can be given it (its arguments cannot hold it).
struct Broken {
  const char* what;
  std::function<ObjectRef()> by_hand;
  // Left empty where no constructor's arguments can hold the broken value; the test then takes
  // `report` instead.
  std::function<void()> constructor;
  // Read only when `constructor` is empty; otherwise the report is taken live from the
  // constructor.
  std::string report = {};
};

// A class of the table: its type key and what breaks it; none where every
// node the file can hold is one the API builds.
struct Row {
  // Matched exactly against the keys the object registry lists. An empty `broken` still counts for
  // the test that every registered class has a row.
  std::string key;
  std::vector<Broken> broken;
};

// The report of float semantics that no constructor's ints hold.
std::string floatBeyondInt(const std::string& values) {
  // Repeats the check's own two-line report. The values are joined as "a, b, c and d" in the order
  // emax, emin, precision, bits.
  return "Check failed: (fitsInt(emax) && fitsInt(emin) && fitsInt(precision) && fitsInt(bits)) "
         "is false\nFloatType takes emax, emin, precision and bits as int, got " +
         values;
}

template <typename XNode>
std::string keyOf() {
  // The registered type key of XNode as a string, the same text that `typeKey()` and
  // `ObjectNodeTypeKeys` give.
  return std::string(TypeKeyOf<XNode>());
}

// Built anew on each call, so each test gets fresh factories. Within a Broken, either
// `constructor` is set, or it is `{}` and the report text follows.
std::vector<Row> rows() {
  return {
      {keyOf<BoolTypeNode>(), {}},
      {keyOf<IntegerTypeNode>(),
       {{"no bits", [] { return byHand<IntegerType>([](auto& n) { n.width = 0; }); },
         [] { IntegerType(true, 0); }},
        {"65 bits", [] { return byHand<IntegerType>([](auto& n) { n.width = 65; }); },
         [] { IntegerType(false, 65); }},
        {"negative bits", [] { return byHand<IntegerType>([](auto& n) { n.width = -8; }); },
         [] { IntegerType(true, -8); }},
        {"bits beyond an int",
         [] { return byHand<IntegerType>([](auto& n) { n.width = int64_t{1} << 40; }); },
         {},
         "Check failed: (bits >= 1 && bits <= kMaxBits) is false\n"
         "IntegerType bits must be in [1, 64], got 1099511627776"}}},
      {keyOf<FloatTypeNode>(),
       {{"emin above emax",
         [] { return byHand<FloatType>([](auto& n) {
                // The fields run emax, emin, precision, bits, as the constructor's row shows. Here
                // emax is 10 and emin is 20, so emin lies above emax.
                n.semantics = {10, 20, 5, 16};
              }); },
         [] { FloatType(10, 20, 5, 16); }},
        {"no precision",
         [] { return byHand<FloatType>([](auto& n) {
                // Precision 0, the row's broken value, with the other three as in the 15, -14, 11,
                // 16 rows.
                n.semantics = {15, -14, 0, 16};
              }); },
         [] { FloatType(15, -14, 0, 16); }},
        {"no bits beyond the precision",
         [] { return byHand<FloatType>([](auto& n) {
                // Bits equal to the precision (11 and 11), so no bit is left beyond it.
                n.semantics = {15, -14, 11, 11};
              }); },
         [] { FloatType(15, -14, 11, 11); }},
        {"emax beyond an int",
         [] {
           // 2^40 = 1099511627776 does not fit an int, so no FloatType constructor can be given
           // it. The report comes from floatBeyondInt.
           return byHand<FloatType>([](auto& n) { n.semantics = {int64_t{1} << 40, -14, 11, 16}; });
         },
         {},
         floatBeyondInt("1099511627776, -14, 11 and 16")},
        {"bits beyond an int",
         [] {
           return byHand<FloatType>([](auto& n) {
             // 2^63 is written as unsigned and printed in the report as 9223372036854775808.
             n.semantics = {15, -14, 11, uint64_t{1} << 63};
           });
         },
         {},
         floatBeyondInt("15, -14, 11 and 9223372036854775808")}}},
      {keyOf<TensorTypeNode>(),
       {{"an empty distribution",
         [] {
           return byHand<TensorType>([](auto& n) {
             n.element_dtype = fp32();
             // The second entry is a default MergedAxisDistr, the empty distribution the row is
             // named for. The first entry is well formed.
             n.merged_distrs = Array<MergedAxisDistr>(
                 {MergedAxisDistr(Array<int64_t>({0}), 2), MergedAxisDistr()});
           });
         },
         [] {
           // The same list handed to the public constructor; the test expects the file readers to
           // repeat this constructor's report.
           TensorType(fp32(), Array<int64_t>({2}), Layout(),
                      Array<MergedAxisDistr>(
                          {MergedAxisDistr(Array<int64_t>({0}), 2), MergedAxisDistr()}));
         }}}},
      {keyOf<CalibratedTypeNode>(),
       {{"statistics of two lengths", quantizedByHand<CalibratedType>([](auto& n) {
           n.min = Array<float>({-1.0f, -2.0f});
           n.max = Array<float>({1.0f});
           // min has two entries while max and sat have one each: the two lengths the row is named
           // for.
           n.sat = Array<float>({1.0f});
         }),
         [] {
           CalibratedType(Array<float>({-1.0f, -2.0f}), Array<float>({1.0f}), Array<float>({1.0f}),
                          sint8(), fp32());
         }},
        {"a quantized storage type",
         quantizedByHand<CalibratedType>([](auto& n) { n.storage_dtype = quantized(); }),
         [] {
           // Empty statistics, so the only thing broken is the quantized storage type.
           CalibratedType(Array<float>(), Array<float>(), Array<float>(), quantized(), fp32());
         }}}},
      {keyOf<NormalizedTypeNode>(),
       {{"no ratios", quantizedByHand<NormalizedType>([](auto& n) {
           // normratio becomes a handle with no object, not an empty array.
           n.normratio = emptyHandle<NormratioArray>();
         }),
         [] { NormalizedType(emptyHandle<NormratioArray>(), sint8(), fp32()); }},
        {"a quantized expressed type",
         quantizedByHand<NormalizedType>([](auto& n) { n.expressed_dtype = quantized(); }),
         [] { NormalizedType(Array<float>({1.0f}), sint8(), quantized()); }}}},
      {keyOf<QuantizedTypeNode>(),
       {{"no scales", quantizedByHand<QuantizedType>([](auto& n) {
           // scale becomes a handle with no object, matching the constructor given the same empty
           // handle.
           n.scale = emptyHandle<QuantizedScaleArray>();
         }),
         [] { QuantizedType(emptyHandle<QuantizedScaleArray>(), sint8(), fp32()); }},
        {"a quantized storage type",
         quantizedByHand<QuantizedType>([](auto& n) { n.storage_dtype = quantized(); }),
         [] { QuantizedType(QuantizedScaleArray({0.25f}), quantized(), fp32()); }}}},
      {keyOf<NormalizedQuantizedTypeNode>(),
       {{"no scales", quantizedByHand<NormalizedQuantizedType>([](auto& n) {
           n.scale = emptyHandle<QuantizedScaleArray>();
         }),
         [] {
           // Ratios are given, so the report can only come from the undefined scales.
           NormalizedQuantizedType(Array<float>({1.0f}), emptyHandle<QuantizedScaleArray>(),
                                   sint8(), fp32());
         }},
        {"no ratios",
         quantizedByHand<NormalizedQuantizedType>(
             [](auto& n) { n.normratio = emptyHandle<NormratioArray>(); }),
         {},
         "Check failed: (normratio.defined()) is false\n"
         "NormalizedQuantizedType needs a defined NormratioArray"},
        {"a quantized expressed type",
         quantizedByHand<NormalizedQuantizedType>([](auto& n) { n.expressed_dtype = quantized(); }),
         [] {
           // A well-formed scale and storage, with the quantized type in the expressed slot.
           NormalizedQuantizedType(Array<float>({1.0f}), QuantizedScaleArray({0.25f}), sint8(),
                                   quantized());
         }}}},
      {keyOf<HostMemNode>(), {}},
      {keyOf<OnChipMemNode>(), {}},
      {keyOf<ExternalMemNode>(), {}},
      {keyOf<ChunkMemNode>(), {}},
      {keyOf<AxisNameNode>(),
       {{"a lower-case name", [] { return byHand<AxisName>([](auto& n) { n.name = "c"; }); },
         [] { AxisName('c'); }},
        {"a digit", [] { return byHand<AxisName>([](auto& n) { n.name = "1"; }); },
         [] { AxisName('1'); }},
        {"no name",
         [] { return byHand<AxisName>([](auto& n) { n.name = ""; }); },
         {},
         "Check failed: (node.name.size() == 1) is false\n"
         "AxisName: the name of an axis is one character, got \"\""},
        {"two characters",
         [] { return byHand<AxisName>([](auto& n) { n.name = "NC"; }); },
         {},
         "Check failed: (node.name.size() == 1) is false\n"
         "AxisName: the name of an axis is one character, got \"NC\""}}},
      {keyOf<AxisUnitNode>(),
       {{"an upper-case name", [] { return byHand<AxisUnit>([](auto& n) { n.name = "C"; }); },
         [] { AxisUnit('C', 4); }},
        {"'*'", [] { return byHand<AxisUnit>([](auto& n) { n.name = "*"; }); },
         [] { AxisUnit('*'); }},
        {"two characters",
         [] { return byHand<AxisUnit>([](auto& n) { n.name = "cc"; }); },
         {},
         "Check failed: (node.name.size() == 1) is false\n"
         "AxisUnit: the name of a split axis is one character, got \"cc\""}}},
      {keyOf<LayoutNode>(),
       {{"an axis twice",
         [] {
           return byHand<Layout>([](auto& n) {
             // 'N' appears twice among three axis names.
             n.axis_names = Array<AxisName>({AxisName('N'), AxisName('C'), AxisName('N')});
           });
         },
         [] {
           Layout(Array<AxisName>({AxisName('N'), AxisName('C'), AxisName('N')}));
         }},
        {"a split axis twice",
         [] {
           return byHand<Layout>([](auto& n) {
             // The split axis 'c' appears twice, once with unit 4 and once with unit 8. The
             // constructor row writes the same layout as the string "4cC8c".
             n.axis_names = Array<AxisName>({AxisUnit('c', 4), AxisName('C'), AxisUnit('c', 8)});
           });
         },
         [] { Layout("4cC8c"); }},
        {"an empty axis",
         [] {
           return byHand<Layout>([](auto& n) {
             // AxisName() is a default name, the empty axis the row is named for.
             n.axis_names = Array<AxisName>({AxisName('N'), AxisName()});
           });
         },
         [] {
           Layout(Array<AxisName>({AxisName('N'), AxisName()}));
         }}}},
      // A file holds at most the entries its size allows: a mask beyond
      // kMaxDistrElements (2^28) takes a file of hundreds of megabytes, and
      // an unvalid value is named by its member's name.
      {keyOf<MergedAxisDistrNode>(), {}},
      {keyOf<NormratioArrayNode>(), {}},
      {keyOf<QuantizedScaleNode>(), {}},
      {keyOf<ExpQuantizedScaleNode>(), {}},
      {keyOf<QuantizedScaleArrayNode>(), {}},
      {keyOf<ExpQuantizedScaleArrayNode>(),
       {{"an exponent without its m",
         [] {
           return byHand<ExpQuantizedScaleArray>([](auto& n) {
             n.m = Array<int64_t>({3});
             n.exp = Array<int64_t>({3, 4});
             // n.m has one entry where exp has two; origin_scale matches exp's length.
             n.origin_scale = Array<float>({0.375f, 0.25f});
           });
         },
         [] {
           ExpQuantizedScaleArray(Array<int64_t>({3}), Array<int64_t>({3, 4}),
                                  Array<float>({0.375f, 0.25f}));
         }},
        {"exponents without their origin scales",
         [] {
           return byHand<ExpQuantizedScaleArray>([](auto& n) {
             n.m = Array<int64_t>({3});
             // origin_scale is left as the node's default while exp has an entry.
             n.exp = Array<int64_t>({3});
           });
         },
         [] { ExpQuantizedScaleArray(Array<int64_t>({3}), Array<int64_t>({3}), Array<float>()); }},
        {"origin scales without exponents",
         [] {
           // Only origin_scale is set; n.m and exp keep their defaults.
           return byHand<ExpQuantizedScaleArray>(
               [](auto& n) { n.origin_scale = Array<float>({0.5f}); });
         },
         [] {
           // Empty exponent lists beside one origin scale: the same shape the hand-built node has.
           ExpQuantizedScaleArray(Array<int64_t>(), Array<int64_t>(), Array<float>({0.5f}));
         }}}},
      {keyOf<HostTargetNode>(), {}},
      {keyOf<FPGATargetNode>(), {}},
      {keyOf<CustomTargetNode>(), {}},
      {keyOf<PavoTargetNode>(), {}},
      // A file names the chip by its member's name.
      {keyOf<FerroTargetNode>(), {}},
      {keyOf<PallasTargetNode>(), {}},
      {keyOf<IntImmNode>(), {}},
      {keyOf<BoolNode>(), {}},
      {keyOf<FloatImmNode>(), {}},
      {keyOf<AttrFieldInfoNode>(), {}},
      {keyOf<AlignedUnitNode>(),
       {{"index and unit of two lengths",
         [] {
           return byHand<AlignedUnit>([](auto& n) {
             n.index = Array<int64_t>({1, 2});
             // index has two entries and unit one, so the lengths differ.
             n.unit = Array<int64_t>({4});
           });
         },
         [] {
           AlignedUnit(Array<int64_t>({1, 2}), Array<int64_t>({4}));
         }},
        {"a unit below 1",
         [] {
           return byHand<AlignedUnit>([](auto& n) {
             n.index = Array<int64_t>({1});
             // A unit of 0, below the least allowed value of 1.
             n.unit = Array<int64_t>({0});
           });
         },
         [] { AlignedUnit(Array<int64_t>({1}), Array<int64_t>({0})); }},
        {"no unit",
         [] {
           return byHand<AlignedUnit>([](auto& n) {
             n.index = Array<int64_t>({1});
             // unit becomes a handle with no object. Array arguments cannot express this, so the
             // row supplies its report text instead of a constructor.
             n.unit = emptyHandle<Array<int64_t>>();
           });
         },
         {},
         "AlignedUnit: index or unit is missing"}}},
  };
}

std::string scratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-checks-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, which is why `pattern` is a writable string and
  // its buffer is passed.
  return std::string(mkdtemp(pattern.data()));
}

// `report` with the file, the place and the class in front of its message
// (after its check line, where it has one).
std::string inFile(const std::string& report, const std::string& file, const std::string& place,
                   const std::string& key) {
  // Splices the prefix in after the first line. For example, "Check failed: (c) is false\nmsg"
  // becomes "Check failed: (c) is false\n" + "F: tags.k (K): " + "msg".
  const std::size_t line = report.find('\n');
  // With no newline the prefix goes first. "takes 0 inputs, but has 1" becomes "F: ops[0] (K):
  // takes 0 inputs, but has 1".
  const std::size_t message = line == std::string::npos ? 0 : line + 1;
  return report.substr(0, message) + fmt::format("{}: {} ({}): ", file, place, key) +
         report.substr(message);
}

// The network `net` written as JSON and as a flat file, and what loading
// each reports.
struct Loaded {
  std::string json, flat;                // the paths
  // Each report comes from messageOf, which yields "<no error>" when the load throws nothing.
  std::string json_report, flat_report;  // "<no error>" when it loads
};

Loaded throughFiles(const Network& net, const std::string& dir) {
  // Fixed names inside `dir`: each call overwrites the previous network's files, so one folder
  // serves every row of a test.
  Loaded out{dir + "/n.json", dir + "/n.flat", "", ""};
  net.dumpJsonToFile(out.json, false, false);
  net.dumpFlatToFile(out.flat, false, false);
  // Each format is read back by its own reader. A refusal is caught as its message, so one failing
  // form does not stop the other.
  out.json_report = messageOf([&] { Network::CreateFromJsonFile(out.json); });
  out.flat_report = messageOf([&] { Network::CreateFromFlatFile(out.flat); });
  return out;
}

Network tagged(const ObjectRef& object) {
  Network net("n", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget());
  // The object sits under the tag "k", so the readers name its place "tags.k".
  net.setTag("k", object);
  return net;
}

// Checks both directions: each orvane class the registry names must have a row, and each row must
// name a registered class.
TEST(FileChecks, EveryClassOfTheFileTableHasARow) {
  // A class that joins the table without a row here fails: its row says what
  // breaks it, or that every node a file can hold is one the API builds.
  const std::vector<Row> table = rows();
  const std::vector<std::string> keys = detail::ObjectNodeTypeKeys();
  for (const std::string& key : keys) {
    // Keys outside the orvane namespace are skipped; rfind with position 0 tests only for the
    // prefix.
    if (key.rfind("orvane::", 0) != 0) continue;  // registered by another test
    const bool listed =
        std::any_of(table.begin(), table.end(), [&](const Row& row) { return row.key == key; });
    EXPECT_TRUE(listed) << key << " is a class network files may name, without a row here";
  }
  for (const Row& row : table) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), row.key), keys.end())
        << row.key << " is no class network files may name";
  }
}

TEST(FileChecks, FilesAreRefusedWhatTheConstructorsRefuseWithTheirReports) {
  const std::string dir = scratchDir();
  for (const Row& row : rows()) {
    for (const Broken& broken : row.broken) {
      SCOPED_TRACE(row.key + ": " + broken.what);
      // The report is taken from the live constructor when there is one, so the readers must match
      // its current text exactly.
      const std::string report = broken.constructor ? messageOf(broken.constructor) : broken.report;
      // A row whose constructor accepts the value breaks no rule, so the row itself is refused
      // here.
      ASSERT_NE(report, "<no error>") << "the constructor takes it";
      const ObjectRef object = broken.by_hand();
      // Guards the row: by_hand must build an object of the class the row names, or the table
      // check would prove nothing.
      ASSERT_EQ(std::string(object->typeKey()), row.key);
      // The broken object rides in a tag of an otherwise well-formed network.
      const Loaded loaded = throughFiles(tagged(object), dir);
      EXPECT_EQ(loaded.json_report,
                inFile(report, "the network JSON file " + loaded.json, "tags.k", row.key));
      EXPECT_EQ(loaded.flat_report,
                inFile(report, "the flat network file " + loaded.flat, "tags.k", row.key));
    }
  }
  // The folder is removed only after all rows. An ASSERT failing inside the loop returns before
  // this line runs.
  std::filesystem::remove_all(dir);
}

// Operations check the bounds their attributes declare (their constructors
// store what they are given), whether the file lists them or holds them as
// objects among the tags or attributes.
TEST(FileChecks, OperationsAreCheckedForTheBoundsOfTheirAttributes) {
  const std::string dir = scratchDir();
  const std::string key = keyOf<HardshrinkNode>();
  // Built with MakeHandle and given a lambda of -1, below the declared bound of 0; no constructor
  // is involved.
  Hardshrink below = MakeHandle<Hardshrink>();
  below->lambda = -1.0f;
  // checkBound called directly yields the exact report both readers must repeat, after their
  // prefix.
  const std::string report = messageOf([&] { below->checkBound(); });
  ASSERT_EQ(report,
            "Check failed: (begin <= _value) is false\n"
            "orvane::zemi::HardshrinkNode.lambda: vaule -1 is smaller than the lower bound 0");

  // First case: the operation held as an object among the tags, placed at "tags.k".
  const Loaded as_object = throughFiles(tagged(below), dir);
  EXPECT_EQ(as_object.json_report,
            inFile(report, "the network JSON file " + as_object.json, "tags.k", key));
  EXPECT_EQ(as_object.flat_report,
            inFile(report, "the flat network file " + as_object.flat, "tags.k", key));

  // Second case: the operation listed in the network. It follows the Input at ops[0], so the
  // readers place it at "ops[1]".
  Network net("n", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget());
  Input in(Array<TensorType>({f32({2})}));
  Hardshrink shrink(in[0], 0.5f);
  // The constructor stored 0.5; -1 is set afterwards, past it.
  shrink->lambda = -1.0f;
  net.addOp(in).addOp(shrink).addOp(Output(Array<Value>({shrink[0]})));
  const Loaded listed = throughFiles(net, dir);
  EXPECT_EQ(listed.json_report,
            inFile(report, "the network JSON file " + listed.json, "ops[1]", key));
  EXPECT_EQ(listed.flat_report,
            inFile(report, "the flat network file " + listed.flat, "ops[1]", key));

  // Within the bound, both load.
  shrink->lambda = 0.0f;
  // Both objects are brought back to the bound itself (0), which must load in both formats.
  below->lambda = 0.0f;
  for (const Network& sound : {net, tagged(below)}) {
    const Loaded loaded = throughFiles(sound, dir);
    EXPECT_EQ(loaded.json_report, "<no error>");
    EXPECT_EQ(loaded.flat_report, "<no error>");
  }
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Operations: what a file lists builds only what the constructors build.

// `report` as a reader gives it for the operation at ops[1] of class `key`.
void expectRefused(const Loaded& loaded, const std::string& report, const std::string& key) {
  // Every operation case here sits at ops[1], after its Input.
  EXPECT_EQ(loaded.json_report, inFile(report, "the network JSON file " + loaded.json, "ops[1]", key));
  EXPECT_EQ(loaded.flat_report, inFile(report, "the flat network file " + loaded.flat, "ops[1]", key));
}

// The fixed network header shared by the operation tests.
Network named() { return Network("n", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget()); }

// Input (`inputs` untyped values) -> `op` reading them -> Output of the first.
Network around(const Operation& op, const Input& in) {
  Network net = named();
  // Output reads the Input's first value, not op's, so the network stays whole whatever outputs op
  // has.
  net.addOp(in).addOp(op).addOp(Output(Array<Value>({in[0]})));
  return net;
}

// A default node of class `key` with every integer attribute 1: within the
// bound every class declares (checkBound), which defaults need not keep.
Operation withinBounds(const std::string& key) {
  // The visitor sets every int64 attribute to 1 and leaves floats, bools, strings and objects at
  // their defaults.
  class Ones final : public AttrVisitor {
   public:
    void visit(std::string_view, float*) override {}
    void visit(std::string_view name, int64_t* value) override {
      // op_id is skipped so the operation keeps its own id.
      if (name != "op_id") *value = 1;
    }
    void visit(std::string_view, bool*) override {}
    void visit(std::string_view, std::string*, std::string_view) override {}
    void visit(std::string_view, ObjectRef*, std::string_view) override {}
  } ones;
  Operation op = Operation::MakeByTypeKey(key);
  op.get()->accept(&ones);
  // Confirms the ones pass the class's declared bounds before the operation is used.
  op->checkBound();
  return op;
}

TEST(FileChecks, OperationsHaveTheInputsAndOutputsTheirConstructorsGive) {
  // Every operator class of the registry, given 1 to 3 inputs: a file's
  // operation loads when the constructors' road (the inputs set, the outputs
  // inferred) takes them, with the outputs it made and not one more, and is
  // refused when that road refuses them. Untyped inputs: nothing but the
  // inputs and outputs is weighed. The outputs are tried once per class.
  const std::string dir = scratchDir();
  // Every operator class in the registry, including ones registered by tests. The filter below
  // keeps the library's own.
  const std::vector<std::string> keys = Operation::NodeTypeKeys();
  for (const std::string& key : keys) {
    // The library's own: those of the tests' namespaces register elsewhere.
    if (key.rfind("orvane::zemi::", 0) != 0 || key.find("::", 14) != std::string::npos) continue;
    if (key == keyOf<InputNode>()) continue;            // the first operation: below
    // Set by the first count of inputs whose road succeeds; the extra-output case then runs once
    // for that count only.
    bool outputs_tried = false;
    for (std::size_t count = 1; count <= 3; ++count) {
      SCOPED_TRACE(fmt::format("{} with {} inputs", key, count));
      // `count` default TensorTypes, with no shape or element type.
      const Input in{Array<TensorType>(std::vector<TensorType>(count))};
      Operation op = withinBounds(key);
      op.setInputs(in->outputs);
      // inferResults(true) stands for the constructors' road. Its message, or "<no error>",
      // decides whether a file must load.
      const std::string road = messageOf([&] { op.inferResults(true); });
      // HardOp and Unstack are expected to load with one extra output rather than be refused.
      const bool free_outputs = key == keyOf<HardOpNode>() || key == keyOf<UnstackNode>();
      if (key == keyOf<HardOpNode>()) {
        // HardOp has no type inference function, so its road always refuses. It is checked only
        // for that message and never written to a file.
        EXPECT_NE(road.find("no type inference function"), std::string::npos) << road;
      } else if (road != "<no error>") {
        const Loaded loaded = throughFiles(around(op, in), dir);
        // Only the prefix is compared, since a reader's wording may differ from the road's. The
        // reader must still place the refusal at ops[1] under the class.
        EXPECT_EQ(loaded.json_report.rfind("the network JSON file " + loaded.json + ": ops[1] (" + key + "): ", 0),
                  0u)
            << loaded.json_report << "\nthe constructors' road: " << road;
        // The two readers must agree on everything after the place, even where they differ from
        // the road.
        EXPECT_EQ(loaded.flat_report.substr(loaded.flat_report.find(": ops[1]")),
                  loaded.json_report.substr(loaded.json_report.find(": ops[1]")));
        continue;
      }
      const Loaded loaded = throughFiles(around(op, in), dir);
      EXPECT_EQ(loaded.json_report, "<no error>");
      EXPECT_EQ(loaded.flat_report, "<no error>");
      // std::exchange returns the old flag and leaves it true, so only the first successful count
      // goes on.
      if (std::exchange(outputs_tried, true)) continue;
      // One output more than the constructors make.
      Array<Value> outputs = op->outputs;
      // An untyped extra Value on the host memory. setOutputs stores it past what inference made.
      outputs.push_back(Value("", TensorType(), HostMem::Create()));
      const std::size_t made = op->outputs.size();
      op.setOutputs(outputs);
      const Loaded more = throughFiles(around(op, in), dir);
      if (free_outputs) {
        EXPECT_EQ(more.json_report, "<no error>");
        EXPECT_EQ(more.flat_report, "<no error>");
      } else {
        // For example, with made = 1: "makes 1 output, but has 2"; with made = 2: "makes 2
        // outputs, but has 3".
        expectRefused(more, fmt::format("makes {} output{}, but has {}", made, made == 1 ? "" : "s", made + 1),
                      key);
      }
    }
  }
  for (const std::string& key : {keyOf<Conv2dNode>(), keyOf<AddNode>(), keyOf<HardOpNode>()}) {
    // Guards the loop's filters: these three classes must be among the registry's keys.
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
  // An Input reads nothing: its constructor takes types.
  Input in(Array<TensorType>({f32({2})}));
  // An Input given one input by hand, which its constructor (taking types) cannot give. It is
  // ops[0].
  in.setInputs(Array<Value>({Value("", f32({2}), HostMem::Create())}));
  Network net = named();
  net.addOp(in).addOp(Output(Array<Value>({in[0]})));
  const Loaded loaded = throughFiles(net, dir);
  const std::string key = keyOf<InputNode>();
  EXPECT_EQ(loaded.json_report, inFile("takes 0 inputs, but has 1", "the network JSON file " + loaded.json, "ops[0]", key));
  // The bare report carries no check line, so the prefix goes at its start.
  EXPECT_EQ(loaded.flat_report, inFile("takes 0 inputs, but has 1", "the flat network file " + loaded.flat, "ops[0]", key));
  std::filesystem::remove_all(dir);
}

// An operation whose attribute, set by hand past its constructor, breaks a
// rule its constructor refuses whatever its input's shape.
struct BrokenRule {
  const char* what;
  // Well-formed and made by the constructor; the file holding it must load before the attribute is
  // broken.
  std::function<Operation(const Value& input)> sound;  // made by its constructor
  // Writes the broken attribute into the operation after construction.
  std::function<void(Operation&)> breaks;               // the attribute set by hand
  std::function<void(const Value& input)> constructor;  // given the broken attribute
  // Searched for within both the constructor's message and the readers' reports.
  std::string rule;                                     // what both say
  // The x input's shape. Rows that need four dimensions pass `image` instead.
  std::vector<int64_t> shape = {2, 4};                  // of the input
};

std::vector<BrokenRule> brokenRules() {
  // An NCHW-shaped input, 2 x 4 x 6 x 6, for the pooling, convolution, softmax and pixel-shuffle
  // rows.
  const std::vector<int64_t> image = {2, 4, 6, 6};
  return {
      {"a slice stride of 0", [](const Value& x) { return Slice(x, {0}, {1}, {1}); },
       [](Operation& op) { Downcast<Slice>(op)->stride = Array<int64_t>({0}); },
       [](const Value& x) { Slice(x, {0}, {1}, {0}); }, "stride 0 is 0"},
      {"slice lists of two lengths", [](const Value& x) { return Slice(x, {0}, {1}, {1}); },
       [](Operation& op) { Downcast<Slice>(op)->end = Array<int64_t>({1, 1}); },
       [](const Value& x) { Slice(x, {0}, {1, 1}, {1}); },
       "begin, end and stride need one length, not 1, 2 and 1"},
      {"a negative section", [](const Value& x) { return Split(x, {1, 1}, 0); },
       [](Operation& op) { Downcast<Split>(op)->sections = Array<int64_t>({-1, 3}); },
       [](const Value& x) { Split(x, {-1, 3}, 0); }, "sections must not be negative"},
      {"two -1 in a reshape", [](const Value& x) { return Reshape(x, {-1}, Layout()); },
       [](Operation& op) { Downcast<Reshape>(op)->shape = Array<int64_t>({-1, -1}); },
       [](const Value& x) { Reshape(x, {-1, -1}, Layout()); }, "shape [-1, -1] has more than one -1"},
      {"a reshape entry below -1", [](const Value& x) { return Reshape(x, {-1}, Layout()); },
       [](Operation& op) { Downcast<Reshape>(op)->shape = Array<int64_t>({-2, 2}); },
       [](const Value& x) { Reshape(x, {-2, 2}, Layout()); },
       "shape entry 0 is -2; entries are -1, 0 or at least 1"},
      {"a resize to 0", [](const Value& x) { return Resize(x, {2, 2}); },
       [](Operation& op) { Downcast<Resize>(op)->dsize = Array<int64_t>({0, 2}); },
       [](const Value& x) { Resize(x, {0, 2}); }, "dsize entries must be at least 1"},
      {"an order that is no permutation", [](const Value& x) { return SwapOrder(x, {1, 0}, 0); },
       [](Operation& op) { Downcast<SwapOrder>(op)->order = Array<int64_t>({0, 0}); },
       [](const Value& x) { SwapOrder(x, {0, 0}, 0); }, "order [0, 0] is no permutation of 0..1"},
      {"two shifts without dims", [](const Value& x) { return Roll(x, 1, std::nullopt); },
       [](Operation& op) { Downcast<Roll>(op)->shifts = Array<int64_t>({1, 2}); },
       [](const Value& x) { Roll(x, Array<int64_t>({1, 2}), Optional<Array<int64_t>>()); },
       "without dims, shifts needs one entry, not 2"},
      {"an expand size below -1", [](const Value& x) { return Expand(x, {2, 4}); },
       [](Operation& op) { Downcast<Expand>(op)->sizes = Array<int64_t>({-2, 4}); },
       [](const Value& x) { Expand(x, {-2, 4}); }, "sizes entry 0 is -2; entries are -1 or at least 0"},
      {"an upscale factor whose square overflows", [](const Value& x) { return PixelShuffle(x, 1); },
       [](Operation& op) { Downcast<PixelShuffle>(op)->upscale_factor = int64_t{1} << 32; },
       [](const Value& x) { PixelShuffle(x, int64_t{1} << 32); }, "upscale_factor squared overflows 64 bits",
       image},
      {"a cast to no type", [](const Value& x) { return Cast(x, f32({2, 4})); },
       [](Operation& op) { Downcast<Cast>(op)->target_dtype = TensorType(); },
       [](const Value& x) { Cast(x, TensorType()); }, "target_dtype has no element type"},
      {"a pooling pad beyond half the window",
       [](const Value& x) { return MaxPool2d(x, 3, 3, 1, 1, 0, 0, 0, 0, 1, 1); },
       [](Operation& op) { Downcast<MaxPool2d>(op)->pad_top = 2; },
       [](const Value& x) { MaxPool2d(x, 3, 3, 1, 1, 2, 0, 0, 0, 1, 1); },
       "pad_top is 2, but must lie between 0 and half of pool_height (3), 1", image},
      {"an output pad as large as stride and dilation",
       [](const Value& x) {
         // Weights 4 x 3 x 3 x 3 with output pads 0, within stride 1 and dilation 1. The row then
         // sets output_pad_width to 1.
         return ConvTranspose2d(x, typed({4, 3, 3, 3}), {}, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0);
       },
       [](Operation& op) { Downcast<ConvTranspose2d>(op)->output_pad_width = 1; },
       [](const Value& x) { ConvTranspose2d(x, typed({4, 3, 3, 3}), {}, 1, 1, 0, 0, 0, 0, 1, 1, 1, 0); },
       "output_pad_width is 1, but must be smaller than stride_width (1) or dilation_width (1)", image},
      // Rules that weigh an attribute against the input's type.
      {"a softmax axis the input does not have", [](const Value& x) { return Softmax(x, 1); },
       [](Operation& op) { Downcast<Softmax>(op)->axis = 99; }, [](const Value& x) { Softmax(x, 99); },
       "orvane::zemi::SoftmaxNode: axis 99 is out of range for input [2, 4, 6, 6]", image},
      {"a convolution pad that leaves no output",
       [](const Value& x) { return Conv2d(x, typed({4, 4, 3, 3}), {}, 1, 1, 0, 0, 0, 0, 1, 1); },
       [](Operation& op) { Downcast<Conv2d>(op)->pad_top = -100; },
       [](const Value& x) { Conv2d(x, typed({4, 4, 3, 3}), {}, 1, 1, -100, 0, 0, 0, 1, 1); },
       "orvane::zemi::Conv2dNode: the output extent along H is -96, but must be at least 1 (input [2, 4, 6, 6], "
       "weights [4, 4, 3, 3])",
       image},
      {"more groups than input channels",
       [](const Value& x) { return Conv2d(x, typed({4, 4, 3, 3}), {}, 1, 1, 0, 0, 0, 0, 1, 1); },
       [](Operation& op) { Downcast<Conv2d>(op)->groups = int64_t{1} << 62; },
       [](const Value& x) { Conv2d(x, typed({4, 4, 3, 3}), {}, 1, 1, 0, 0, 0, 0, 1, 1, int64_t{1} << 62); },
       "orvane::zemi::Conv2dNode: 4 input channels do not divide into 4611686018427387904 groups (input "
       "[2, 4, 6, 6], weights [4, 4, 3, 3])",
       image},
      {"an equation without a term for its input",
       [](const Value& x) { return Einsum(Array<Value>({x}), "ab->ba"); },
       [](Operation& op) { Downcast<Einsum>(op)->equation = "ab,bc->ac"; },
       [](const Value& x) { Einsum(Array<Value>({x}), "ab,bc->ac"); },
       "Einsum equation \"ab,bc->ac\": 2 terms for 1 inputs"},
  };
}

TEST(FileChecks, OperationsKeepTheRulesOfTheirConstructors) {
  // The constructor refuses each, of its attributes alone or weighed against
  // its typed input; a file holding it, its input typed, is refused with the
  // same rule.
  const std::string dir = scratchDir();
  for (const BrokenRule& row : brokenRules()) {
    SCOPED_TRACE(row.what);
    // A typed input, so the rules that weigh attributes against the input's shape can apply.
    const Value x("x", f32(row.shape), HostMem::Create());
    // The rule must appear somewhere in the constructor's message, not make up all of it.
    const std::string by_constructor = messageOf([&] { row.constructor(x); });
    EXPECT_NE(by_constructor.find(row.rule), std::string::npos) << by_constructor;
    Input source(Array<TensorType>({x.tensorType()}));
    // The operation is made on the Input's value, so a file can hold it at ops[1].
    Operation op = row.sound(source[0]);
    const std::string key(op->typeKey());
    Network net = named();
    net.addOp(source).addOp(op).addOp(Output(Array<Value>({op[0]})));
    // Before the break, the file must load; only JSON is checked for this.
    EXPECT_EQ(throughFiles(net, dir).json_report, "<no error>");
    row.breaks(op);
    // After the break, both readers must give the rule, prefixed with the file, ops[1] and the
    // operation's class.
    expectRefused(throughFiles(net, dir), row.rule, key);
  }
  std::filesystem::remove_all(dir);
}

TEST(FileChecks, AValueReadBeforeItIsMadeIsRefused) {
  // Operations come in execution order: an operation reading its own
  // output, or one a later operation makes (a cycle), is refused.
  const std::string dir = scratchDir();
  const std::string key = keyOf<ReLUNode>();
  // `itself` true: the first ReLU reads its own output. False: it reads the second ReLU's output,
  // which is made later, at ops[2].
  for (const bool itself : {true, false}) {
    SCOPED_TRACE(itself ? "its own output" : "a later operation's");
    Input in(Array<TensorType>({f32({2})}));
    ReLU first(in[0]);
    ReLU second(first[0]);
    Network net = named();
    net.addOp(in).addOp(first).addOp(second).addOp(Output(Array<Value>({second[0]})));
    // Rewired after addOp, so the written files hold an operation reading a value no earlier
    // operation made.
    first.setInput(0, itself ? first[0] : second[0]);
    const Loaded loaded = throughFiles(net, dir);
    const std::string made_by = itself ? "ops[1]" : "ops[2]";
    // The place named is the maker's output, with the reader after "by". For example: ": ops[2]
    // (K).outputs[0]: value V is read before it is made, by ops[1] (K): ...".
    const std::string what = fmt::format(
        ": {} ({}).outputs[0]: value {} is read before it is made, by {}: operations come in "
        "execution order, each after those whose values it reads",
        made_by, key, (itself ? first[0] : second[0])->v_id,
        itself ? std::string("the operation itself") : "ops[1] (" + key + ")");
    EXPECT_EQ(loaded.json_report, "the network JSON file " + loaded.json + what);
    EXPECT_EQ(loaded.flat_report, "the flat network file " + loaded.flat + what);
  }
  // One folder serves both cases, since each call to throughFiles overwrites n.json and n.flat.
  std::filesystem::remove_all(dir);
}

}  // namespace filecheck
}  // namespace zemi
}  // namespace orvane
