// Shape and layout operators (Unstack is registered by the registrar).
#include <optional>

#include "op_binders.h"
#include "op_binding.h"
#include "orvane-zemi/ops/shape.h"
#include "orvane-zemi/ops/shape_align.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// SwapOrder and Split: an input, a list attribute and `axis` (default -1).
template <typename X>
void bindListAndAxis(py::module_& m, const char* name, const char* list, const char* doc,
                     const char* list_doc, const char* axis_doc) {
  // The constructor takes input, the list attribute named by `list` and axis defaulting to -1; one
  // property follows for the list and one for axis.
  auto cls = beginOp<X>(m, name);
  initOp<X, Value, Int32List, int64_t>(cls, py::arg("input"), py::arg(list), py::arg("axis") = -1,
                                       doc);
  defAttr(cls, list, list_doc);
  defAttr(cls, "axis", axis_doc);
  endOp(cls);
}

}  // namespace

void bind_AlignAxis(py::module_& m) {
  // AlignedUnit is a plain class on ObjectRef, not an operator, so it is bound directly rather
  // than through beginOp.
  py::class_<AlignedUnit, ObjectRef> unit(m, "AlignedUnit");
  unit.def(py::init<>(), "默认构造函数.");
  unit.def(py::init<Array<int64_t>, Array<int64_t>>(), py::arg("index"), py::arg("unit"),
           "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tindex:\t\t维度索引\n\t\t\t\t\t:param\tunit:\t\t对齐的单位"
           "\n\t\t\t\t\t");
  // Both properties are read-only and return the node's index and unit fields.
  unit.def_property_readonly("index", [](const AlignedUnit& self) { return self->index; }, "维度索引");
  unit.def_property_readonly("unit", [](const AlignedUnit& self) { return self->unit; }, "对齐的单位");
  orvane::py::def_object_ref_common(unit);

  // AlignedUnit is registered first, so its Python type is known when this constructor's signature
  // is built.
  auto cls = beginOp<AlignAxis>(m, "AlignAxis");
  initOp<AlignAxis, Value, Array<AlignedUnit>>(
      cls, py::arg("input"), py::arg("aligned_units"),
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t\t:param\taligned_units:\t对齐的维度和单位"
      "\n\t\t\t\t\t");
  defAttr(cls, "aligned_units", "对齐的维度和单位");
  endOp(cls);
}

void bind_Cast(py::module_& m) {
  auto cls = beginOp<Cast>(m, "Cast");
  initOp<Cast, Value, TensorType>(
      cls, py::arg("input"), py::arg("target_dtype"),
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t\t:param\ttarget_dtype:\t目标数据类型"
      "\n\t\t\t\t\t");
  defAttr(cls, "target_dtype", "目标数据类型");
  endOp(cls);
}

void bind_ChannelShuffle(py::module_& m) {
  auto cls = beginOp<ChannelShuffle>(m, "ChannelShuffle");
  initOp<ChannelShuffle, Value, int64_t>(
      cls, py::arg("input"), py::arg("groups"),
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tgroups:\t\t要把通道分成的组数"
      "\n\t\t\t\t\t");
  defAttr(cls, "groups", " 要把通道分成的组数");
  endOp(cls);
}

void bind_Concat(py::module_& m) {
  auto cls = beginOp<Concat>(m, "Concat");
  // Concat takes an array of inputs; axis defaults to -1.
  initOp<Concat, Array<Value>, int64_t>(
      cls, py::arg("inputs"), py::arg("axis") = -1,
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\taxis:\t\t"
      "拼接的维度，默认为-1，表示最后一维\n\t\t\t\t\t");
  defAttr(cls, "axis", "拼接的维度，默认为-1，表示最后一维");
  endOp(cls);
}

void bind_Copy(py::module_& m) {
  // Copy is bound through bindValueOp with an input argument only.
  bindValueOp<Copy>(m, "Copy", "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t输入\n\t\t\t\t\t", "input");
}

void bind_Expand(py::module_& m) {
  auto cls = beginOp<Expand>(m, "Expand");
  initOp<Expand, Value, Int32List>(
      cls, py::arg("input"), py::arg("sizes"),
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tdims:\t\t期望扩充到的维度"
      "\n\t\t\t\t\t");
  defAttr(cls, "sizes", "期望扩充到的维度");
  endOp(cls);
}

