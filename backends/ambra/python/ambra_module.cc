// Entry of the ambra module: the host backend, the emulated CUDA device and
// the host utilities.
#include <pybind11/pybind11.h>

#include <pybind11/stl.h>

#include "orvane-ambra/ambra.h"
#include "orvane-ambra/utils.h"
#include "orvane-py/doc.h"
#include "orvane-py/imports.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-py/receivers.h"

namespace py = pybind11;
namespace qorm = orvane::qorm;

namespace {

// Binds the host backend as a subclass of Backend, so Python gets the fakeQF switch per object and
// the kernel thread count as static methods that act process-wide.
void bind_ambra(py::module_& m) {
  py::class_<qorm::Ambra, qorm::Backend> cls(m, "Ambra", "表示Host类型的后端");
  cls.def(py::init<>(), "默认构造函数")
      .def("setFakeQf", &qorm::Ambra::setFakeQf, py::arg("fakeQF"),
           "\n\t\t\t\t修改fakeQF状态，默认状态为false。激活时定点前向过程中不进行截位和饱和操作，主要用于Adapted和"
           "Generated阶段的结果对比.\n\n\t\t\t\t:param fakeQF:\t\t\tbool变量，fakeQF设为ture或false")
      .def("getFakeQf", &qorm::Ambra::getFakeQf, "获取fakeQF信息.\n\n\t\t\t\t:return bool:\t\t当前fakeQF状态")
      .def_static("setThreadsNum", &qorm::Ambra::setThreadsNum, py::arg("num_threads"),
                  "\n\t\t\t\t设置CPU前向推理时算子库自动启用的线程数, 默认值为4，在某些情况下占用过多资源会导致问题，"
                  "需要手动降低线程数.\n\n\t\t\t\t:param num_threads:     int变量，期望用于CPU推理加速的线程数")
      .def_static("getThreadsNum", &qorm::Ambra::getThreadsNum,
                  "查询CPU前向推理时算子库自动启用的线程数.\n\n\t\t\t\t:return int:\t\tCPU前向推理时将启用的线程数");
  // Passes WithInit::kNo and then defines Init on the next line, which returns a newly made,
  // non-empty Ambra handle.
  orvane::py::def_object_ref_common<orvane::py::WithInit::kNo>(cls);
  cls.def_static("Init", []() { return orvane::zemi::MakeHandle<qorm::Ambra>(); }, "创建一个初始化(非空)对象");
}

void bind_cuda_device(py::module_& m) {
  py::class_<qorm::CudaMemRegion, qorm::MemRegion>(m, "CudaMemRegion").def(py::init<>());
  // Default and MemRegion hand out the single device and region that a process-wide instance
  // holds, with the region already added to the device; the copy policy gives Python its own
  // handle object, not a reference into that static instance.
  py::class_<qorm::CudaDevice, qorm::Device>(m, "CudaDevice")
      .def(py::init<>())
      .def_static("Default", &qorm::CudaDevice::Default, py::return_value_policy::copy,
                  "获取全局默认的CudaDevice对象")
      .def_static("MemRegion", &qorm::CudaDevice::MemRegion, py::return_value_policy::copy,
                  "获取全局默认的CudaDevice的内存区域对象");
}

// Image2Tensor, Ftmp2Tensor, Cast and DecodeWithDecoder: thin wrappers over
// the host utilities, run with the interpreter lock held.
void bind_utilities(py::module_& m) {
  namespace utils = orvane::ambra::utils;
  // The opening lines shared by the docstrings of both Image2Tensor overloads; each overload
  // appends its own parameter lines.
  const char* image_doc =
      "将img_path上的图片初始化为一个OrvaneTensor并把高和宽resize为height和width对应的数值。\n\n"
      "\t\t\t:param img_path:    图片路径\n";
  // overload_cast selects the (path, height, width) form, and the image is resized to height and
  // width.
  m.def("Image2Tensor",
        py::overload_cast<const std::string&, int, int>(&utils::Image2Tensor), py::arg("img_path"),
        py::arg("height"), py::arg("width"),
        (std::string(image_doc) +
         "\t\t\t:param height:      resize 高\n"
         "\t\t\t:param width:       resize 宽\n"
         "\t\t\t:return:            图片转化而来的Tensor\n\t\t\t")
            .c_str());
  // Registered under the same Python name, so pybind11 picks between the two overloads by the
  // argument types given. This form takes the tensor type from a zemi::Value, and bgr_order sets
  // the channel order the image is read in.
  m.def("Image2Tensor",
        py::overload_cast<const std::string&, const orvane::zemi::Value&, bool>(&utils::Image2Tensor),
        py::arg("img_path"), py::arg("value"), py::arg("bgr_order"),
        (std::string(image_doc) +
         "\t\t\t:param value:       图片对应的zemi::Value\n"
         "\t\t\t:param bgr_order:\t图片读取格式\n"
         "\t\t\t:return:            图片转化而来的Tensor\n\t\t\t")
            .c_str());
  m.def("Ftmp2Tensor", &utils::Ftmp2Tensor, py::arg("ftmp_path"), py::arg("value"),
        "将ftmp_path上的ftmp二进制文件的数据转化为value对应的Tensor。\n\n"
        "\t\t\t:param ftmp_path:   ftmp文件路径\n"
        "\t\t\t:param value:       ftmp对应的zemi value\n"
        "\t\t\t:return:            ftmp转化而来的Tensor\n\t\t\t");
  // Converts input from input_type to output_type, and the conversion runs on the given backend.
  m.def("Cast", &utils::Cast, py::arg("input"), py::arg("input_type"), py::arg("output_type"),
        py::arg("backend"),
        "将input Tensor转化为output_type所对应的Tensor。\n\n"
        "\t\t\t:param input:       输入Tensor\n"
        "\t\t\t:param input_type:  输入Tensor的data type\n"
        "\t\t\t:param output_type: 期望的Tensor data type\n"
        "\t\t\t:param backend:     执行该操作的ambra\n\t\t\t");
  // Decodes the data file with a CustomDecoder loaded from dll_path and returns host tensors typed
  // by data_type.
  m.def("DecodeWithDecoder", &utils::DecodeWithDecoder, py::arg("dll_path"), py::arg("file_path"),
        py::arg("data_type"),
        "将数据文件使用用户提供的CustomDecoder模块解析为HostDevice上的Qorm Tensor。\n\n"
        "\t\t\t:param dll_path:    dll或so路径\n"
        "\t\t\t:param file_path:   数据文件路径\n"
        "\t\t\t:param data_type:   输出Tensors的TensorTypes，表示Tensor信息\n"
        "\t\t\t:return:            转自数据文件的Tensors\n\t\t\t");
}

}  // namespace

PYBIND11_MODULE(ambra, m) {
  m.attr("__doc__") = "orvane ambra python interface";
  // qorm is imported first because the classes bound below derive from Backend, Device and
  // MemRegion, and pybind11 needs those base types registered before it can bind a derived class.
  orvane::py::importModules({"qorm"});
  bind_ambra(m);
  bind_cuda_device(m);
  bind_utilities(m);
  // Runs only after all three binding steps, so it covers every class and function this module
  // defines.
  orvane::py::refuseBadReceivers();
}
