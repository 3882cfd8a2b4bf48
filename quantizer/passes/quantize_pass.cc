// The quantize pass of every target: calibrates the float network on the host
// backend over the samples, chooses saturation points and scales, gives every
// produced value (and every float parameter) its quantized type, and measures
// the quantized network itself against the float one.
//
// Quantize() is the sequence of steps below; each step is a function of its
// own inputs, so every option acts in one place.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "calibration.h"
#include "orvane-ambra/ambra.h"
#include "orvane-ambra/utils.h"
#include "orvane-qorm/core/host.h"
#include "orvane-qorm/core/session.h"
#include "orvane-quantizer/quantizer.h"
#include "orvane-utils/atomic_file.h"
#include "orvane-utils/dyadic.h"
#include "orvane-utils/files.h"
#include "orvane-utils/logging.h"
#include "orvane-utils/wide_int.h"
#include "orvane-zemi/core/compile_target.h"
#include "orvane-zemi/core/pass.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/ops/activation.h"
#include "orvane-zemi/ops/arithmetic.h"
#include "orvane-zemi/ops/conv.h"
#include "orvane-zemi/ops/pool_norm.h"

namespace orvane {
namespace qt {
namespace {

namespace fs = std::filesystem;
using zemi::Array;
using zemi::Network;
using zemi::Value;

enum class Family { kPavo, kFerro, kPallas };

const char* FamilyName(Family f) {
  return f == Family::kPavo ? "pavo" : f == Family::kFerro ? "ferro" : "pallas";
}

// The step a code stands for on this family.
double Step(const Quant& q, Family family) {
  return family == Family::kPallas ? q.scale : std::ldexp(1.0, -q.exp);
}

bool IsFloat(const zemi::TensorType& t) {
  return t.defined() && t->element_dtype.defined() &&
         t->element_dtype.isInstance<zemi::FloatTypeNode>();
}

// Float values, and quantized ones (read through their real values).
bool IsNumeric(const zemi::TensorType& t) {
  return IsFloat(t) || (t.defined() && zemi::Downcast<zemi::QuantizedType>(t->element_dtype).defined());
}

std::vector<float> Floats(const qorm::Tensor& t) {
  std::vector<float> x(t.byteSize() / sizeof(float));
  if (!x.empty()) t.read(x.data(), 0, x.size() * sizeof(float));
  return x;
}

// A parameter's float numbers, when it has them.
std::vector<float> ParamFloats(const zemi::Params& p) {
  std::vector<float> x;
  if (!p.defined() || !IsFloat(p.tensorType()) || !p.tensorType()->element_dtype.isFP32() || p->data == nullptr ||
      p->data_bytes < p.dataBytes()) {
    return x;
  }
  x.resize(p.dataBytes() / sizeof(float));
  std::memcpy(x.data(), p->data.get(), x.size() * sizeof(float));
  return x;
}

// The numbers of a tensor as FP32: quantized codes through their scales.
std::vector<float> RealValues(const qorm::Tensor& t, qorm::Ambra& backend) {
  if (t.dtype()->element_dtype.isFP32()) {
    return Floats(t);
  }
  const zemi::TensorType& type = t.dtype();
  const zemi::TensorType real(zemi::FloatType::FP32(), type->shape, type->layout);
  return Floats(ambra::utils::Cast(t, type, real, backend));
}

// Sums of a cosine similarity and an error, added to over samples.
struct Agreement {
  double ab = 0, aa = 0, bb = 0, max_error = 0;

  void add(const std::vector<float>& a, const std::vector<float>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      ab += double(a[i]) * b[i];
      aa += double(a[i]) * a[i];
      bb += double(b[i]) * b[i];
      max_error = std::max(max_error, std::fabs(double(a[i]) - b[i]));
    }
  }
  double cosine() const { return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : (aa == bb ? 1.0 : 0.0); }
};

// ---------------------------------------------------------------------------
// Step 0: the options, checked against the network before anything runs.

// An integer storage type and its code range.
struct Storage {
  zemi::ScalarType type;
  Limits lim;
  int64_t width = 8;
  bool sign = true;
};

Storage StorageOf(const zemi::ScalarType& type) {
  ORVANE_CHECK(type.defined() && type.isInstance<zemi::IntegerTypeNode>(),
               "qdtype must be an integer type, not {}", type.defined() ? type->toText() : std::string("nothing"));
  const auto* integer = static_cast<const zemi::IntegerTypeNode*>(type.get());
  ORVANE_CHECK(integer->width >= 8 && integer->width <= 32 && integer->width % 8 == 0,
               "qdtype {} has no usable width", type->toText());
  Storage s{type, {}, integer->width, integer->sign};
  s.lim.qmax = integer->sign ? (int64_t{1} << (integer->width - 1)) - 1 : (int64_t{1} << integer->width) - 1;
  s.lim.qmin = integer->sign ? -(int64_t{1} << (integer->width - 1)) : 0;
  return s;
}

// Per-channel preprocessing of one image input.
struct InputNorm {
  std::vector<float> mean, std;
};

struct Plan {
  const QuantizerOptionsNode& o;
  Family family;
  Storage storage;
  std::set<int64_t> kept;              // ids of inputs that stay float
  std::vector<bool> image;             // per input: read as an image
  std::vector<InputNorm> norms;        // per input (empty for none)
  int64_t group = 1;                   // samples stacked per forward
  std::map<int64_t, Storage> listed;   // storage set by a mix_precision file
};

Family FamilyOfTarget(const zemi::CompileTarget& target, bool* accelerator) {
  *accelerator = true;
  if (zemi::Downcast<zemi::PavoTarget>(target).defined()) return Family::kPavo;
  if (zemi::Downcast<zemi::FerroTarget>(target).defined()) return Family::kFerro;
  if (zemi::Downcast<zemi::PallasTarget>(target).defined()) return Family::kPallas;
  *accelerator = false;
  return Family::kPavo;
}

int64_t ChannelAxis(const zemi::TensorType& t) {
  return t->layout.defined() && t->layout.toString() == "NHWC" ? 3 : 1;
}

std::vector<std::string> Split(const std::string& text, char delim) {
  std::vector<std::string> parts;
  std::string part;
  std::stringstream in(text);
  while (std::getline(in, part, delim)) parts.push_back(part);
  if (!text.empty() && text.back() == delim) parts.emplace_back();
  return parts;
}

std::vector<float> Numbers(const std::string& text, const std::string& option) {
  std::vector<float> result;
  for (const std::string& item : Split(text, ',')) {
    char* end = nullptr;
    const float v = std::strtof(item.c_str(), &end);
    ORVANE_CHECK(!item.empty() && end == item.c_str() + item.size() && std::isfinite(v),
                 "input_norm \"{}\": \"{}\" is not a number", option, item);
    result.push_back(v);
  }
  return result;
}

// input_norm: "m0,m1,m2;s0,s1,s2", one group per image input, separated by "|".
std::vector<InputNorm> ParseInputNorm(const std::string& text, const Array<Value>& inputs,
                                      const std::vector<bool>& image) {
  std::vector<InputNorm> norms(inputs.size());
  if (text.empty()) return norms;
  const std::vector<std::string> groups = Split(text, '|');
  std::vector<size_t> images;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (image[i]) images.push_back(i);
  }
  ORVANE_CHECK(groups.size() == images.size(),
               "input_norm \"{}\" holds {} groups for the {} inputs read as images", text, groups.size(),
               images.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    const std::vector<std::string> halves = Split(groups[g], ';');
    ORVANE_CHECK(halves.size() == 2, "input_norm \"{}\": the group \"{}\" is not \"means;deviations\"", text,
                 groups[g]);
    InputNorm& norm = norms[images[g]];
    norm.mean = Numbers(halves[0], text);
    norm.std = Numbers(halves[1], text);
    const zemi::TensorType t = inputs[images[g]].tensorType();
    const int64_t axis = ChannelAxis(t);
    const int64_t channels = static_cast<int64_t>(t->shape.size()) > axis ? t->shape[axis] : 0;
    ORVANE_CHECK(static_cast<int64_t>(norm.mean.size()) == channels &&
                     static_cast<int64_t>(norm.std.size()) == channels,
                 "input_norm \"{}\": the group \"{}\" has {} means and {} deviations for the {} channels of input {}",
                 text, groups[g], norm.mean.size(), norm.std.size(), channels, images[g]);
    for (float s : norm.std) {
      ORVANE_CHECK(s != 0, "input_norm \"{}\": a standard deviation of 0 in \"{}\"", text, groups[g]);
    }
  }
  return norms;
}

// A mix_precision file: lines "value name or id,storage type".
std::map<int64_t, Storage> ParsePrecisionFile(const std::string& path, const Network& net) {
  std::map<int64_t, Storage> listed;
  std::istringstream file(ReadRegularFile(path, "mix_precision file"));
  net->sync();
  const std::map<std::string, zemi::ScalarType> types = {
      {"sint8", zemi::IntegerType::SInt8()},   {"uint8", zemi::IntegerType::UInt8()},
      {"sint16", zemi::IntegerType::SInt16()}, {"uint16", zemi::IntegerType::UInt16()},
      {"sint32", zemi::IntegerType::SInt32()}, {"uint32", zemi::IntegerType::UInt32()}};
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const size_t comma = line.rfind(',');
    ORVANE_CHECK(comma != std::string::npos, "mix_precision file {} line {} \"{}\": not \"value,storage type\"",
                 path, number, line);
    const std::string name = line.substr(0, comma);
    std::string type = line.substr(comma + 1);
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto found = types.find(type);
    ORVANE_CHECK(found != types.end(), "mix_precision file {} line {} \"{}\": no storage type {}", path, number,
                 line, type);
    int64_t id = -1;
    for (const Value& v : net->valuesById()) {
      if (!v.isParams() && (v->name == name || std::to_string(v->v_id) == name)) id = v->v_id;
    }
    ORVANE_CHECK(id >= 0, "mix_precision file {} line {} \"{}\": the network has no value {}", path, number, line,
                 name);
    listed[id] = StorageOf(found->second);
  }
  return listed;
}