void bind_Pad(py::module_& m) {
  using Mode = PadNode::Mode;
  // export_values also puts CONSTANT and the other modes at module scope; among the enums in this
  // file no names collide.
  py::enum_<Mode>(m, "Mode", "填充模式")
      .value("CONSTANT", Mode::CONSTANT, "常量")
      .value("REFLECTION", Mode::REFLECTION, "反射")
      .value("REPLICATION", Mode::REPLICATION, "复制")
      .value("SYMMETRIC", Mode::SYMMETRIC, "对称")
      .export_values();
  // Pad gets a constructor but no attribute properties.
  auto cls = beginOp<Pad>(m, "Pad");
  // One IntImm object, made here, is the value of every Pad built without one.
  initOp<Pad, Value, Int32List, Mode, ScalarImm>(
      cls, py::arg("input"), py::arg("padding"), py::arg("mode") = Mode::CONSTANT,
      py::arg("value") = IntImm(0, make_host_mem()),
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t\t:param\tpadding:\t\t"
      "Pad的数量，维度 = 输入维度*2，每个输入维度对应前后两个padding\n\t\t\t\t\t:param\tmode:\t\t\t"
      "Pad的模式，默认为CONSTANT\n\t\t\t\t\t:param\tvalue:\t\t\tPad为CONSTANT模式时的值，默认为0\n\t\t\t\t\t");
  endOp(cls);
}

void bind_PixelShuffle(py::module_& m) {
  auto cls = beginOp<PixelShuffle>(m, "PixelShuffle");
  initOp<PixelShuffle, Value, int64_t>(
      cls, py::arg("input"), py::arg("upscale_factor"),
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t输入\n\t\t\t\t\t:param\tupscale_factor:\t\t扩充因子"
      "\n\t\t\t\t\t");
  defAttr(cls, "upscale_factor", "扩充因子");
  endOp(cls);
}

void bind_PruneAxis(py::module_& m) {
  // beginOp gets an extra text here, used as the default constructor's docstring.
  auto cls = beginOp<PruneAxis>(m, "PruneAxis", "默认构造函数.");
  // Positional only: no argument names.
  initOp<PruneAxis, Value, Int32List>(
      cls, "\n\t\t\t\t\t构造函数.\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tindex:\t\t"
           "要执行去无效数据的merged_distr的下标们\n\t\t\t\t\t");
  endOp(cls);
}

void bind_Reshape(py::module_& m) {
  auto cls = beginOp<Reshape>(m, "Reshape");
  // All three arguments are required.
  initOp<Reshape, Value, Int32List, Layout>(
      cls, py::arg("input"), py::arg("shape"), py::arg("layout"),
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t\t:param\tshape:\t\t\t目标形状"
      "\n\t\t\t\t\t:param\tlayout:\t\t\t目标排布\n\t\t\t\t\t");
  defAttr(cls, "shape", "目标形状");
  defAttr(cls, "layout", "目标排布");
  endOp(cls);
}

void bind_Resize(py::module_& m) {
  // These values are exported too; the INTER_ prefix keeps them apart from Upsample's NEAREST and
  // BILINEAR.
  py::enum_<ResizeInterpolation>(m, "ResizeInterpolation", "Resize的插值方式")
      .value("INTER_NEAREST", ResizeInterpolation::INTER_NEAREST, "最近邻插值")
      .value("INTER_LINEAR", ResizeInterpolation::INTER_LINEAR, "双线性插值")
      .export_values();
  auto cls = beginOp<Resize>(m, "Resize");
  initOp<Resize, Value, Int32List, ResizeInterpolation>(
      cls, py::arg("input"), py::arg("dsize"),
      py::arg("interpolation") = ResizeInterpolation::INTER_LINEAR,
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t\t:param\tdsize:\t\t\t目标大小"
      "\n\t\t\t\t\t:param\tinterpolation:\t插值方式\n\t\t\t\t\t");
  defAttr(cls, "dsize", "目标大小");
  defAttr(cls, "interpolation", "插值方式");
  endOp(cls);
}

void bind_Roll(py::module_& m) {
  auto cls = beginOp<Roll>(m, "Roll");
  // The scalar overload comes first: shift is one integer, and dim is an std::optional with no
  // default, so dim must be passed but may be None.
  initOp<Roll, Value, int64_t, std::optional<int64_t>>(
      cls, py::arg("input"), py::arg("shift"), py::arg("dim"),
      "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t:param\tshift:\t\t\t滚动位移\n\t\t\t\t"
      ":param\tdim:\t\t\t滚动轴\n\t\t\t\t");
  // The list overload takes shifts as a list and dims as an optional array, again with no default.
  initOp<Roll, Value, Int32List, Optional<Array<int64_t>>>(
      cls, py::arg("input"), py::arg("shifts"), py::arg("dims"),
      "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t:param\tshifts:\t\t\t滚动位移\n\t\t\t\t"
      ":param\tdims:\t\t\t滚动轴\n\t\t\t\t");
  defAttr(cls, "shifts", "滚动位移");
  defAttr(cls, "dims", "滚动轴");  // None makes dims absent
  endOp(cls);
}

