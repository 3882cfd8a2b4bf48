// Entry of the quantizer module: the option enumerations, QuantizerOptions,
// the logger and its records, and run.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "orvane-py/imports.h"
#include "orvane-py/receivers.h"
#include "orvane-quantizer/quantizer.h"

namespace pyb = pybind11;

namespace orvane {
namespace qt {
namespace {

using zemi::ObjectRef;

// Builds the getter for one read-only property. The lambda captures a pointer to a
// QuantizerOptionsNode member and reads it through the handle's operator->, so one template serves
// fields of every type. Its return type is deduced without a reference, so each read hands Python
// a copy of the field.
template <typename Field>
auto readOption(Field QuantizerOptionsNode::*field) {
  return [field](const QuantizerOptions& self) { return self.operator->()->*field; };
}

// export_values also places every enum value in the module scope, so quantizer.kld works as well
// as quantizer.Saturation.kld. The same applies to the other three enumerations.
void bind_quantizer_options(pyb::module_& m) {
  using namespace options;
  pyb::enum_<ForwardMode>(m, "ForwardMode")
      .value("ftmp", ForwardMode::ftmp)
      .value("image", ForwardMode::image)
      .export_values();
  pyb::enum_<Target>(m, "Target").value("pavo", Target::pavo).value("ferro", Target::ferro).export_values();
  pyb::enum_<Saturation>(m, "Saturation")
      .value("null", Saturation::null)
      .value("kld", Saturation::kld)
      .value("ems", Saturation::ems)
      .export_values();
  pyb::enum_<Per>(m, "Per").value("tensor", Per::tensor).value("channel", Per::channel).export_values();

  // pybind11 requires the binding for the base ObjectRef to exist by the time this class is
  // registered; the class is then passed to and from Python as that handle.
  pyb::class_<QuantizerOptions, ObjectRef> cls(m, "QuantizerOptions", "表示量化配置项");
  cls.def(pyb::init<>());
  // The first eight parameters and qdtype have no defaults, so Python must supply them. qdtype's
  // none(false) makes passing None fail argument matching. The empty defaults of no_transinput and
  // no_imgmake are read as "false" when Run normalises the options.
  cls.def(pyb::init([](ForwardMode forward_mode, std::string forward_dir, std::string forward_list,
                       Target target, std::string log_path, std::string jr_path,
                       Saturation saturation, Per per, zemi::ScalarType qdtype,
                       std::string mix_precision, std::string ftmp_csv, std::string raw_csv,
                       std::string decode_dll, std::string input_norm, int32_t n, int32_t axis,
                       int32_t batch, int32_t bin_num, float smooth_alpha, bool before_relu,
                       bool normalize, bool debug, bool precheck, bool variance_strategy,
                       bool cosimilarity_strategy, bool lstm_strategy, bool asymmetric,
                       std::string no_transinput, std::string no_imgmake) {
            // Fields are written through a reference into the newly made node before the handle is
            // returned, so the Python object owns this node.
            auto options = zemi::MakeHandle<QuantizerOptions>();
            QuantizerOptionsNode& o = *options.operator->();
            o.forward_mode = forward_mode;
            o.forward_dir = std::move(forward_dir);
            o.forward_list = std::move(forward_list);
            o.ftmp_csv = std::move(ftmp_csv);
            o.raw_csv = std::move(raw_csv);
            o.decode_dll = std::move(decode_dll);
            o.input_norm = std::move(input_norm);
            o.mix_precision = std::move(mix_precision);
            o.log_path = std::move(log_path);
            o.jr_path = std::move(jr_path);
            o.no_transinput = std::move(no_transinput);
            o.no_imgmake = std::move(no_imgmake);
            o.target = target;
            o.saturation = saturation;
            o.per = per;
            o.qdtype = std::move(qdtype);
            o.n = n;
            o.axis = axis;
            o.batch = batch;
            o.bin_num = bin_num;
            o.smooth_alpha = smooth_alpha;
            o.before_relu = before_relu;
            o.normalize = normalize;
            o.debug = debug;
            o.precheck = precheck;
            o.variance_strategy = variance_strategy;
            o.cosimilarity_strategy = cosimilarity_strategy;
            o.lstm_strategy = lstm_strategy;
            o.asymmetric = asymmetric;
            return options;
          }),
          "QuantizerOptions的构造函数\n\nParameters:\nmix_precision: \n", pyb::arg("forward_mode"),
          pyb::arg("forward_dir"), pyb::arg("forward_list"), pyb::arg("target"),
          pyb::arg("log_path"), pyb::arg("jr_path"), pyb::arg("saturation"), pyb::arg("per"),
          pyb::arg("qdtype").none(false), pyb::arg("mix_precision") = "",
          pyb::arg("ftmp_csv") = "", pyb::arg("raw_csv") = "", pyb::arg("decode_dll") = "",
          pyb::arg("input_norm") = "", pyb::arg("n") = 1, pyb::arg("axis") = 0,
          pyb::arg("batch") = 1, pyb::arg("bin_num") = 4096, pyb::arg("smooth_alpha") = 0,
          pyb::arg("before_relu") = false, pyb::arg("normalize") = false,
          pyb::arg("debug") = false, pyb::arg("precheck") = false,
          pyb::arg("variance_strategy") = false, pyb::arg("cosimilarity_strategy") = false,
          pyb::arg("lstm_strategy") = false, pyb::arg("asymmetric") = false,
          pyb::arg("no_transinput") = "", pyb::arg("no_imgmake") = "");
  using N = QuantizerOptionsNode;
  // Python can set fields only through the constructor. Run's normalisation changes the node in
  // place: for example, mix_precision "auto" with a target whose integer value is nonzero sets
  // cosimilarity_strategy and lstm_strategy. Reads made after run can therefore differ from the
  // values passed in.
  cls.def_property_readonly("forward_mode", readOption(&N::forward_mode));
  cls.def_property_readonly("forward_dir", readOption(&N::forward_dir));
  cls.def_property_readonly("forward_list", readOption(&N::forward_list));
  cls.def_property_readonly("target", readOption(&N::target));
  cls.def_property_readonly("log_path", readOption(&N::log_path));
  cls.def_property_readonly("jr_path", readOption(&N::jr_path));
  cls.def_property_readonly("saturation", readOption(&N::saturation));
  cls.def_property_readonly("per", readOption(&N::per));
  cls.def_property_readonly("qdtype", readOption(&N::qdtype));
  cls.def_property_readonly("mix_precision", readOption(&N::mix_precision));
  cls.def_property_readonly("ftmp_csv", readOption(&N::ftmp_csv));
  cls.def_property_readonly("raw_csv", readOption(&N::raw_csv));
  cls.def_property_readonly("decode_dll", readOption(&N::decode_dll));
  cls.def_property_readonly("input_norm", readOption(&N::input_norm));
  cls.def_property_readonly("n", readOption(&N::n));
  cls.def_property_readonly("axis", readOption(&N::axis));
  cls.def_property_readonly("batch", readOption(&N::batch));
  cls.def_property_readonly("bin_num", readOption(&N::bin_num));
  cls.def_property_readonly("smooth_alpha", readOption(&N::smooth_alpha));
  cls.def_property_readonly("before_relu", readOption(&N::before_relu));
  cls.def_property_readonly("no_transinput", readOption(&N::no_transinput));
  cls.def_property_readonly("normalize", readOption(&N::normalize));
  cls.def_property_readonly("no_imgmake", readOption(&N::no_imgmake));
  cls.def_property_readonly("debug", readOption(&N::debug));
  cls.def_property_readonly("precheck", readOption(&N::precheck));
  cls.def_property_readonly("variance_strategy", readOption(&N::variance_strategy));
  cls.def_property_readonly("cosimilarity_strategy", readOption(&N::cosimilarity_strategy));
  cls.def_property_readonly("lstm_strategy", readOption(&N::lstm_strategy));
  cls.def_property_readonly("asymmetric", readOption(&N::asymmetric));
}

void bind_logger(pyb::module_& m) {
  using logger::FtmpInfo;
  using logger::RawInfo;
  // def_readwrite lets Python read and assign every field of the record types.
  pyb::class_<FtmpInfo>(m, "FtmpInfo", "记录ftmp统计信息的类")
      .def(pyb::init<>())
      .def_readwrite("dims", &FtmpInfo::dims)
      .def_readwrite("true_min", &FtmpInfo::true_min)
      .def_readwrite("true_max", &FtmpInfo::true_max)
      .def_readwrite("max", &FtmpInfo::max)
      .def_readwrite("sat", &FtmpInfo::sat)
      .def_readwrite("normratio", &FtmpInfo::normratio)
      .def_readwrite("zero_point", &FtmpInfo::zero_point)
      .def_readwrite("scale", &FtmpInfo::scale)
      .def_readwrite("exp", &FtmpInfo::exp);
  pyb::class_<RawInfo>(m, "RawInfo")
      .def(pyb::init<>())
      .def_readwrite("dims", &RawInfo::dims)
      .def_readwrite("max", &RawInfo::max)
      .def_readwrite("sat", &RawInfo::sat)
      .def_readwrite("scale", &RawInfo::scale)
      .def_readwrite("exp", &RawInfo::exp);
  // The constructor checks log_path and jr_path and creates folders, so building a logger from
  // Python touches the file system and raises when a path is refused.
  pyb::class_<QuantizerLogger, ObjectRef>(m, "QuantizerLogger", "表示记录量化信息的类")
      .def(pyb::init<const zemi::Network&, const QuantizerOptions&>())
      .def(
          "getFtmpSheet", [](const QuantizerLogger& self) { return self.getFtmpSheet(); },
          "获取所有层ftmp的量化信息")
      .def(
          "getRawSheet", [](const QuantizerLogger& self) { return self.getRawSheet(); },
          "获取所有参数的量化信息");
}

}  // namespace
}  // namespace qt
}  // namespace orvane

PYBIND11_MODULE(quantizer, m) {
  // If the import fails, raise_from sets an ImportError whose cause is the original error.
  // Rethrowing error_already_set passes that pending Python error to pybind11, so importing this
  // module fails.
  try {
    orvane::py::importModules({"qorm"});
  } catch (pyb::error_already_set& e) {
    pyb::raise_from(e, PyExc_ImportError, "initialization failed");
    throw pyb::error_already_set();
  }
  orvane::qt::bind_quantizer_options(m);
  orvane::qt::bind_logger(m);
  // Run takes the options by reference and normalises them in place, so the QuantizerOptions
  // passed to run is changed by the call.
  m.def("run", &orvane::qt::Run, "根据量化配置进行量化");
  orvane::py::refuseBadReceivers();
}