Plan CheckOptions(const Network& net, const QuantizerOptionsNode& o, Family family) {
  bool accelerator = false;
  const Family net_family = FamilyOfTarget(net->ai_target, &accelerator);
  ORVANE_CHECK(!accelerator || net_family == family,
               "the network's target {} is of the {} family, but the options quantize for {}",
               net->ai_target->toText(), FamilyName(net_family), FamilyName(family));
  Plan plan{o, family, StorageOf(o.qdtype), {}, {}, {}, 1, {}};
  const Limits& lim = plan.storage.lim;
  ORVANE_CHECK(o.n >= 1, "n must be at least 1, not {}", o.n);
  ORVANE_CHECK(o.bin_num >= 1, "bin_num must be at least 1, not {}", o.bin_num);
  ORVANE_CHECK(o.saturation == options::Saturation::null || o.bin_num >= lim.levels(),
               "bin_num {} is below the {} quantization levels of {}: kld and ems need at least as many bins",
               o.bin_num, lim.levels(), o.qdtype->toText());
  ORVANE_CHECK(o.smooth_alpha == 0 || (o.smooth_alpha > 0 && o.smooth_alpha <= 1),
               "smooth_alpha must be 0 (off) or in (0, 1], not {}", o.smooth_alpha);
  ORVANE_CHECK(o.batch >= 1, "batch must be at least 1, not {}", o.batch);
  if (!o.decode_dll.empty()) {
    std::error_code ec;
    ORVANE_CHECK(o.decode_dll.find('/') != std::string::npos && fs::is_regular_file(o.decode_dll, ec),
                 "decode_dll {} must name a decoder library file by its path", o.decode_dll);
  }

  const Array<Value> inputs = net->inputs();
  for (int32_t i : o.no_transinput_indices) {
    ORVANE_CHECK(i >= 0 && static_cast<size_t>(i) < inputs.size(),
                 "no_transinput names input {}, the network has {}", i, inputs.size());
    if (!o.no_transinput_all) plan.kept.insert(inputs[i]->v_id);
  }
  for (int32_t i : o.no_imgmake_indices) {
    ORVANE_CHECK(i >= 0 && static_cast<size_t>(i) < inputs.size(),
                 "no_imgmake names input {}, the network has {}", i, inputs.size());
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const zemi::TensorType t = inputs[i].tensorType();
    ORVANE_CHECK(IsFloat(t) && t->element_dtype.isFP32(),
                 "input {} is not an FP32 tensor", i);
    if (o.no_transinput_all) plan.kept.insert(inputs[i]->v_id);
    plan.image.push_back(o.decode_dll.empty() && o.forward_mode == options::ForwardMode::image &&
                         !o.no_imgmake_all &&
                         std::find(o.no_imgmake_indices.begin(), o.no_imgmake_indices.end(),
                                   static_cast<int32_t>(i)) == o.no_imgmake_indices.end());
    // batch: samples stacked along the first extent E of every input.
    const int64_t extent = t->shape.size() > 0 ? t->shape[0] : 1;
    if (extent > 1) {
      ORVANE_CHECK(o.batch == 1 || o.batch == extent,
                   "input {} stacks {} samples along its first extent, but batch is {}: batch must be {} or 1",
                   i, extent, o.batch, extent);
      ORVANE_CHECK(plan.group == 1 || plan.group == extent,
                   "input {} stacks {} samples, another input {}: the inputs must agree", i, extent, plan.group);
      plan.group = extent;
    }
  }
  if (plan.group > 1) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      ORVANE_CHECK(inputs[i].tensorType()->shape.size() > 0 && inputs[i].tensorType()->shape[0] == plan.group,
                   "input {} does not stack {} samples as the others do", i, plan.group);
    }
  }
  plan.norms = ParseInputNorm(o.input_norm, inputs, plan.image);
  if (MixPrecisionNamesFile(o.mix_precision)) {
    plan.listed = ParsePrecisionFile(o.mix_precision, net);
  }
  return plan;
}

// ---------------------------------------------------------------------------
// Step 1: the samples, read whole before anything runs.

struct Samples {
  size_t found = 0;  // samples the folder or list holds
  size_t used = 0;   // the first n of them
  int64_t group = 1;  // samples per forward
  std::vector<std::vector<qorm::Tensor>> feeds;  // per forward, one tensor per input
  std::vector<int64_t> counted;  // per forward, the samples that are not repeats
};

std::vector<std::vector<fs::path>> SampleFiles(const QuantizerOptionsNode& o, size_t inputs) {
  std::vector<std::vector<fs::path>> samples;
  const fs::path dir(o.forward_dir);
  if (!o.forward_list.empty()) {
    std::istringstream list(ReadRegularFile(o.forward_list, "forward list"));
    std::string line;
    while (std::getline(list, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      std::vector<fs::path> files;
      std::stringstream parts(line);
      std::string part;
      while (std::getline(parts, part, ',')) {
        fs::path p(part);
        files.push_back(p.is_absolute() ? p : dir / p);
      }
      ORVANE_CHECK(files.size() == inputs, "the sample \"{}\" names {} files for {} inputs", line,
                   files.size(), inputs);
      samples.push_back(files);
    }
  } else {
    ORVANE_CHECK(inputs == 1, "without a forward list only a network of one input can be fed, not {}",
                 inputs);
    ORVANE_CHECK(KindOfPath(o.forward_dir, "the forward folder") == PathKind::kFolder,
                 "the forward folder {} is not a folder", o.forward_dir);
    for (fs::path& f : RegularFilesIn(dir, "the forward folder")) samples.push_back({std::move(f)});
  }
  ORVANE_CHECK(!samples.empty(), "no sample to calibrate with");
  return samples;
}

// One input's tensor of one sample, read from its file.
qorm::Tensor ReadInput(const Plan& plan, const fs::path& file, size_t index, const Value& sample_value) {
  if (!plan.o.decode_dll.empty()) {
    return ambra::utils::DecodeWithDecoder(plan.o.decode_dll, file.string(), {sample_value.tensorType()})[0];
  }
  if (plan.image[index]) return ambra::utils::Image2Tensor(file.string(), sample_value, false);
  return ambra::utils::Ftmp2Tensor(file.string(), sample_value);
}

// Image preprocessing: pixel values divided by 255 (normalize), then
// (x - mean) / std per channel (input_norm).
void Preprocess(const Plan& plan, size_t index, const qorm::Tensor& t) {
  const InputNorm& norm = plan.norms[index];
  if (!plan.image[index] || (!plan.o.normalize && norm.mean.empty())) return;
  std::vector<float> x = Floats(t);
  const zemi::TensorType& type = t.dtype();
  const int64_t axis = ChannelAxis(type);
  int64_t inner = 1;
  for (size_t d = static_cast<size_t>(axis) + 1; d < type->shape.size(); ++d) inner *= type->shape[d];
  for (size_t i = 0; i < x.size(); ++i) {
    if (plan.o.normalize) x[i] /= 255.0f;
    if (!norm.mean.empty()) {
      const size_t c = (i / static_cast<size_t>(inner)) % norm.mean.size();
      x[i] = (x[i] - norm.mean[c]) / norm.std[c];
    }
  }
  t.write(0, x.data(), x.size() * sizeof(float));
}

qorm::Tensor HostFloatTensor(const zemi::TensorType& type, const std::vector<float>& x) {
  qorm::Tensor t(type);
  t.mallocOn(qorm::HostDevice::MemRegion());
  t.write(0, x.data(), x.size() * sizeof(float));
  return t;
}

Samples ReadSamples(const Plan& plan, const Array<Value>& inputs) {
  const QuantizerOptionsNode& o = plan.o;
  Samples samples;
  samples.group = plan.group;
  std::vector<std::vector<fs::path>> files = SampleFiles(o, inputs.size());
  samples.found = files.size();
  if (files.size() > static_cast<size_t>(o.n)) files.resize(o.n);
  // With stacked samples each file holds one sample: the input's type with a
  // first extent of 1.
  std::vector<Value> sample_values;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const zemi::TensorType t = inputs[i].tensorType();
    if (plan.group == 1) {
      sample_values.push_back(inputs[i]);
      continue;
    }
    Array<int64_t> shape = t->shape;
    shape.set(0, 1);
    sample_values.emplace_back(inputs[i]->name, zemi::TensorType(t->element_dtype, shape, t->layout),
                               inputs[i]->mtype);
  }
  std::vector<std::vector<qorm::Tensor>> read;
  for (const auto& sample : files) {
    read.emplace_back();
    for (size_t i = 0; i < sample.size(); ++i) {
      read.back().push_back(ReadInput(plan, sample[i], i, sample_values[i]));
      Preprocess(plan, i, read.back().back());
    }
  }
  samples.used = read.size();
  if (plan.group == 1) {
    samples.feeds = std::move(read);
    samples.counted.assign(samples.feeds.size(), 1);
    return samples;
  }
  // Groups of `group` samples stacked into one forward; a last, short group is
  // filled with repeats of its own samples.
  const size_t group = static_cast<size_t>(plan.group);
  for (size_t start = 0; start < read.size(); start += group) {
    const size_t real = std::min(group, read.size() - start);
    std::vector<qorm::Tensor> feed;
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::vector<float> stacked;
      for (size_t k = 0; k < group; ++k) {
        const std::vector<float> x = Floats(read[start + k % real][i]);
        stacked.insert(stacked.end(), x.begin(), x.end());
      }
      feed.push_back(HostFloatTensor(inputs[i].tensorType(), stacked));
    }
    samples.feeds.push_back(feed);
    samples.counted.push_back(static_cast<int64_t>(real));
  }
  return samples;
}

