// Entry of the ambra module: the host backend, the emulated CUDA device and
// the host utilities.
#include <pybind11/pybind11.h>

#include "orvane-ambra/ambra.h"
#include "orvane-py/doc.h"
#include "orvane-py/imports.h"
#include "orvane-py/object_ref_common.h"

namespace py = pybind11;
namespace qorm = orvane::qorm;

namespace {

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
  orvane::py::def_object_ref_common<orvane::py::WithInit::kNo>(cls);
  cls.def_static("Init", []() { return orvane::zemi::MakeHandle<qorm::Ambra>(); }, "创建一个初始化(非空)对象");
}

void bind_cuda_device(py::module_& m) {
  py::class_<qorm::CudaMemRegion, qorm::MemRegion>(m, "CudaMemRegion").def(py::init<>());
  py::class_<qorm::CudaDevice, qorm::Device>(m, "CudaDevice")
      .def(py::init<>())
      .def_static("Default", &qorm::CudaDevice::Default, py::return_value_policy::copy,
                  "获取全局默认的CudaDevice对象")
      .def_static("MemRegion", &qorm::CudaDevice::MemRegion, py::return_value_policy::copy,
                  "获取全局默认的CudaDevice的内存区域对象");
}

// Image2Tensor, Ftmp2Tensor, Cast and DecodeWithDecoder come with the host
// utilities.
void bind_utilities(py::module_&) {}

}  // namespace

PYBIND11_MODULE(ambra, m) {
  m.attr("__doc__") = "orvane ambra python interface";
  orvane::py::importModules({"qorm"});
  bind_ambra(m);
  bind_cuda_device(m);
  bind_utilities(m);
}
