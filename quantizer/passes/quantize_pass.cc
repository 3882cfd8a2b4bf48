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
#include <fstream>
#include <limits>
#include <memory>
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
#include "orvane-utils/logging.h"
#include "orvane-zemi/core/compile_target.h"
#include "orvane-zemi/core/pass.h"
#include "orvane-zemi/core/quantized_type.h"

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

std::vector<float> Floats(const qorm::Tensor& t) {
  std::vector<float> x(t.byteSize() / sizeof(float));
  if (!x.empty()) t.read(x.data(), 0, x.size() * sizeof(float));
  return x;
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

struct Plan {
  const QuantizerOptionsNode& o;
  Family family;
  Limits lim;
  int64_t width = 8;  // bits of the storage type
  bool sign = true;
  std::set<int64_t> kept;  // ids of inputs that stay float
};

Family FamilyOfTarget(const zemi::CompileTarget& target, bool* accelerator) {
  *accelerator = true;
  if (zemi::Downcast<zemi::PavoTarget>(target).defined()) return Family::kPavo;
  if (zemi::Downcast<zemi::FerroTarget>(target).defined()) return Family::kFerro;
  if (zemi::Downcast<zemi::PallasTarget>(target).defined()) return Family::kPallas;
  *accelerator = false;
  return Family::kPavo;
}

Plan CheckOptions(const Network& net, const QuantizerOptionsNode& o, Family family) {
  ORVANE_CHECK(net.defined(), "the network to quantize is empty");
  bool accelerator = false;
  const Family net_family = FamilyOfTarget(net->ai_target, &accelerator);
  ORVANE_CHECK(!accelerator || net_family == family,
               "the network's target {} is of the {} family, but the options quantize for {}",
               net->ai_target->toText(), FamilyName(net_family), FamilyName(family));
  ORVANE_CHECK(o.qdtype.defined() && o.qdtype.isInstance<zemi::IntegerTypeNode>(),
               "qdtype must be an integer type, not {}",
               o.qdtype.defined() ? o.qdtype->toText() : std::string("nothing"));
  const auto* integer = static_cast<const zemi::IntegerTypeNode*>(o.qdtype.get());
  ORVANE_CHECK(integer->width >= 2 && integer->width <= 32 && integer->width % 8 == 0,
               "qdtype {} has no usable width", o.qdtype->toText());
  Plan plan{o, family, {}, integer->width, integer->sign, {}};
  plan.lim.qmax = integer->sign ? (int64_t{1} << (integer->width - 1)) - 1 : (int64_t{1} << integer->width) - 1;
  plan.lim.qmin = integer->sign ? -(int64_t{1} << (integer->width - 1)) : 0;
  ORVANE_CHECK(o.n >= 1, "n must be at least 1, not {}", o.n);
  ORVANE_CHECK(o.bin_num >= 1, "bin_num must be at least 1, not {}", o.bin_num);
  ORVANE_CHECK(o.saturation == options::Saturation::null || o.bin_num >= plan.lim.levels(),
               "bin_num {} is below the {} quantization levels of {}: kld and ems need at least as many bins",
               o.bin_num, plan.lim.levels(), o.qdtype->toText());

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
    ORVANE_CHECK(IsFloat(inputs[i].tensorType()), "input {} is not a float tensor", i);
    if (o.no_transinput_all) plan.kept.insert(inputs[i]->v_id);
  }
  return plan;
}

// ---------------------------------------------------------------------------
// Step 1: the samples, read whole before anything runs.

struct Samples {
  size_t found = 0;  // samples the folder or list holds
  std::vector<std::vector<qorm::Tensor>> feeds;  // the first n, one tensor per input
};

std::vector<std::vector<fs::path>> SampleFiles(const QuantizerOptionsNode& o, size_t inputs) {
  std::vector<std::vector<fs::path>> samples;
  const fs::path dir(o.forward_dir);
  if (!o.forward_list.empty()) {
    std::ifstream list(o.forward_list);
    ORVANE_CHECK(list.good(), "cannot read the forward list {}", o.forward_list);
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
    std::error_code ec;
    ORVANE_CHECK(fs::is_directory(dir, ec), "the forward folder {} is not a folder", o.forward_dir);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (auto& f : files) samples.push_back({f});
  }
  ORVANE_CHECK(!samples.empty(), "no sample to calibrate with");
  return samples;
}