// The elements of a value that belong to counted samples: with `group`
// samples stacked along the first extent, those of the first `counted`.
size_t CountedElements(const zemi::TensorType& t, size_t elements, int64_t group, int64_t counted) {
  if (group <= 1 || counted >= group || t->shape.size() == 0 || t->shape[0] != group) return elements;
  return elements / static_cast<size_t>(group) * static_cast<size_t>(counted);
}

// ---------------------------------------------------------------------------
// Step 2: calibration statistics of every float value, from the float network
// run on the host backend.

struct Calibration {
  std::vector<int64_t> order;          // value ids in the order they are produced
  std::map<int64_t, Value> values;
  std::map<int64_t, Range> ranges;
  std::vector<std::vector<std::vector<float>>> outputs;  // per forward, per network output
  // With debug: per forward, every value's float numbers.
  std::vector<std::map<int64_t, std::vector<float>>> kept_values;
};

qorm::Session HostSession(const Network& net) {
  return qorm::Session::CreateByOrder(net.view(), {zemi::MakeHandle<qorm::Ambra>()},
                                      {qorm::HostDevice::Default()});
}

// Runs every feed through `session`, calling note(value, numbers, forward)
// once per produced value (inputs first) with the numbers of the counted
// samples (unless `notes` is false); returns the outputs' numbers likewise,
// per forward.
template <typename Note>
std::vector<std::vector<std::vector<float>>> ForwardAll(qorm::Session& session, const Array<Value>& inputs,
                                                        const std::vector<std::vector<qorm::Tensor>>& feeds,
                                                        const Samples& samples, Note note, bool notes = true) {
  qorm::Ambra backend = zemi::MakeHandle<qorm::Ambra>();
  std::set<int64_t> seen;
  size_t forward = 0;
  auto counted = [&](const qorm::Tensor& t) {
    std::vector<float> x = RealValues(t, backend);
    x.resize(CountedElements(t.dtype(), x.size(), samples.group, samples.counted[forward]));
    return x;
  };
  if (notes) {
    session.setPostCallBack([&](const qorm::Session&, const zemi::Operation& op, const qorm::Backend&,
                                std::vector<qorm::Tensor>& outs) {
      for (size_t i = 0; i < outs.size() && i < op->outputs.size(); ++i) {
        const Value& v = op->outputs[i];
        if (seen.insert(v->v_id).second && IsNumeric(outs[i].dtype())) note(v, counted(outs[i]), forward);
      }
    });
  }
  std::vector<std::vector<std::vector<float>>> results;
  for (forward = 0; forward < feeds.size(); ++forward) {
    const auto& feed = feeds[forward];
    seen.clear();
    for (size_t i = 0; i < feed.size() && notes; ++i) {
      if (seen.insert(inputs[i]->v_id).second) note(inputs[i], counted(feed[i]), forward);
    }
    results.emplace_back();
    for (const qorm::Tensor& t : session.forward(feed)) {
      results.back().push_back(IsNumeric(t.dtype()) ? counted(t) : std::vector<float>());
    }
  }
  session.setPostCallBack(nullptr);
  return results;
}

// The numbers the first round keeps for the histograms, at most: past it the
// histograms take a second round of forwards instead.
constexpr size_t kKeptForHistograms = size_t{256} << 20;  // bytes

Calibration Calibrate(const Network& net, const Samples& samples, const Plan& plan, bool keep_values) {
  Calibration cal;
  const Array<Value> inputs = net->inputs();
  qorm::Session session = HostSession(net);
  const bool histograms = plan.o.saturation != options::Saturation::null;
  // The histograms need max|x| first; they are counts, so they come out the
  // same from the kept numbers as from a second round.
  bool keep = keep_values || histograms;
  size_t kept_bytes = 0;
  if (keep) cal.kept_values.resize(samples.feeds.size());
  cal.outputs = ForwardAll(session, inputs, samples.feeds, samples,
                           [&](const Value& v, const std::vector<float>& x, size_t forward) {
                             if (!IsFloat(v.tensorType())) return;
                             const int64_t id = v->v_id;
                             if (!cal.values.count(id)) cal.order.push_back(id);
                             cal.values[id] = v;
                             cal.ranges[id].add(x.data(), x.size());
                             if (!keep) return;
                             kept_bytes += x.size() * sizeof(float);
                             if (!keep_values && kept_bytes > kKeptForHistograms) {
                               keep = false;
                               cal.kept_values.clear();
                               return;
                             }
                             cal.kept_values[forward][id] = x;
                           });
  if (histograms && keep) {
    const size_t bins = static_cast<size_t>(plan.o.bin_num);
    std::vector<Range*> ranges;
    for (int64_t id : cal.order) ranges.push_back(&cal.ranges.at(id));
    ForEachIndex(ranges.size(), [&](size_t k) {
      for (const auto& forward : cal.kept_values) {
        const auto x = forward.find(cal.order[k]);
        if (x != forward.end()) ranges[k]->addHist(x->second.data(), x->second.size(), bins);
      }
    });
    if (!keep_values) cal.kept_values.clear();
  } else if (histograms) {
    // Too many numbers to keep: a second round.
    const size_t bins = static_cast<size_t>(plan.o.bin_num);
    ForwardAll(session, inputs, samples.feeds, samples, [&](const Value& v, const std::vector<float>& x, size_t) {
      if (IsFloat(v.tensorType())) cal.ranges[v->v_id].addHist(x.data(), x.size(), bins);
    });
  }
  return cal;
}

// ---------------------------------------------------------------------------
// Steps 3 and 4: saturation points and scales of activations and parameters.

struct ActivationScale {
  float sat = 0;
  Quant q;
  Storage storage;
  bool quantized = true;  // false for inputs kept float
  int64_t merged_into = -1;  // with before_relu: the activation whose range it takes
};

// A parameter's codes, ready to replace its float data.
struct ParamCodes {
  zemi::Params param;
  std::shared_ptr<uint8_t> data;
  uint64_t bytes = 0;
  zemi::QuantizedType type;
  std::vector<Quant> quants;
  std::vector<float> amax;
};

struct Scales {
  std::map<int64_t, ActivationScale> act;
  std::vector<ParamCodes> params;
};

zemi::QuantizedType TypeOf(const std::vector<Quant>& q, Family family, int64_t axis,
                           const zemi::ScalarType& storage, const zemi::ScalarType& expressed) {
  Array<float> scales;
  Array<int64_t> ms, exps, zps;
  for (const Quant& x : q) {
    scales.push_back(x.scale);
    ms.push_back(1);
    exps.push_back(x.exp);
    zps.push_back(x.zero_point);
  }
  if (family == Family::kPallas) {
    return zemi::QuantizedType(zemi::QuantizedScaleArray(scales, axis), zps, storage, expressed);
  }
  return zemi::QuantizedType(zemi::ExpQuantizedScaleArray(ms, exps, scales, axis), zps, storage,
                             expressed);
}

std::string ValueText(const Value& v) {
  return v->name.empty() ? fmt::format("value {}", v->v_id) : fmt::format("value {} (\"{}\")", v->v_id, v->name);
}

// Unsigned storage in symmetric mode has no negative codes.
void CheckSigned(const Plan& plan, const Storage& storage, const Value& v, float lo) {
  ORVANE_CHECK(storage.sign || plan.o.asymmetric || lo >= 0,
               "{} holds negative numbers (minimum {}), which symmetric {} storage cannot hold: use "
               "asymmetric, or a signed qdtype",
               ValueText(v), lo, storage.type->toText());
}

// before_relu: a value whose only use is a ReLU-family activation takes that
// activation's range. Returns value id -> activation output id.
std::map<int64_t, int64_t> MergedActivations(const Network& net, const Calibration& cal) {
  std::map<int64_t, int64_t> merged;
  net->sync();
  const std::set<int64_t> outputs = [&] {
    std::set<int64_t> ids;
    for (const Value& v : net->outputs()) ids.insert(v->v_id);
    return ids;
  }();
  for (int64_t id : cal.order) {
    const zemi::ValueUses& uses = net->usesOf(id);
    if (uses.size() != 1 || outputs.count(id)) continue;
    const zemi::OperationNode* op = net->findOp(uses.front().first);
    if (op == nullptr || op->outputs.size() != 1 || !cal.values.count(op->outputs[0]->v_id)) continue;
    if (dynamic_cast<const zemi::ReLUNode*>(op) || dynamic_cast<const zemi::HardtanhNode*>(op) ||
        dynamic_cast<const zemi::ClampScalarNode*>(op)) {
      merged[id] = op->outputs[0]->v_id;
    }
  }
  return merged;
}