void bind_Slice(py::module_& m) {
  // These texts serve only the properties; the constructor doc repeats them inline.
  constexpr const char* kBegin = "切片的起始点，对应每个维度，从0开始";
  constexpr const char* kEnd = "切片的结束点，对应每个维度，开空间";
  constexpr const char* kStride = "切片的滑动步长，对应每个维度";
  auto cls = beginOp<Slice>(m, "Slice");
  // Positional only: no argument names.
  initOp<Slice, Value, Int32List, Int32List, Int32List>(
      cls, "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tbegin:\t\t"
           "切片的起始点，对应每个维度，从0开始\n\t\t\t\t\t:param\tend:\t\t切片的结束点，对应每个维度，开空间"
           "\n\t\t\t\t\t:param\tstride:\t\t切片的滑动步长，对应每个维度\n\t\t\t\t\t");
  defAttr(cls, "begin", kBegin);
  defAttr(cls, "end", kEnd);
  defAttr(cls, "stride", kStride);
  endOp(cls);
}

void bind_Split(py::module_& m) {
  // Split goes through bindListAndAxis, with the list named sections and axis defaulting to -1.
  bindListAndAxis<Split>(m, "Split", "sections",
                         "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tsections:\t"
                         "分割块\n\t\t\t\t\t:param\taxis:\t\t分割的维度\n\t\t\t\t\t",
                         "分割块", "分割的维度，默认为-1，表示最后一维");
}

void bind_Squeeze(py::module_& m) {
  auto cls = beginOp<Squeeze>(m, "Squeeze");
  initOp<Squeeze, Value, Int32List>(
      cls, py::arg("input"), py::arg("axis"),
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\taxis:\t\t压缩的维度\n\t\t\t\t\t");
  defAttr(cls, "axis", "压缩的维度");
  endOp(cls);
}

// Stack takes an array of inputs; dim defaults to 0.
void bind_Stack(py::module_& m) {
  constexpr const char* kDim = "进行堆叠运算的维度（支持负数索引），默认为0";
  auto cls = beginOp<Stack>(m, "Stack");
  initOp<Stack, Array<Value>, int64_t>(
      cls, py::arg("inputs"), py::arg("dim") = 0,
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t输入\n\t\t\t\t\t:param\tdim:\t"
      "进行堆叠运算的维度（支持负数索引），默认为0\n\t\t\t\t\t");
  defAttr(cls, "dim", kDim);
  endOp(cls);
}

void bind_SwapOrder(py::module_& m) {
  // SwapOrder uses the same helper as Split, with the list named order.
  bindListAndAxis<SwapOrder>(m, "SwapOrder", "order",
                             "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\torder:\t\t"
                             "期望的排布顺序\n\t\t\t\t\t:param\taxis:\t\t期望交换顺序的维度\n\t\t\t\t\t",
                             "期望的排布顺序", "期望交换顺序的维度");
}

void bind_Transpose(py::module_& m) {
  auto cls = beginOp<Transpose>(m, "Transpose");
  // The overload with a layout is tried first; the next one takes dims alone.
  initOp<Transpose, Value, Int32List, Layout>(
      cls, py::arg("input"), py::arg("dims"), py::arg("layout"),
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tdims:\t\t期望的排布维度索引"
      "\n\t\t\t\t\t:param\tlayout:\t\t期望的排布\n\t\t\t\t\t");
  initOp<Transpose, Value, Int32List>(
      cls, py::arg("input"), py::arg("dims"),
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tdims:\t\t期望的排布维度索引"
      "\n\t\t\t\t\t");
  defAttr(cls, "dims", "期望的排布维度索引");
  defAttr(cls, "layout", "期望的排布");
  endOp(cls);
}

void bind_Upsample(py::module_& m) {
  using Interpolation = UpsampleNode::Interpolation;
  // These values are exported to module scope alongside Mode and ResizeInterpolation.
  py::enum_<Interpolation>(m, "Interpolation", "Upsample插值方式")
      .value("NEAREST", Interpolation::NEAREST, "最近邻插值")
      .value("BILINEAR", Interpolation::BILINEAR, "双线性插值")
      .value("BICUBIC", Interpolation::BICUBIC, "双三次插值")
      .export_values();
  auto cls = beginOp<Upsample>(m, "Upsample");
  // interpolation defaults to NEAREST and align_corners to false; height and width are required.
  initOp<Upsample, Value, int64_t, int64_t, Interpolation, bool>(
      cls, py::arg("input"), py::arg("height"), py::arg("width"),
      py::arg("interpolation") = Interpolation::NEAREST, py::arg("align_corners") = false,
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t输入\n\t\t\t\t\t:param\theight:\t\t\t\t上采样高度"
      "\n\t\t\t\t\t:param\twidth:\t\t\t\t上采样宽度\n\t\t\t\t\t:param\tinterpolation:\t\t插值方式"
      "\n\t\t\t\t\t:param\talign_corners:\t\t是否对齐四角\n\t\t\t\t\t");
  defAttr(cls, "height", "上采样高度");
  defAttr(cls, "width", "上采样宽度");
  defAttr(cls, "interpolation", "插值方式");
  defAttr(cls, "align_corners", "是否对齐四角");
  endOp(cls);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