Samples ReadSamples(const Plan& plan, const Array<Value>& inputs) {
  const QuantizerOptionsNode& o = plan.o;
  Samples samples;
  std::vector<std::vector<fs::path>> files = SampleFiles(o, inputs.size());
  samples.found = files.size();
  if (files.size() > static_cast<size_t>(o.n)) files.resize(o.n);
  for (const auto& sample : files) {
    std::vector<qorm::Tensor> feed;
    for (size_t i = 0; i < sample.size(); ++i) {
      const bool image = o.forward_mode == options::ForwardMode::image && !o.no_imgmake_all &&
                         std::find(o.no_imgmake_indices.begin(), o.no_imgmake_indices.end(),
                                   static_cast<int32_t>(i)) == o.no_imgmake_indices.end();
      feed.push_back(image ? ambra::utils::Image2Tensor(sample[i].string(), inputs[i], false)
                           : ambra::utils::Ftmp2Tensor(sample[i].string(), inputs[i]));
    }
    samples.feeds.push_back(feed);
  }
  return samples;
}

// ---------------------------------------------------------------------------
// Step 2: calibration statistics of every float value, from the float network
// run on the host backend.

struct Calibration {
  std::vector<int64_t> order;          // value ids in the order they are produced
  std::map<int64_t, Value> values;
  std::map<int64_t, Range> ranges;
  std::vector<std::vector<std::vector<float>>> outputs;  // per sample, per network output
};

qorm::Session HostSession(const Network& net) {
  return qorm::Session::CreateByOrder(net.view(), {zemi::MakeHandle<qorm::Ambra>()},
                                      {qorm::HostDevice::Default()});
}

// Runs every sample through `session`, calling `note` once per produced value
// (inputs first); returns the outputs.
template <typename Note>
std::vector<std::vector<qorm::Tensor>> ForwardAll(qorm::Session& session, const Array<Value>& inputs,
                                                  const std::vector<std::vector<qorm::Tensor>>& feeds,
                                                  Note note) {
  std::set<int64_t> seen;
  session.setPostCallBack([&](const qorm::Session&, const zemi::Operation& op, const qorm::Backend&,
                              std::vector<qorm::Tensor>& outs) {
    for (size_t i = 0; i < outs.size() && i < op->outputs.size(); ++i) {
      if (seen.insert(op->outputs[i]->v_id).second) note(op->outputs[i], outs[i]);
    }
  });
  std::vector<std::vector<qorm::Tensor>> results;
  for (const auto& feed : feeds) {
    seen.clear();
    for (size_t i = 0; i < feed.size(); ++i) {
      if (seen.insert(inputs[i]->v_id).second) note(inputs[i], feed[i]);
    }
    results.push_back(session.forward(feed));
  }
  session.setPostCallBack(nullptr);
  return results;
}

Calibration Calibrate(const Network& net, const Samples& samples, const Plan& plan) {
  Calibration cal;
  const Array<Value> inputs = net->inputs();
  qorm::Session session = HostSession(net);
  auto outs = ForwardAll(session, inputs, samples.feeds, [&](const Value& v, const qorm::Tensor& t) {
    if (!IsFloat(v.tensorType())) return;
    const int64_t id = v->v_id;
    if (!cal.values.count(id)) cal.order.push_back(id);
    cal.values[id] = v;
    const std::vector<float> x = Floats(t);
    cal.ranges[id].add(x.data(), x.size());
  });
  for (const auto& out : outs) {
    cal.outputs.emplace_back();
    for (const qorm::Tensor& t : out) {
      cal.outputs.back().push_back(IsFloat(t.dtype()) ? Floats(t) : std::vector<float>());
    }
  }
  if (plan.o.saturation != options::Saturation::null) {
    // The histograms need max|x| first: a second round.
    const size_t bins = static_cast<size_t>(plan.o.bin_num);
    ForwardAll(session, inputs, samples.feeds, [&](const Value& v, const qorm::Tensor& t) {
      if (!IsFloat(v.tensorType())) return;
      const std::vector<float> x = Floats(t);
      cal.ranges[v->v_id].addHist(x.data(), x.size(), bins);
    });
  }
  return cal;
}

// ---------------------------------------------------------------------------
// Steps 3 and 4: saturation points and scales of activations and parameters.