std::map<int64_t, ActivationScale> ActivationScales(const Calibration& cal, const Plan& plan,
                                                    const std::map<int64_t, Storage>& wide,
                                                    const std::map<int64_t, int64_t>& merged) {
  std::map<int64_t, ActivationScale> act;
  std::vector<ActivationScale*> slots;
  std::vector<const Range*> ranges;
  for (int64_t id : cal.order) {
    ActivationScale& a = act[id];
    const auto w = wide.find(id);
    a.storage = w == wide.end() ? plan.storage : w->second;
    a.quantized = !plan.kept.count(id);
    slots.push_back(&a);
    ranges.push_back(&cal.ranges.at(id));
  }
  // The saturation searches are independent: one value per task.
  ForEachIndex(slots.size(), [&](size_t k) {
    ActivationScale& a = *slots[k];
    const Range& r = *ranges[k];
    a.sat = Saturate(r, plan.o.saturation, a.storage.lim);
    a.q = Choose(r.lo, r.hi, a.sat, plan.o.asymmetric, a.storage.lim);
  });
  // Merged values take their activation's range (and storage), as hardware
  // that fuses the two never stores the value in between.
  for (const auto& [id, into] : merged) {
    ActivationScale& a = act[id];
    if (!a.quantized || !act[into].quantized) continue;
    a = act[into];
    a.merged_into = into;
  }
  for (int64_t id : cal.order) {
    const ActivationScale& a = act[id];
    if (a.quantized && a.merged_into < 0) CheckSigned(plan, a.storage, cal.values.at(id), cal.ranges.at(id).lo);
  }
  return act;
}

// The codes of `x` under `q` (slice (i / inner) % q.size()), stored in
// little-endian integers of the storage's width.
std::shared_ptr<uint8_t> Encode(const std::vector<float>& x, const std::vector<Quant>& q, size_t inner,
                                Family family, const Storage& storage, uint64_t* bytes) {
  const size_t width = static_cast<size_t>(storage.width / 8);
  *bytes = x.size() * width;
  std::shared_ptr<uint8_t> data(new uint8_t[std::max<uint64_t>(*bytes, 1)](),
                                std::default_delete<uint8_t[]>());
  for (size_t i = 0; i < x.size(); ++i) {
    const Quant& qi = q[q.size() == 1 ? 0 : (i / inner) % q.size()];
    const double c = std::nearbyint(x[i] / Step(qi, family)) + qi.zero_point;
    const int64_t code = static_cast<int64_t>(std::clamp<double>(c, storage.lim.qmin, storage.lim.qmax));
    uint8_t* out = data.get() + i * width;
    const uint64_t bits = static_cast<uint64_t>(code);
    for (size_t b = 0; b < width; ++b) out[b] = static_cast<uint8_t>(bits >> (8 * b));
  }
  return data;
}

// With per = channel, the slice axis of the parameters whose axis is their
// role's, not `axis`: the weights of Conv1d/2d/3d along their output channels
// (axis 0), those of Matmul along its output columns (their last axis), and
// the biases of both along their last axis (a bias element per output
// channel); the weights of a Matmul by a vector, which has no output channels,
// whole. Parameter id -> axis (kWhole for whole).
constexpr int64_t kWhole = -1;

std::map<int64_t, int64_t> OutputChannelAxes(const Network& net) {
  std::map<int64_t, int64_t> axes;
  net->sync();
  for (const zemi::Operation& op : net->ops) {
    const bool conv = zemi::Downcast<zemi::Conv1d>(op).defined() || zemi::Downcast<zemi::Conv2d>(op).defined() ||
                      zemi::Downcast<zemi::Conv3d>(op).defined();
    const bool matmul = zemi::Downcast<zemi::Matmul>(op).defined();
    if ((!conv && !matmul) || op->inputs.size() < 2) continue;
    auto put = [&](size_t index, int64_t axis) {
      if (index < op->inputs.size() && op->inputs[index].defined() && op->inputs[index].isParams()) {
        axes.emplace(op->inputs[index]->v_id, axis);
      }
    };
    const int64_t w_rank = static_cast<int64_t>(op->inputs[1].tensorType()->shape.size());
    if (conv) put(1, 0);
    if (matmul) put(1, w_rank >= 2 ? w_rank - 1 : kWhole);
    if (op->inputs.size() > 2 && op->inputs[2].defined()) {
      const int64_t b_rank = static_cast<int64_t>(op->inputs[2].tensorType()->shape.size());
      if (b_rank >= 1) put(2, b_rank - 1);
    }
  }
  return axes;
}

std::vector<ParamCodes> ParameterCodes(const Network& net, const Plan& plan) {
  const QuantizerOptionsNode& o = plan.o;
  std::vector<ParamCodes> result;
  const std::map<int64_t, int64_t> role_axes =
      o.per == options::Per::channel ? OutputChannelAxes(net) : std::map<int64_t, int64_t>();
  for (const Value& v : net->valuesById()) {
    const int64_t id = v->v_id;
    if (!v.isParams() || !IsFloat(v.tensorType())) continue;
    zemi::Params p = zemi::UncheckedCast<zemi::Params>(v);
    const std::vector<float> x = ParamFloats(p);
    if (x.empty()) continue;
    const zemi::TensorType t = p.tensorType();
    const int64_t rank = static_cast<int64_t>(t->shape.size());
    size_t slices = 1, inner = std::max<size_t>(x.size(), 1);
    int64_t axis = -1;
    const auto role = role_axes.find(id);
    if (o.per == options::Per::channel && rank > 0 && !(role != role_axes.end() && role->second == kWhole)) {
      axis = role != role_axes.end() ? role->second : o.axis < 0 ? o.axis + rank : o.axis;
      ORVANE_CHECK(axis >= 0 && axis < rank, "axis {} is outside the {} dims of parameter {}",
                   o.axis, rank, id);
      slices = static_cast<size_t>(t->shape[axis]);
      inner = 1;
      for (int64_t d = axis + 1; d < rank; ++d) inner *= static_cast<size_t>(t->shape[d]);
    }
    std::vector<Range> slice_ranges(slices);
    for (size_t i = 0; i < x.size(); ++i) slice_ranges[(i / inner) % slices].add(&x[i], 1);
    ParamCodes codes;
    codes.param = p;
    for (Range& r : slice_ranges) {
      if (r.count == 0) r.lo = r.hi = 0;
      CheckSigned(plan, plan.storage, p, r.lo);
      codes.quants.push_back(Choose(r.lo, r.hi, r.amax, o.asymmetric, plan.storage.lim));
      codes.amax.push_back(r.amax);
    }
    codes.data = Encode(x, codes.quants, inner, plan.family, plan.storage, &codes.bytes);
    codes.type = TypeOf(codes.quants, plan.family, axis, o.qdtype, t->element_dtype);
    result.push_back(std::move(codes));
  }
  return result;
}

// ---------------------------------------------------------------------------
// Step 5: precision choice (mix_precision): values that get the 16-bit
// storage of the same signedness, or the storage a file names.

struct Precision {
  std::map<int64_t, Storage> wide;
  std::vector<std::string> notes;  // one line per value given another width, with the reason
};

Storage Wider(const Storage& base) {
  if (base.width >= 16) return base;
  return StorageOf(base.sign ? zemi::IntegerType::SInt16() : zemi::IntegerType::UInt16());
}

// Cosine of each value against its own quantized form under `act`, over the
// samples of the float network.
std::map<int64_t, double> ValueCosines(const Network& net, const Samples& samples, const Plan& plan,
                                       const std::map<int64_t, ActivationScale>& act) {
  std::map<int64_t, Agreement> agreement;
  qorm::Session session = HostSession(net);
  ForwardAll(session, net->inputs(), samples.feeds, samples, [&](const Value& v, const std::vector<float>& x, size_t) {
    const auto a = act.find(v->v_id);
    if (a == act.end() || !a->second.quantized) return;
    const Quant& q = a->second.q;
    const Limits& lim = a->second.storage.lim;
    const double step = Step(q, plan.family);
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      const double c = std::clamp<double>(std::nearbyint(x[i] / step) + q.zero_point, lim.qmin, lim.qmax);
      y[i] = static_cast<float>((c - q.zero_point) * step);
    }
    agreement[v->v_id].add(x, y);
  });
  std::map<int64_t, double> cosines;
  for (const auto& [id, a] : agreement) cosines[id] = a.cosine();
  return cosines;
}

