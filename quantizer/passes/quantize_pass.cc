// The quantize pass of every target: calibrates the float network on the host
// backend over the samples, chooses saturation points and scales, and gives
// every produced value (and every float parameter) its quantized type.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "orvane-ambra/ambra.h"
#include "orvane-ambra/utils.h"
#include "orvane-qorm/core/host.h"
#include "orvane-qorm/core/session.h"
#include "orvane-quantizer/quantizer.h"
#include "orvane-utils/files.h"
#include "orvane-utils/logging.h"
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

// What calibration learns about one value.
struct Range {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  float amax = 0;
  std::vector<double> hist;

  void add(const float* x, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      lo = std::min(lo, x[i]);
      hi = std::max(hi, x[i]);
      amax = std::max(amax, std::fabs(x[i]));
    }
  }
  void addHist(const float* x, size_t n, size_t bins) {
    if (hist.empty()) hist.assign(bins, 0);
    if (amax <= 0) return;
    for (size_t i = 0; i < n; ++i) {
      size_t b = static_cast<size_t>(std::fabs(x[i]) / amax * bins);
      hist[std::min(b, bins - 1)] += 1;
    }
  }
};

// The quantization of one tensor or slice.
struct Quant {
  float scale = 1;
  int32_t exp = 0;
  int64_t zero_point = 0;
};

struct Limits {
  int64_t qmin = 0;
  int64_t qmax = 0;
};

Quant Choose(float lo, float hi, float sat, bool asymmetric, Limits q) {
  Quant r;
  if (asymmetric) {
    const float l = std::max(std::min(lo, 0.0f), -sat);
    const float h = std::min(std::max(hi, 0.0f), sat);
    if (h - l <= 0) return r;
    r.scale = (h - l) / static_cast<float>(q.qmax - q.qmin);
  } else {
    if (sat <= 0) return r;
    r.scale = sat / static_cast<float>(q.qmax);
  }
  r.exp = static_cast<int32_t>(std::floor(std::log2(1.0 / r.scale)));
  if (asymmetric) {
    const float l = std::max(std::min(lo, 0.0f), -sat);
    r.zero_point = q.qmin - static_cast<int64_t>(std::nearbyint(l / r.scale));
  }
  return r;
}

// The step a code stands for on this family.
double Step(const Quant& q, Family family) {
  return family == Family::kPallas ? q.scale : std::ldexp(1.0, -q.exp);
}

// The saturation point: max|x|, or the histogram edge that minimises the
// chosen error.
float Saturate(const Range& r, options::Saturation mode, Limits q) {
  if (mode == options::Saturation::null || r.amax <= 0 || r.hist.empty()) return r.amax;
  const size_t bins = r.hist.size();
  const double width = r.amax / bins;
  const double levels = static_cast<double>(q.qmax) + 1;
  double best = std::numeric_limits<double>::infinity();
  size_t best_edge = bins;
  for (size_t edge = 1; edge <= bins; ++edge) {
    const double sat = edge * width;
    double cost = 0;
    if (mode == options::Saturation::ems) {
      const double step = sat / q.qmax;
      for (size_t j = 0; j < bins; ++j) {
        if (r.hist[j] == 0) continue;
        const double x = (j + 0.5) * width;
        const double y = x >= sat ? sat : std::nearbyint(x / step) * step;
        cost += r.hist[j] * (x - y) * (x - y);
      }
    } else {
      // P: the histogram clipped at the edge (the tail folded into the last bin);
      // Q: P spread evenly over `levels` groups of bins.
      std::vector<double> p(r.hist.begin(), r.hist.begin() + edge);
      for (size_t j = edge; j < bins; ++j) p[edge - 1] += r.hist[j];
      double total = 0;
      for (double v : p) total += v;
      if (total <= 0) continue;
      std::vector<double> qd(edge, 0);
      const double per = edge / levels;
      for (size_t g = 0; g < static_cast<size_t>(levels); ++g) {
        const size_t a = static_cast<size_t>(std::floor(g * per));
        const size_t b = std::max(a + 1, std::min(edge, static_cast<size_t>(std::floor((g + 1) * per))));
        if (a >= edge) break;
        double sum = 0, used = 0;
        for (size_t j = a; j < b; ++j) {
          sum += p[j];
          used += p[j] > 0 ? 1 : 0;
        }
        for (size_t j = a; j < b; ++j) qd[j] = p[j] > 0 ? sum / used : 0;
      }
      for (size_t j = 0; j < edge; ++j) {
        if (p[j] <= 0) continue;
        const double pj = p[j] / total, qj = std::max(qd[j] / total, 1e-12);
        cost += pj * std::log(pj / qj);
      }
    }
    if (cost < best) {
      best = cost;
      best_edge = edge;
    }
  }
  return static_cast<float>(best_edge * width);
}