struct ActivationScale {
  float sat = 0;
  Quant q;
  bool quantized = true;  // false for inputs kept float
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
void CheckSigned(const Plan& plan, const Value& v, float lo) {
  ORVANE_CHECK(plan.sign || plan.o.asymmetric || lo >= 0,
               "{} holds negative numbers (minimum {}), which symmetric {} storage cannot hold: use "
               "asymmetric, or a signed qdtype",
               ValueText(v), lo, plan.o.qdtype->toText());
}

std::map<int64_t, ActivationScale> ActivationScales(const Calibration& cal, const Plan& plan) {
  std::map<int64_t, ActivationScale> act;
  for (int64_t id : cal.order) {
    const Range& r = cal.ranges.at(id);
    ActivationScale& a = act[id];
    a.quantized = !plan.kept.count(id);
    if (a.quantized) CheckSigned(plan, cal.values.at(id), r.lo);
    a.sat = Saturate(r, plan.o.saturation, plan.lim);
    a.q = Choose(r.lo, r.hi, a.sat, plan.o.asymmetric, plan.lim);
  }
  return act;
}

// The codes of `x` under `q` (slice (i / inner) % q.size()), stored in
// `width`-bit little-endian integers.
std::shared_ptr<uint8_t> Encode(const std::vector<float>& x, const std::vector<Quant>& q, size_t inner,
                                const Plan& plan, uint64_t* bytes) {
  const size_t width = static_cast<size_t>(plan.width / 8);
  *bytes = x.size() * width;
  std::shared_ptr<uint8_t> data(new uint8_t[std::max<uint64_t>(*bytes, 1)](),
                                std::default_delete<uint8_t[]>());
  for (size_t i = 0; i < x.size(); ++i) {
    const Quant& qi = q[q.size() == 1 ? 0 : (i / inner) % q.size()];
    const double c = std::nearbyint(x[i] / Step(qi, plan.family)) + qi.zero_point;
    const int64_t code = static_cast<int64_t>(std::clamp<double>(c, plan.lim.qmin, plan.lim.qmax));
    uint8_t* out = data.get() + i * width;
    const uint64_t bits = static_cast<uint64_t>(code);
    for (size_t b = 0; b < width; ++b) out[b] = static_cast<uint8_t>(bits >> (8 * b));
  }
  return data;
}

std::vector<ParamCodes> ParameterCodes(const Network& net, const Plan& plan) {
  const QuantizerOptionsNode& o = plan.o;
  std::vector<ParamCodes> result;
  for (const auto& [id, v] : net->values) {
    if (!v.isParams() || !IsFloat(v.tensorType())) continue;
    zemi::Params p = zemi::UncheckedCast<zemi::Params>(v);
    if (p.dataBytes() == 0) continue;
    const zemi::TensorType t = p.tensorType();
    std::vector<float> x(p.dataBytes() / sizeof(float));
    std::memcpy(x.data(), p->data.get(), x.size() * sizeof(float));
    const int64_t rank = static_cast<int64_t>(t->shape.size());
    size_t slices = 1, inner = std::max<size_t>(x.size(), 1);
    int64_t axis = -1;
    if (o.per == options::Per::channel && rank > 0) {
      axis = o.axis < 0 ? o.axis + rank : o.axis;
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
      CheckSigned(plan, p, r.lo);
      codes.quants.push_back(Choose(r.lo, r.hi, r.amax, o.asymmetric, plan.lim));
      codes.amax.push_back(r.amax);
    }
    codes.data = Encode(x, codes.quants, inner, plan, &codes.bytes);
    codes.type = TypeOf(codes.quants, plan.family, axis, o.qdtype, t->element_dtype);
    result.push_back(std::move(codes));
  }
  return result;
}

// ---------------------------------------------------------------------------
// Step 5: the rewrite of the network, which can be taken back.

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
  // Puts back every type and every parameter's data.
  void undo() {
    for (auto it = types_.rbegin(); it != types_.rend(); ++it) it->first.setDType(it->second);
    for (auto& d : data_) d.param.resetData(d.data, d.bytes);
    types_.clear();
    data_.clear();
  }

 private:
  struct OldData {
    zemi::Params param;
    std::shared_ptr<uint8_t> data;
    uint64_t bytes;
  };
  std::vector<std::pair<Value, zemi::TensorType>> types_;
  std::vector<OldData> data_;
};

void Apply(const Calibration& cal, const Scales& scales, const Plan& plan, Rewrite& rewrite) {
  for (int64_t id : cal.order) {
    const ActivationScale& a = scales.act.at(id);
    if (!a.quantized) continue;
    const Value& v = cal.values.at(id);
    rewrite.retype(v, TypeOf({a.q}, plan.family, -1, plan.o.qdtype, v.tensorType()->element_dtype));
  }
  for (const ParamCodes& p : scales.params) {
    rewrite.recode(p.param, p.data, p.bytes);
    rewrite.retype(p.param, p.type);
  }
}