Precision ChoosePrecision(const Network& net, const Samples& samples, const Calibration& cal, const Plan& plan,
                          const std::map<int64_t, int64_t>& merged) {
  const QuantizerOptionsNode& o = plan.o;
  Precision precision;
  const Storage wider = Wider(plan.storage);
  auto widen = [&](int64_t id, const Storage& storage, const std::string& why) {
    if (plan.kept.count(id) || precision.wide.count(id)) return;
    precision.wide[id] = storage;
    precision.notes.push_back(fmt::format("{} stored as {}: {}", ValueText(cal.values.at(id)),
                                          storage.type->toText(), why));
  };
  // A file names storage outright; it comes first.
  for (const auto& [id, storage] : plan.listed) {
    if (cal.values.count(id)) widen(id, storage, fmt::format("listed in {}", o.mix_precision));
  }
  if (wider.width == plan.storage.width) return precision;
  if (o.variance_strategy && !cal.order.empty()) {
    std::vector<int64_t> ids = cal.order;
    std::stable_sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) {
      return cal.ranges.at(a).tailWeight() > cal.ranges.at(b).tailWeight();
    });
    const size_t top = (ids.size() + 9) / 10;
    for (size_t k = 0; k < top; ++k) {
      widen(ids[k], wider, fmt::format("max|x|^2 / variance {:.4g} among the heaviest tenth (variance_strategy)",
                                       cal.ranges.at(ids[k]).tailWeight()));
    }
  }
  if (o.cosimilarity_strategy) {
    const auto act = ActivationScales(cal, plan, precision.wide, merged);
    for (const auto& [id, cosine] : ValueCosines(net, samples, plan, act)) {
      if (cosine < 0.99) widen(id, wider, fmt::format("cosine {:.6f} below 0.99 (cosimilarity_strategy)", cosine));
    }
  }
  return precision;
}

// ---------------------------------------------------------------------------
// Step 6: the rewrite of the network, which can be taken back.

class Rewrite {
 public:
  void retype(Value v, const zemi::QuantizedType& element) {
    const zemi::TensorType t = v.tensorType();
    types_.emplace_back(v, t);
    v.setDType(zemi::TensorType(element, t->shape, t->layout));
  }
  void recode(zemi::Params p, std::shared_ptr<uint8_t> data, uint64_t bytes) {
    data_.push_back({p, p->data, p.dataBytes()});
    p.resetData(std::move(data), bytes);
  }
  // Sets `op`'s cut_scale, whose value is now `old`, as any edit of an
  // attribute is made (a session on the network sees it).
  void setCut(zemi::Operation op, zemi::QuantizedScaleArray old, zemi::QuantizedScaleArray cut) {
    op.setAttr("cut_scale", zemi::Any(cut));
    cuts_.emplace_back(std::move(op), std::move(old));
  }
  // Puts `op` before `consumer`, whose input `index` then reads op's output.
  void insertBefore(Network net, zemi::Operation consumer, int64_t index, zemi::Operation op) {
    const Value old = consumer->inputs[index];
    net.insertOpById(consumer->op_id, op);
    consumer.setInput(index, op->outputs[0]);
    inserted_.push_back({net, consumer, index, old, op});
  }
  // Puts back every type, every parameter's data and every cut scale, and
  // takes out the operations put in.
  void undo() {
    for (auto it = types_.rbegin(); it != types_.rend(); ++it) it->first.setDType(it->second);
    for (auto& d : data_) d.param.resetData(d.data, d.bytes);
    for (auto& [op, old] : cuts_) op.setAttr("cut_scale", zemi::Any(old));
    for (auto it = inserted_.rbegin(); it != inserted_.rend(); ++it) {
      it->consumer.setInput(it->index, it->old);
      it->net.removeOpById(it->op->op_id);
    }
    types_.clear();
    data_.clear();
    cuts_.clear();
    inserted_.clear();
  }

 private:
  struct OldData {
    zemi::Params param;
    std::shared_ptr<uint8_t> data;
    uint64_t bytes;
  };
  std::vector<std::pair<Value, zemi::TensorType>> types_;
  std::vector<OldData> data_;
  std::vector<std::pair<zemi::Operation, zemi::QuantizedScaleArray>> cuts_;
  struct Inserted {
    Network net;
    zemi::Operation consumer;
    int64_t index;
    Value old;
    zemi::Operation op;
  };
  std::vector<Inserted> inserted_;
};

// The step of each slice of a quantized value (one for per-tensor values),
// exactly, and the axis of the slices. A step without a value reads as 0.
std::vector<Dyadic> Steps(const Value& v, int64_t* axis = nullptr) {
  const zemi::QuantizedType q = zemi::Downcast<zemi::QuantizedType>(v.tensorType()->element_dtype);
  if (!q.defined() || !q->scale.defined()) return {};
  if (axis != nullptr) {
    const int64_t rank = static_cast<int64_t>(v.tensorType()->shape.size());
    *axis = q->scale->axis < 0 && q->scale->axis >= -rank ? q->scale->axis + rank : q->scale->axis;
  }
  return zemi::ExactScales(q->scale, Dyadic{});
}

// Exact ratios of steps, rounded to the m * 2^-exp form.

// A positive number num / den * 2^-exp, exactly (den below 2^127).
struct Ratio {
  u128 num = 1, den = 1;
  int64_t exp = 0;
};

// rne(r * 2^shift); none from 2^62 on.
std::optional<int64_t> Scaled(const Ratio& r, int64_t shift) {
  const std::optional<i128> q = wide::roundedQuotient(wide::Limbs::of(r.num), false, shift - r.exp, r.den,
                                                      wide::Rounding::kNearestEven, 62);
  if (!q) return std::nullopt;
  return static_cast<int64_t>(*q);
}

// The exponent at which r has 62 significant bits: rne(r * 2^exp) in [2^61, 2^62).
int64_t ExponentFor(const Ratio& r) {
  int64_t shift = 61 + r.exp - (BitLength(r.num) - BitLength(r.den));
  while (!Scaled(r, shift)) --shift;
  while (*Scaled(r, shift) < (int64_t{1} << 61)) ++shift;
  return shift;
}

// The requantization scales from an accumulating operation's accumulator to
// its output: convolutions and Matmul input step x weight step / output step
// (per output channel when the weights are per output channel), Multiply
// a step x b step / out step, Add a step / out step and b step / out step.
// Every family holds them in the exponent form m * 2^-exp: each ratio rounded
// to 62 significant bits, trailing zero bits of m dropped, so power-of-two
// steps (pavo, ferro) give m 1 exactly; on pallas Add's two ratios share the
// exponent of the larger. origin_scale keeps the ratio as a 32-bit float.
// Scales that cannot be put per output channel (weights sliced along another
// axis, a per-channel operand of Add or Multiply) are left empty.
// Returns a line for each quantized convolution or Matmul left without
// scales, with the reason.
std::vector<std::string> SetCutScales(const Network& net, const Plan& plan, Rewrite& rewrite) {
  enum Kind { kConv, kMatmul, kMultiply, kAdd };
  std::vector<std::string> unscaled;
  for (const zemi::Operation& op : net->ops) {
    const zemi::QuantizedScaleArray* field = nullptr;
    Kind kind = kConv;
    const zemi::OperationNode* node = op.get();
    if (auto* c = dynamic_cast<const zemi::Conv1dNode*>(node)) field = &c->cut_scale;
    if (auto* c = dynamic_cast<const zemi::Conv2dNode*>(node)) field = &c->cut_scale;
    if (auto* c = dynamic_cast<const zemi::Conv3dNode*>(node)) field = &c->cut_scale;
    if (auto* m = dynamic_cast<const zemi::MatmulNode*>(node)) field = &m->cut_scale, kind = kMatmul;
    if (auto* m = dynamic_cast<const zemi::MultiplyNode*>(node)) field = &m->cut_scale, kind = kMultiply;
    if (auto* a = dynamic_cast<const zemi::AddNode*>(node)) field = &a->cut_scale, kind = kAdd;
    if (field == nullptr || node->inputs.size() < 2 || node->outputs.size() != 1) continue;
    int64_t b_axis = -1;
    const std::vector<Dyadic> a = Steps(node->inputs[0]), b = Steps(node->inputs[1], &b_axis),
                              out = Steps(node->outputs[0]);
    auto skip = [&](const std::string& why) {
      if (!out.empty() && (kind == kConv || kind == kMatmul)) {
        unscaled.push_back(fmt::format("operation {} ({}) has no requantization scales: {}", op->op_id,
                                       op->typeKey(), why));
      }
    };
    if (out.size() != 1) continue;
    if (a.size() != 1) {
      skip(a.empty() ? "its input stays float" : "its input has several steps");
      continue;
    }
    if (b.empty()) {
      skip("its weights are not quantized");
      continue;
    }
    // A step that underflowed to 0, has no value or lies beyond the doubles has no ratio.
    auto usable = [](const Dyadic& step) {
      const double value = step.value();
      return value > 0 && std::isfinite(value);
    };
    if (!usable(a[0]) || !usable(out[0]) || !std::all_of(b.begin(), b.end(), usable)) {
      skip("a step of it is 0");
      continue;
    }
    const int64_t out_rank = static_cast<int64_t>(node->outputs[0].tensorType()->shape.size());
    const int64_t b_rank = static_cast<int64_t>(node->inputs[1].tensorType()->shape.size());
    int64_t axis = -1;
    if (b.size() > 1) {
      // Per output channel: axis 0 of convolution weights (O, I, ...) gives
      // axis 1 of the result; the last axis of Matmul weights its last axis.
      if (kind == kConv && b_axis == 0) axis = 1;
      if (kind == kMatmul && b_rank >= 2 && b_axis == b_rank - 1 && out_rank >= 1) axis = out_rank - 1;
      if (axis < 0) {
        skip(fmt::format("its weights are sliced along axis {}, not its output channels", b_axis));
        continue;
      }
    }
    // Positive steps: m below 2^63.
    const auto m = [](const Dyadic& step) { return static_cast<u128>(step.m); };
    const Dyadic& sy = out[0];
    std::vector<Ratio> ratios;
    if (kind == kAdd) {
      for (const Dyadic& s : {a[0], b[0]}) ratios.push_back(Ratio{m(s), m(sy), s.exp - sy.exp});
    } else {
      for (const Dyadic& w : b) ratios.push_back(Ratio{m(a[0]) * m(w), m(sy), a[0].exp + w.exp - sy.exp});
    }
    std::vector<int64_t> shifts;
    for (const Ratio& r : ratios) shifts.push_back(ExponentFor(r));
    if (kind == kAdd && plan.family == Family::kPallas) {
      // One exponent for both: that of the larger ratio (the smaller shift).
      const int64_t shared = std::min(shifts[0], shifts[1]);
      shifts = {shared, shared};
    }
    Array<float> scales;
    Array<int64_t> ms, exps;
    std::vector<int64_t> m_values;
    for (size_t i = 0; i < ratios.size(); ++i) {
      m_values.push_back(*Scaled(ratios[i], shifts[i]));  // below 2^62: a shared exponent is the larger ratio's
      scales.push_back(static_cast<float>(Dyadic{m_values.back(), shifts[i]}.value()));
    }
    // Trailing zero bits dropped: from each m, or from both together where
    // they share the exponent.
    const bool together = kind == kAdd && plan.family == Family::kPallas;
    auto even = [](int64_t m) { return m != 0 && m % 2 == 0; };
    for (size_t i = 0; i < ratios.size(); ++i) {
      if (together) continue;
      while (even(m_values[i])) m_values[i] /= 2, --shifts[i];
    }
    if (together) {
      while ((even(m_values[0]) || m_values[0] == 0) && (even(m_values[1]) || m_values[1] == 0) &&
             (m_values[0] != 0 || m_values[1] != 0)) {
        m_values[0] /= 2, m_values[1] /= 2, --shifts[0], --shifts[1];
      }
    }
    for (size_t i = 0; i < ratios.size(); ++i) {
      ms.push_back(m_values[i]);
      exps.push_back(shifts[i]);
    }
    rewrite.setCut(op, *field, zemi::QuantizedScaleArray(zemi::ExpQuantizedScaleArray(ms, exps, scales, axis)));
  }
  return unscaled;
}