std::vector<std::vector<fs::path>> Samples(const QuantizerOptionsNode& o, size_t inputs) {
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
  if (samples.size() > static_cast<size_t>(o.n)) samples.resize(o.n);
  return samples;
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

template <typename T>
void Join(std::ostream& out, const std::vector<T>& v) {
  out << '"';
  for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
  out << '"';
}

// The codes of `x` under `q`, stored as the integer type `bits`/`sign`.
std::shared_ptr<uint8_t> Encode(const std::vector<float>& x, const std::vector<Quant>& q,
                                size_t inner, Family family, Limits lim, int64_t bits, bool sign,
                                uint64_t* bytes) {
  const size_t width = static_cast<size_t>(bits / 8);
  *bytes = x.size() * width;
  std::shared_ptr<uint8_t> data(new uint8_t[std::max<uint64_t>(*bytes, 1)](),
                                std::default_delete<uint8_t[]>());
  for (size_t i = 0; i < x.size(); ++i) {
    const Quant& qi = q[q.size() == 1 ? 0 : (i / inner) % q.size()];
    double c = std::nearbyint(x[i] / Step(qi, family)) + qi.zero_point;
    int64_t code = static_cast<int64_t>(std::min<double>(std::max<double>(c, lim.qmin), lim.qmax));
    uint8_t* out = data.get() + i * width;
    if (width == 1) *out = static_cast<uint8_t>(code);
    if (width == 2) { uint16_t v = static_cast<uint16_t>(code); std::memcpy(out, &v, 2); }
    if (width == 4) { uint32_t v = static_cast<uint32_t>(code); std::memcpy(out, &v, 4); }
    if (width == 8) std::memcpy(out, &code, 8);
  }
  (void)sign;
  return data;
}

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

void Retype(Value v, const zemi::QuantizedType& element) {
  const zemi::TensorType t = v.tensorType();
  v.setDType(zemi::TensorType(element, t->shape, t->layout));
}

Network Quantize(Network net, const zemi::PassContext& ctx, Family family) {
  const auto options_entry = ctx.getConfigAs<QuantizerOptions>(kOptionsKey);
  ORVANE_CHECK(options_entry.has_value(), "the pass context holds no quantizer options under {}",
               kOptionsKey);
  const auto logger_entry = ctx.getConfigAs<QuantizerLogger>(kLoggerKey);
  ORVANE_CHECK(logger_entry.has_value(), "the pass context holds no quantizer logger under {}",
               kLoggerKey);
  const QuantizerOptions options = options_entry.value();
  const QuantizerLogger logger = logger_entry.value();
  const QuantizerOptionsNode& o = *options.operator->();
  ORVANE_CHECK(net.defined(), "the network to quantize is empty");
  ORVANE_CHECK(o.qdtype.defined() && o.qdtype.isInstance<zemi::IntegerTypeNode>(),
               "qdtype must be an integer type, not {}",
               o.qdtype.defined() ? o.qdtype->toText() : std::string("nothing"));
  const auto* integer = static_cast<const zemi::IntegerTypeNode*>(o.qdtype.get());
  ORVANE_CHECK(integer->width >= 2 && integer->width <= 32 && integer->width % 8 == 0,
               "qdtype {} has no usable width", o.qdtype->toText());
  Limits lim;
  lim.qmax = integer->sign ? (int64_t{1} << (integer->width - 1)) - 1 : (int64_t{1} << integer->width) - 1;
  lim.qmin = integer->sign ? -(int64_t{1} << (integer->width - 1)) : 0;
  ORVANE_CHECK(o.n >= 1, "n must be at least 1, not {}", o.n);
  ORVANE_CHECK(o.bin_num >= 1, "bin_num must be at least 1, not {}", o.bin_num);

  const Array<Value> inputs = net->inputs();
  for (int32_t i : o.no_transinput_indices) {
    ORVANE_CHECK(i >= 0 && static_cast<size_t>(i) < inputs.size(),
                 "no_transinput names input {}, the network has {}", i, inputs.size());
  }
  for (int32_t i : o.no_imgmake_indices) {
    ORVANE_CHECK(i >= 0 && static_cast<size_t>(i) < inputs.size(),
                 "no_imgmake names input {}, the network has {}", i, inputs.size());
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    ORVANE_CHECK(IsFloat(inputs[i].tensorType()), "input {} is not a float tensor", i);
  }

  // Samples, read whole before anything runs.
  std::vector<std::vector<qorm::Tensor>> feeds;
  for (const auto& files : Samples(o, inputs.size())) {
    std::vector<qorm::Tensor> feed;
    for (size_t i = 0; i < files.size(); ++i) {
      const bool image = o.forward_mode == options::ForwardMode::image && !o.no_imgmake_all &&
                         std::find(o.no_imgmake_indices.begin(), o.no_imgmake_indices.end(),
                                   static_cast<int32_t>(i)) == o.no_imgmake_indices.end();
      if (image) {
        feed.push_back(ambra::utils::Image2Tensor(files[i].string(), inputs[i], false));
        continue;
      }
      feed.push_back(ambra::utils::Ftmp2Tensor(files[i].string(), inputs[i]));
    }
    feeds.push_back(feed);
  }

  // Calibration on the host backend.
  std::map<int64_t, Range> ranges;
  std::map<int64_t, Value> produced;
  std::vector<int64_t> order;
  int round = 0;  // 0: ranges, 1: histograms, 2: quantised forward
  std::map<int64_t, Quant> act;
  auto note = [&](const Value& v, const qorm::Tensor& t) {
    if (!IsFloat(v.tensorType())) return;
    const int64_t id = v->v_id;
    std::vector<float> x = Floats(t);
    if (round == 0) {
      if (!produced.count(id)) order.push_back(id);
      produced[id] = v;
      ranges[id].add(x.data(), x.size());
    } else if (round == 1) {
      ranges[id].addHist(x.data(), x.size(), static_cast<size_t>(o.bin_num));
    } else {
      const Quant& q = act[id];
      const double step = Step(q, family);
      for (float& y : x) {
        double c = std::nearbyint(y / step) + q.zero_point;
        c = std::min<double>(std::max<double>(c, lim.qmin), lim.qmax);
        y = static_cast<float>((c - q.zero_point) * step);
      }
      t.write(0, x.data(), x.size() * sizeof(float));
    }
  };
  qorm::Session session = qorm::Session::CreateByOrder(
      net.view(), {zemi::MakeHandle<qorm::Ambra>()}, {qorm::HostDevice::Default()});
  std::set<int64_t> seen;
  session.setPostCallBack([&](const qorm::Session&, const zemi::Operation& op, const qorm::Backend&,
                              std::vector<qorm::Tensor>& outs) {
    for (size_t i = 0; i < outs.size() && i < op->outputs.size(); ++i) {
      const Value v = op->outputs[i];
      if (seen.insert(v->v_id).second) note(v, outs[i]);
    }
  });
  auto forwardAll = [&](std::vector<std::vector<qorm::Tensor>>* results) {
    for (const auto& feed : feeds) {
      seen.clear();
      for (size_t i = 0; i < feed.size(); ++i) {
        if (seen.insert(inputs[i]->v_id).second) note(inputs[i], feed[i]);
      }
      std::vector<qorm::Tensor> out = session.forward(feed);
      if (results) results->push_back(out);
    }
  };
  std::vector<std::vector<qorm::Tensor>> float_out, quant_out;
  forwardAll(&float_out);
  if (o.saturation != options::Saturation::null) {
    round = 1;
    forwardAll(nullptr);
  }

  // Activations.
  std::set<int64_t> kept;
  if (o.no_transinput_all) {
    for (size_t i = 0; i < inputs.size(); ++i) kept.insert(inputs[i]->v_id);
  }
  for (int32_t i : o.no_transinput_indices) {
    if (!o.no_transinput_all) kept.insert(inputs[i]->v_id);
  }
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
  std::map<int32_t, logger::FtmpInfo> ftmp_sheet;
  std::map<int64_t, zemi::QuantizedType> act_types;
  for (int64_t id : order) {
    const Range& r = ranges[id];
    const float sat = Saturate(r, o.saturation, lim);
    const Quant q = Choose(r.lo, r.hi, sat, o.asymmetric, lim);
    act[id] = q;
    logger::FtmpInfo info;
    for (int64_t d : produced[id].tensorType()->shape) info.dims.push_back(d);
    info.true_min = {r.lo};
    info.true_max = {r.hi};
    info.max = {r.amax};
    info.sat = {sat};
    info.normratio = {r.amax > 0 ? sat / r.amax : 0.0f};
    info.zero_point = {q.zero_point};
    info.scale = q.scale;
    info.exp = q.exp;
    ftmp_sheet[static_cast<int32_t>(id)] = info;
    if (!kept.count(id)) {
      act_types[id] = TypeOf({q}, family, -1, o.qdtype, produced[id].tensorType()->element_dtype);
    }
  }

  // Parameters.
  net->sync();
  std::map<int32_t, logger::RawInfo> raw_sheet;
  std::vector<std::tuple<zemi::Params, std::shared_ptr<uint8_t>, uint64_t, zemi::QuantizedType>> params;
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
    logger::RawInfo info;
    for (int64_t d : t->shape) info.dims.push_back(d);
    std::vector<Range> slice_ranges(slices);
    for (size_t i = 0; i < x.size(); ++i) slice_ranges[(i / inner) % slices].add(&x[i], 1);
    std::vector<Quant> qs;
    for (Range& r : slice_ranges) {
      if (x.empty()) r.lo = r.hi = 0;
      const Quant q = Choose(r.lo, r.hi, r.amax, o.asymmetric, lim);
      qs.push_back(q);
      info.max.push_back(r.amax);
      info.sat.push_back(r.amax);
      info.scale.push_back(q.scale);
      info.exp.push_back(q.exp);
    }
    uint64_t bytes = 0;
    auto data = Encode(x, qs, inner, family, lim, integer->width, integer->sign, &bytes);
    params.emplace_back(p, data, bytes,
                        TypeOf(qs, family, slices > 1 || o.per == options::Per::channel ? axis : -1,
                               o.qdtype, t->element_dtype));
    raw_sheet[static_cast<int32_t>(id)] = info;
  }

  // The quantised forward, for the agreement of the outputs.
  round = 2;
  forwardAll(&quant_out);
  double cos_sum = 0;
  size_t cos_n = 0;
  for (size_t s = 0; s < float_out.size(); ++s) {
    for (size_t k = 0; k < float_out[s].size() && k < quant_out[s].size(); ++k) {
      if (!IsFloat(float_out[s][k].dtype())) continue;
      const auto a = Floats(float_out[s][k]), b = Floats(quant_out[s][k]);
      double ab = 0, aa = 0, bb = 0;
      for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
      }
      cos_sum += aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : (aa == bb ? 1.0 : 0.0);
      ++cos_n;
    }
  }

  // The files first: a file that cannot be written leaves the network as it was.
  if (!o.ftmp_csv.empty()) {
    std::ostringstream csv;
    csv << "id,dims,true_min,true_max,max,sat,normratio,zero_point,scale,exp\n";
    for (const auto& [id, f] : ftmp_sheet) {
      csv << id << ',';
      Join(csv, f.dims);
      csv << ',' << f.true_min[0] << ',' << f.true_max[0] << ',' << f.max[0] << ',' << f.sat[0]
          << ',' << f.normratio[0] << ',' << f.zero_point[0] << ',' << f.scale << ',' << f.exp << '\n';
    }
    WriteFileAtomically(o.ftmp_csv, csv.str(), "ftmp csv");
  }
  if (!o.raw_csv.empty()) {
    std::ostringstream csv;
    csv << "id,dims,max,sat,scale,exp\n";
    for (const auto& [id, r] : raw_sheet) {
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
    WriteFileAtomically(o.raw_csv, csv.str(), "raw csv");
  }

  // Nothing has changed so far: now the types, data and records.
  for (const auto& [id, type] : act_types) Retype(produced[id], type);
  for (auto& [p, data, bytes, type] : params) {
    p.resetData(data, bytes);
    Retype(p, type);
  }
  for (int64_t id : order) {
    const logger::FtmpInfo& f = ftmp_sheet[static_cast<int32_t>(id)];
    qlog.write(fmt::format("value {}: min={} max={} sat={} scale={} exp={} zero_point={}{}", id,
                           f.true_min[0], f.true_max[0], f.sat[0], f.scale, f.exp, f.zero_point[0],
                           act_types.count(id) ? "" : " (kept float)"));
  }
  if (!o.mix_precision.empty()) qlog.write(fmt::format("mix_precision={} (per-layer precision is not applied)", o.mix_precision));
  logger.getFtmpSheet() = ftmp_sheet;
  logger.getRawSheet() = raw_sheet;
  const Logger& alog = logger->autotuning_logger;
  alog.write(logger::kAutotuningHead);
  alog.write(fmt::format("0,cosine,{}", cos_n ? cos_sum / cos_n : 1.0));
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