// ---------------------------------------------------------------------------
// Step 6: the quality figure, measured on the quantized network as it runs:
// the float samples quantized to the inputs' types, every operation on the
// host backend at its quantized types, the outputs read as real values.

struct Quality {
  std::vector<double> cosine;  // per network output
  double mean = 1;
  size_t samples = 0;
};

std::vector<float> RealValues(const qorm::Tensor& t, qorm::Ambra& backend) {
  if (IsFloat(t.dtype())) return Floats(t);
  const zemi::TensorType& type = t.dtype();
  const zemi::TensorType real(zemi::FloatType::FP32(), type->shape, type->layout);
  return Floats(ambra::utils::Cast(t, type, real, backend));
}

Quality Measure(const Network& quantized, const Samples& samples, const Calibration& cal) {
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
  const auto outs = ForwardAll(session, inputs, feeds, [](const Value&, const qorm::Tensor&) {});
  std::vector<Agreement> per_output;
  for (size_t s = 0; s < outs.size(); ++s) {
    per_output.resize(std::max(per_output.size(), outs[s].size()));
    for (size_t k = 0; k < outs[s].size(); ++k) {
      if (cal.outputs[s][k].empty() && !IsFloat(outs[s][k].dtype())) continue;
      per_output[k].add(cal.outputs[s][k], RealValues(outs[s][k], backend));
    }
  }
  Quality quality;
  quality.samples = outs.size();
  double sum = 0;
  for (const Agreement& a : per_output) {
    quality.cosine.push_back(a.cosine());
    sum += a.cosine();
  }
  quality.mean = quality.cosine.empty() ? 1.0 : sum / quality.cosine.size();
  return quality;
}

// ---------------------------------------------------------------------------
// Step 7: records and logs. The CSV files are one set: written whole, then put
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

void CommitAll(const std::vector<std::unique_ptr<AtomicFile>>& files) {
  // CommitAll takes a fixed list: at most the two CSV files.
  AtomicFile* a = files.size() > 0 ? files[0].get() : nullptr;
  AtomicFile* b = files.size() > 1 ? files[1].get() : nullptr;
  if (a && b) {
    AtomicFile::CommitAll({a, b});
  } else if (a) {
    AtomicFile::CommitAll({a});
  }
}

void WriteLogs(const QuantizerLogger& logger, const Plan& plan, const Samples& samples,
               const Calibration& cal, const Records& records, const Scales& scales,
               const Quality& quality) {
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
           {"n", std::to_string(o.n)}, {"asymmetric", o.asymmetric ? "true" : "false"},
           {"mix_precision", o.mix_precision},
           {"variance_strategy", o.variance_strategy ? "true" : "false"},
           {"cosimilarity_strategy", o.cosimilarity_strategy ? "true" : "false"},
           {"lstm_strategy", o.lstm_strategy ? "true" : "false"},
           {"no_transinput", o.no_transinput}, {"no_imgmake", o.no_imgmake},
           {"ftmp_csv", o.ftmp_csv}, {"raw_csv", o.raw_csv}}) {
    qlog.write(fmt::format("{}={}", key, value));
  }
  qlog.write(fmt::format("samples: {} found, {} used (n={})", samples.found, samples.feeds.size(), o.n));
  for (int64_t id : cal.order) {
    const logger::FtmpInfo& f = records.ftmp.at(static_cast<int32_t>(id));
    qlog.write(fmt::format("value {}: min={} max={} sat={} scale={} exp={} zero_point={}{}", id,
                           f.true_min[0], f.true_max[0], f.sat[0], f.scale, f.exp, f.zero_point[0],
                           scales.act.at(id).quantized ? "" : " (kept float)"));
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

  const Plan plan = CheckOptions(net, *options.operator->(), family);
  const Samples samples = ReadSamples(plan, net->inputs());
  const Calibration cal = Calibrate(net, samples, plan);
  net->sync();
  Scales scales;
  scales.act = ActivationScales(cal, plan);
  scales.params = ParameterCodes(net, plan);
  const Records records = MakeRecords(cal, scales);
  const auto csv = WriteCsvFiles(plan.o, records);

  // From here the network changes; any failure puts it back.
  Rewrite rewrite;
  Quality quality;
  try {
    Apply(cal, scales, plan, rewrite);
    quality = Measure(net, samples, cal);
    CommitAll(csv);
  } catch (...) {
    rewrite.undo();
    throw;
  }
  logger.getFtmpSheet() = records.ftmp;
  logger.getRawSheet() = records.raw;
  WriteLogs(logger, plan, samples, cal, records, scales, quality);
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