// ---------------------------------------------------------------------------
// Smoothing (smooth_alpha): for Conv and Matmul operations whose weights are
// parameters, per input channel j, s_j = max|X_j|^a / max|W_j|^(1-a); the
// weights are multiplied by s and the activation divided by s, folded into
// the producing convolution, matmul or batch norm when the activation has no
// other use, else by a Multiply inserted before the operation. The float
// network computes the same; the quantized one loses less on activations
// with outlier channels.

void SetParamFloats(zemi::Params p, const std::vector<float>& x, Rewrite& rewrite) {
  std::shared_ptr<uint8_t> data(new uint8_t[std::max<size_t>(x.size() * sizeof(float), 1)],
                                std::default_delete<uint8_t[]>());
  std::memcpy(data.get(), x.data(), x.size() * sizeof(float));
  rewrite.recode(p, data, x.size() * sizeof(float));
}

// Multiplies slice j (of `extent` along an axis whose inner size is `inner`) by f[j].
void ScaleSlices(std::vector<float>& x, size_t inner, const std::vector<double>& f) {
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(x[i] * f[(i / inner) % f.size()]);
}

struct SmoothTarget {
  zemi::Operation op;
  zemi::Params weights;
  int64_t x_axis = 1;  // the activation's channel axis
  size_t w_inner = 1;  // inner size of the weights' input-channel axis
};

std::vector<SmoothTarget> SmoothTargets(const Network& net) {
  std::vector<SmoothTarget> targets;
  net->sync();
  for (const zemi::Operation& op : net->ops) {
    const bool conv = zemi::Downcast<zemi::Conv1d>(op).defined() || zemi::Downcast<zemi::Conv2d>(op).defined() ||
                      zemi::Downcast<zemi::Conv3d>(op).defined();
    const bool matmul = zemi::Downcast<zemi::Matmul>(op).defined();
    if ((!conv && !matmul) || op->inputs.size() < 2 || !op->inputs[1].isParams()) continue;
    if (conv) {
      const zemi::OperationNode* node = op.get();
      int64_t groups = 1;
      if (auto* c = dynamic_cast<const zemi::Conv1dNode*>(node)) groups = c->groups;
      if (auto* c = dynamic_cast<const zemi::Conv2dNode*>(node)) groups = c->groups;
      if (auto* c = dynamic_cast<const zemi::Conv3dNode*>(node)) groups = c->groups;
      if (groups != 1) continue;  // grouped channels do not meet every weight
    }
    const zemi::Params w = zemi::UncheckedCast<zemi::Params>(op->inputs[1]);
    const zemi::TensorType wt = w.tensorType(), xt = op->inputs[0].tensorType();
    if (ParamFloats(w).empty() || !IsFloat(xt) || net->usesOf(w->v_id).size() != 1) continue;
    SmoothTarget t{op, w, 1, 1};
    const int64_t w_rank = static_cast<int64_t>(wt->shape.size());
    if (conv) {
      // Weights (O, I, ...): input channels on axis 1; the activation NC...
      if (w_rank < 3 || (xt->layout.defined() && xt->layout.toString() == "NHWC")) continue;
      for (int64_t d = 2; d < w_rank; ++d) t.w_inner *= static_cast<size_t>(wt->shape[d]);
    } else {
      // Weights (K, N): input channels on axis 0; the activation's last axis.
      if (w_rank != 2) continue;
      t.x_axis = static_cast<int64_t>(xt->shape.size()) - 1;
      t.w_inner = static_cast<size_t>(wt->shape[1]);
    }
    targets.push_back(t);
  }
  return targets;
}

void Smooth(Network net, const Samples& samples, float alpha, Rewrite& rewrite) {
  const std::vector<SmoothTarget> targets = SmoothTargets(net);
  if (targets.empty()) return;
  // max|X_j| per channel of every target's activation, over the samples.
  std::map<int64_t, std::pair<int64_t, std::vector<float>>> maxima;  // value id -> (axis, maxima)
  for (const SmoothTarget& t : targets) maxima[t.op->inputs[0]->v_id].first = t.x_axis;
  qorm::Session session = HostSession(net);
  ForwardAll(session, net->inputs(), samples.feeds, samples, [&](const Value& v, const std::vector<float>& x, size_t) {
    auto found = maxima.find(v->v_id);
    if (found == maxima.end()) return;
    const auto& shape = v.tensorType()->shape;
    const int64_t axis = found->second.first;
    const size_t channels = static_cast<size_t>(shape[axis]);
    size_t inner = 1;
    for (size_t d = static_cast<size_t>(axis) + 1; d < shape.size(); ++d) inner *= static_cast<size_t>(shape[d]);
    std::vector<float>& m = found->second.second;
    m.resize(channels, 0.0f);
    for (size_t i = 0; i < x.size(); ++i) m[(i / inner) % channels] = std::max(m[(i / inner) % channels], std::fabs(x[i]));
  });
  net->sync();
  const std::set<int64_t> outputs = [&] {
    std::set<int64_t> ids;
    for (const Value& v : net->outputs()) ids.insert(v->v_id);
    return ids;
  }();
  for (const SmoothTarget& t : targets) {
    const Value x = t.op->inputs[0];
    const std::vector<float>& xmax = maxima[x->v_id].second;
    std::vector<float> w = ParamFloats(t.weights);
    const size_t channels = xmax.size();
    if (channels == 0) continue;
    std::vector<float> wmax(channels, 0.0f);
    for (size_t i = 0; i < w.size(); ++i) {
      float& m = wmax[(i / t.w_inner) % channels];
      m = std::max(m, std::fabs(w[i]));
    }
    std::vector<double> s(channels, 1.0), inverse(channels, 1.0);
    for (size_t j = 0; j < channels; ++j) {
      if (xmax[j] > 0 && wmax[j] > 0) {
        s[j] = std::pow(static_cast<double>(xmax[j]), alpha) / std::pow(static_cast<double>(wmax[j]), 1.0 - alpha);
        inverse[j] = 1.0 / s[j];
      }
    }
    ScaleSlices(w, t.w_inner, s);
    SetParamFloats(t.weights, w, rewrite);
    // The activation divided by s: in its producer where that is possible.
    net->sync();
    const zemi::OperationNode* producer = x->producer;
    const bool single_use = net->usesOf(x->v_id).size() == 1 && !outputs.count(x->v_id);
    bool folded = false;
    if (producer != nullptr && single_use) {
      const bool p_conv = dynamic_cast<const zemi::Conv1dNode*>(producer) || dynamic_cast<const zemi::Conv2dNode*>(producer) ||
                          dynamic_cast<const zemi::Conv3dNode*>(producer);
      const bool p_matmul = dynamic_cast<const zemi::MatmulNode*>(producer) != nullptr;
      const bool p_norm = dynamic_cast<const zemi::BatchNorm2dNode*>(producer) != nullptr;
      // Parameters of the producer, with the inner size of their channel axis.
      std::vector<std::pair<zemi::Params, size_t>> parts;
      auto own = [&](size_t k) {
        return k < producer->inputs.size() && producer->inputs[k].isParams() &&
               !ParamFloats(zemi::UncheckedCast<zemi::Params>(producer->inputs[k])).empty() &&
               net->usesOf(producer->inputs[k]->v_id).size() == 1;
      };
      const auto& in = producer->inputs;
      if (p_conv && own(1) && in[1].tensorType()->shape.size() >= 1 &&
          in[1].tensorType()->shape[0] == static_cast<int64_t>(channels)) {
        size_t inner = 1;
        for (size_t d = 1; d < in[1].tensorType()->shape.size(); ++d) inner *= static_cast<size_t>(in[1].tensorType()->shape[d]);
        parts.push_back({zemi::UncheckedCast<zemi::Params>(in[1]), inner});
        if (in.size() > 2 && in[2].defined()) {
          if (own(2)) parts.push_back({zemi::UncheckedCast<zemi::Params>(in[2]), 1});
          else parts.clear();
        }
      } else if (p_matmul && own(1) && in[1].tensorType()->shape.size() == 2 &&
                 in[1].tensorType()->shape[1] == static_cast<int64_t>(channels)) {
        parts.push_back({zemi::UncheckedCast<zemi::Params>(in[1]), 1});
        if (in.size() > 2 && in[2].defined()) {
          if (own(2) && static_cast<size_t>(in[2].tensorType()->numElements()) == channels) {
            parts.push_back({zemi::UncheckedCast<zemi::Params>(in[2]), 1});
          } else {
            parts.clear();
          }
        }
      } else if (p_norm && own(1) && own(2)) {
        parts.push_back({zemi::UncheckedCast<zemi::Params>(in[1]), 1});
        parts.push_back({zemi::UncheckedCast<zemi::Params>(in[2]), 1});
      }
      for (auto& [param, inner] : parts) {
        std::vector<float> v = ParamFloats(param);
        ScaleSlices(v, inner, inverse);
        SetParamFloats(param, v, rewrite);
      }
      folded = !parts.empty();
    }
    if (!folded) {
      const zemi::TensorType xt = x.tensorType();
      Array<int64_t> shape;
      for (size_t d = 0; d < xt->shape.size(); ++d) {
        shape.push_back(static_cast<int64_t>(d) == t.x_axis ? static_cast<int64_t>(channels) : 1);
      }
      std::vector<float> factors(inverse.begin(), inverse.end());
      std::shared_ptr<uint8_t> data(new uint8_t[factors.size() * sizeof(float)], std::default_delete<uint8_t[]>());
      std::memcpy(data.get(), factors.data(), factors.size() * sizeof(float));
      zemi::Params p(data, factors.size() * sizeof(float), x->name + "_smooth",
                     zemi::TensorType(xt->element_dtype, shape, zemi::Layout::Default(static_cast<int64_t>(shape.size()))),
                     x->mtype, false);
      rewrite.insertBefore(net, t.op, 0, zemi::Multiply(x, p));
    }
  }
  net->sync();
}

// Returns SetCutScales' lines.
std::vector<std::string> Apply(const Network& net, const Calibration& cal, const Scales& scales, const Plan& plan,
                               Rewrite& rewrite) {
  for (int64_t id : cal.order) {
    const ActivationScale& a = scales.act.at(id);
    if (!a.quantized) continue;
    const Value& v = cal.values.at(id);
    rewrite.retype(v, TypeOf({a.q}, plan.family, -1, a.storage.type, v.tensorType()->element_dtype));
  }
  for (const ParamCodes& p : scales.params) {
    rewrite.recode(p.param, p.data, p.bytes);
    rewrite.retype(p.param, p.type);
  }
  return SetCutScales(net, plan, rewrite);
}

// precheck: the float network validates, and the host backend has a kernel
// for every operation at its quantized types (tried on the types alone).
void Precheck(const Network& net, const Plan& plan) {
  std::vector<std::string> failures;
  try {
    net.validate();
  } catch (const Error& e) {
    failures.push_back(fmt::format("the network does not validate: {}", e.what()));
  }
  net->sync();
  Rewrite trial;
  for (const Value& v : net->valuesById()) {
    if (!IsFloat(v.tensorType()) || plan.kept.count(v->v_id)) continue;
    trial.retype(v, TypeOf({Quant{}}, plan.family, -1, plan.storage.type, v.tensorType()->element_dtype));
  }
  const qorm::Ambra backend = zemi::MakeHandle<qorm::Ambra>();
  for (const zemi::Operation& op : net->ops) {
    // Input and Output operations are the session's own, not the backend's.
    if (zemi::Downcast<zemi::Input>(op).defined() || zemi::Downcast<zemi::Output>(op).defined()) continue;
    if (!backend->isOpSupported(op)) {
      failures.push_back(fmt::format("operation {} ({}) has no host kernel at {}", op->op_id, op->typeKey(),
                                     plan.storage.type->toText()));
    }
  }
  trial.undo();
  if (failures.empty()) return;
  std::string text;
  for (const std::string& f : failures) text += "\n  " + f;
  ORVANE_THROW("precheck failed:{}", text);
}

// ---------------------------------------------------------------------------
// Step 7: the quality figure, measured on the quantized network as it runs:
// the float samples quantized to the inputs' types, every operation on the
// host backend at its quantized types, the outputs read as real values.

struct ValueReport {
  int64_t id;
  Agreement agreement;
};

struct Quality {
  std::vector<double> cosine;  // per network output
  double mean = 1;
  size_t samples = 0;
  std::vector<ValueReport> values;  // with debug: every value, worst first
};

Quality Measure(const Network& quantized, const Samples& samples, const Calibration& cal, bool debug) {
  const Array<Value> inputs = quantized->inputs();
  qorm::Ambra backend = zemi::MakeHandle<qorm::Ambra>();
  std::vector<std::vector<qorm::Tensor>> feeds;
  for (const auto& feed : samples.feeds) {
    feeds.emplace_back();
    for (size_t i = 0; i < feed.size(); ++i) {
      const zemi::TensorType& type = inputs[i].tensorType();
      feeds.back().push_back(IsFloat(type) ? feed[i] : ambra::utils::Cast(feed[i], feed[i].dtype(), type, backend));
    }
  }
  qorm::Session session = HostSession(quantized);
  std::map<int64_t, Agreement> per_value;
  const auto outs = ForwardAll(session, inputs, feeds, samples, [&](const Value& v, const std::vector<float>& x, size_t s) {
    const auto& kept = cal.kept_values[s];
    const auto f = kept.find(v->v_id);
    if (f != kept.end()) per_value[v->v_id].add(f->second, x);
  }, debug);
  std::vector<Agreement> per_output;
  for (size_t s = 0; s < outs.size(); ++s) {
    per_output.resize(std::max(per_output.size(), outs[s].size()));
    for (size_t k = 0; k < outs[s].size(); ++k) per_output[k].add(cal.outputs[s][k], outs[s][k]);
  }
  Quality quality;
  quality.samples = samples.used;
  double sum = 0;
  for (const Agreement& a : per_output) {
    quality.cosine.push_back(a.cosine());
    sum += a.cosine();
  }
  quality.mean = quality.cosine.empty() ? 1.0 : sum / quality.cosine.size();
  for (const auto& [id, a] : per_value) quality.values.push_back({id, a});
  std::stable_sort(quality.values.begin(), quality.values.end(), [](const ValueReport& a, const ValueReport& b) {
    return a.agreement.cosine() < b.agreement.cosine();
  });
  return quality;
}

// ---------------------------------------------------------------------------
// Step 8: records and logs. The CSV files are one set: written whole, then put
// in place together.

template <typename T>
void Join(std::ostream& out, const std::vector<T>& v) {
  out << '"';
  for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
  out << '"';
}

struct Records {
  std::map<int32_t, logger::FtmpInfo> ftmp;
  std::map<int32_t, logger::RawInfo> raw;
};

Records MakeRecords(const Calibration& cal, const Scales& scales) {
  Records records;
  for (int64_t id : cal.order) {
    const Range& r = cal.ranges.at(id);
    const ActivationScale& a = scales.act.at(id);
    logger::FtmpInfo info;
    for (int64_t d : cal.values.at(id).tensorType()->shape) info.dims.push_back(d);
    info.true_min = {r.lo};
    info.true_max = {r.hi};
    info.max = {r.amax};
    info.sat = {a.sat};
    info.normratio = {r.amax > 0 ? a.sat / r.amax : 0.0f};
    info.zero_point = {a.q.zero_point};
    info.scale = a.q.scale;
    info.exp = a.q.exp;
    records.ftmp[static_cast<int32_t>(id)] = info;
  }
  for (const ParamCodes& p : scales.params) {
    logger::RawInfo info;
    for (int64_t d : p.param.tensorType()->shape) info.dims.push_back(d);
    info.max = p.amax;
    info.sat = p.amax;
    for (const Quant& q : p.quants) {
      info.scale.push_back(q.scale);
      info.exp.push_back(q.exp);
    }
    records.raw[static_cast<int32_t>(p.param->v_id)] = info;
  }
  return records;
}

// The CSV files the options name, written to their temporaries.
std::vector<std::unique_ptr<AtomicFile>> WriteCsvFiles(const QuantizerOptionsNode& o, const Records& records) {
  std::vector<std::unique_ptr<AtomicFile>> files;
  if (!o.ftmp_csv.empty()) {
    files.push_back(std::make_unique<AtomicFile>(o.ftmp_csv, "ftmp csv"));
    std::ostream& csv = files.back()->stream();
    csv << "id,dims,true_min,true_max,max,sat,normratio,zero_point,scale,exp\n";
    for (const auto& [id, f] : records.ftmp) {
      csv << id << ',';
      Join(csv, f.dims);
      csv << ',' << f.true_min[0] << ',' << f.true_max[0] << ',' << f.max[0] << ',' << f.sat[0]
          << ',' << f.normratio[0] << ',' << f.zero_point[0] << ',' << f.scale << ',' << f.exp << '\n';
    }
  }
  if (!o.raw_csv.empty()) {
    files.push_back(std::make_unique<AtomicFile>(o.raw_csv, "raw csv"));
    std::ostream& csv = files.back()->stream();
    csv << "id,dims,max,sat,scale,exp\n";
    for (const auto& [id, r] : records.raw) {
      csv << id << ',';
      Join(csv, r.dims);
      for (const auto* v : {&r.max, &r.sat, &r.scale}) {
        csv << ',';
        Join(csv, *v);
      }
      csv << ',';
      Join(csv, r.exp);
      csv << '\n';
    }
  }
  return files;
}

std::string CsvText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + '"';
}

// debug: log_dir/<name>_quantize_debug.csv, every value worst first.
std::unique_ptr<AtomicFile> WriteDebugReport(const QuantizerLogger& logger, const Calibration& cal,
                                             const Quality& quality) {
  auto file = std::make_unique<AtomicFile>(logger->log_dir / (logger->network_name + "_quantize_debug.csv"),
                                           "quantize debug report");
  std::ostream& csv = file->stream();
  csv << "value_id,name,operation,cosine,max_abs_error\n";
  for (const ValueReport& r : quality.values) {
    const Value& v = cal.values.at(r.id);
    const std::string op = v->producer != nullptr ? std::string(v->producer->typeKey()) : std::string();
    csv << r.id << ',' << CsvText(v->name) << ',' << CsvText(op) << ','
        << fmt::format("{:.9g},{:.9g}", r.agreement.cosine(), r.agreement.max_error) << '\n';
  }
  return file;
}

void WriteLogs(const QuantizerLogger& logger, const Plan& plan, const Samples& samples,
               const Calibration& cal, const Records& records, const Scales& scales,
               const Precision& precision, const Quality& quality, const std::vector<std::string>& unscaled) {
  const QuantizerOptionsNode& o = plan.o;
  const Logger& qlog = logger->quantize_logger;
  qlog.write(fmt::format("forward_mode={}", static_cast<int32_t>(o.forward_mode)));
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, std::string>>{
           {"forward_dir", o.forward_dir}, {"forward_list", o.forward_list},
           {"target", std::to_string(static_cast<int32_t>(o.target))},
           {"saturation", std::to_string(static_cast<int32_t>(o.saturation))},
           {"per", std::to_string(static_cast<int32_t>(o.per))}, {"qdtype", o.qdtype->toText()},
           {"axis", std::to_string(o.axis)}, {"bin_num", std::to_string(o.bin_num)},
           {"n", std::to_string(o.n)}, {"batch", std::to_string(o.batch)},
           {"asymmetric", o.asymmetric ? "true" : "false"},
           {"smooth_alpha", fmt::format("{}", o.smooth_alpha)},
           {"before_relu", o.before_relu ? "true" : "false"},
           {"normalize", o.normalize ? "true" : "false"}, {"input_norm", o.input_norm},
           {"decode_dll", o.decode_dll}, {"debug", o.debug ? "true" : "false"},
           {"precheck", o.precheck ? "true" : "false"},
           {"mix_precision", o.mix_precision},
           {"variance_strategy", o.variance_strategy ? "true" : "false"},
           {"cosimilarity_strategy", o.cosimilarity_strategy ? "true" : "false"},
           {"lstm_strategy", o.lstm_strategy ? "true" : "false"},
           {"no_transinput", o.no_transinput}, {"no_imgmake", o.no_imgmake},
           {"ftmp_csv", o.ftmp_csv}, {"raw_csv", o.raw_csv}}) {
    qlog.write(fmt::format("{}={}", key, value));
  }
  qlog.write(fmt::format("samples: {} found, {} used (n={}), {} per forward", samples.found, samples.used, o.n,
                         samples.group));
  for (const std::string& note : precision.notes) qlog.write(note);
  for (const std::string& line : unscaled) qlog.write(line);
  for (int64_t id : cal.order) {
    const logger::FtmpInfo& f = records.ftmp.at(static_cast<int32_t>(id));
    const ActivationScale& a = scales.act.at(id);
    std::string how = a.quantized ? "" : " (kept float)";
    if (a.merged_into >= 0) how = fmt::format(" (range of value {}, before_relu)", a.merged_into);
    qlog.write(fmt::format("value {}: min={} max={} sat={} scale={} exp={} zero_point={} storage={}{}", id,
                           f.true_min[0], f.true_max[0], f.sat[0], f.scale, f.exp, f.zero_point[0],
                           a.storage.type->toText(), how));
  }
  for (size_t k = 0; k < quality.cosine.size(); ++k) {
    qlog.write(fmt::format("output {}: cosine {:.6f} over {} samples", k, quality.cosine[k], quality.samples));
  }
  qlog.write(fmt::format("mean output cosine {:.6f}", quality.mean));
  const Logger& alog = logger->autotuning_logger;
  alog.write(logger::kAutotuningHead);
  alog.write(fmt::format("0,cosine,{}", quality.mean));
  for (size_t k = 0; k < quality.cosine.size(); ++k) {
    alog.write(fmt::format("0,cosine_output_{},{}", k, quality.cosine[k]));
  }
  alog.write(fmt::format("0,samples,{}", quality.samples));
}

// ---------------------------------------------------------------------------

Network Quantize(Network net, const zemi::PassContext& ctx, Family family) {
  const auto options_entry = ctx.getConfigAs<QuantizerOptions>(kOptionsKey);
  ORVANE_CHECK(options_entry.has_value(), "the pass context holds no quantizer options under {}",
               kOptionsKey);
  const auto logger_entry = ctx.getConfigAs<QuantizerLogger>(kLoggerKey);
  ORVANE_CHECK(logger_entry.has_value(), "the pass context holds no quantizer logger under {}",
               kLoggerKey);
  const QuantizerOptions options = options_entry.value();
  const QuantizerLogger logger = logger_entry.value();
  // Whether run or a context of the caller's own brought the options: the
  // network is checked before anything changes, and the options are
  // normalised here as run normalises them (again, for run: the same fields).
  CheckNetworkToQuantize(net);
  NormaliseOptions(*options.operator->());
  const QuantizerOptionsNode& o = *options.operator->();

  const Plan plan = CheckOptions(net, o, family);
  if (o.precheck) Precheck(net, plan);
  net.loadLazyParams();  // the parameters' numbers are read below
  const Samples samples = ReadSamples(plan, net->inputs());

  // Smoothing changes the float network before calibration; from there on
  // any failure puts it back.
  Rewrite rewrite;
  Calibration cal;
  Scales scales;
  Precision precision;
  Records records;
  Quality quality;
  std::vector<std::string> unscaled;  // quantized convolutions and Matmul left without scales
  std::vector<std::unique_ptr<AtomicFile>> files;
  try {
    if (o.smooth_alpha > 0) Smooth(net, samples, o.smooth_alpha, rewrite);
    cal = Calibrate(net, samples, plan, o.debug);
    const std::map<int64_t, int64_t> merged =
        o.before_relu ? MergedActivations(net, cal) : std::map<int64_t, int64_t>();
    precision = ChoosePrecision(net, samples, cal, plan, merged);
    net->sync();
    scales.act = ActivationScales(cal, plan, precision.wide, merged);
    scales.params = ParameterCodes(net, plan);
    records = MakeRecords(cal, scales);
    files = WriteCsvFiles(o, records);
    unscaled = Apply(net, cal, scales, plan, rewrite);
    quality = Measure(net, samples, cal, o.debug);
    if (o.debug) files.push_back(WriteDebugReport(logger, cal, quality));
    std::vector<AtomicFile*> set;
    for (const auto& f : files) set.push_back(f.get());
    AtomicFile::CommitAll(set);
  } catch (...) {
    rewrite.undo();
    throw;
  }
  logger.getFtmpSheet() = records.ftmp;
  logger.getRawSheet() = records.raw;
  WriteLogs(logger, plan, samples, cal, records, scales, precision, quality, unscaled);
  return net;
}

zemi::PassCreator Creator(const char* name, Family family) {
  return [name, family]() -> zemi::Pass {
    return zemi::NetworkPass(
        [family](Network net, const zemi::PassContext& ctx) { return Quantize(net, ctx, family); },
        zemi::PassInfo(zemi::String(std::string(name)), 0));
  };
}

ORVANE_REGISTER_PASS(Creator("orvane.pavo.QuantizePass", Family::kPavo));
ORVANE_REGISTER_PASS(Creator("orvane.ferro.QuantizePass", Family::kFerro));
ORVANE_REGISTER_PASS(Creator("orvane.pallas.QuantizePass", Family::kPallas));

}  // namespace
}  // namespace qt
}  // namespace orvane
