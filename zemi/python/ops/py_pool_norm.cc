// Pooling, softmax and normalisation operators. The pooling classes are bound
// from their attribute lists (full form in declaration order, short forms by
// groups); the normalisations one by one.
#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "op_binders.h"
#include "op_binding.h"
#include "orvane-zemi/ops/pool_norm.h"
#include "param_doc.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// Maps any index to int64_t, so expanding Int<I>... over an index pack yields one int64_t
// constructor parameter per window integer.
template <std::size_t>
using Int = int64_t;

constexpr std::string_view kPool = "池化";
constexpr const char* kCountIncludePadParam = "平均时是否包含pads数据，默认为false";
constexpr const char* kDivisorParam = "覆盖池化的除数，默认为0不覆盖";

// Average pooling is detected by whether the node type has a count_include_pad member; when it
// does, every constructor form gains trailing count_include_pad and divisor_override arguments.
template <typename XNode, typename = void>
struct IsAverage : std::false_type {};
template <typename XNode>
struct IsAverage<XNode, std::void_t<decltype(&XNode::count_include_pad)>> : std::true_type {};

// These are compile-time facts about a pooling handle X, read from its node type's attribute list.
template <typename X>
struct PoolTraits {
  using XNode = typename X::ContainerType;
  static constexpr bool kAverage = IsAverage<XNode>::value;
  // The window integers: all but divisor_override.
  static std::vector<std::string> windowNames() {
    // Names are collected in attribute declaration order, which is the order the node constructor
    // takes them positionally; the full form and the group tables below both index by this order.
    std::vector<std::string> names;
    zemi::detail::forEachAttr<XNode>([&](const auto& attr) {
      using T = typename std::decay_t<decltype(attr)>::Type;
      if constexpr (std::is_same_v<T, int64_t>) {
        if (attr.name != "divisor_override") names.emplace_back(attr.name);
      }
    });
    return names;
  }
  // This counts every attribute, less two for average pools. It equals windowNames().size() only
  // while the attribute list holds window integers plus, for average pools, count_include_pad and
  // divisor_override; otherwise names[I] in defFullPool reads past the vector.
  static constexpr std::size_t kWindowInts = std::tuple_size_v<std::remove_cv_t<
      decltype(XNode::kAttrs)>> - (kAverage ? 2 : 0);
};

// The texts of the short forms: the two-pad form's pad arguments and, per
// form, the texts of its arguments (pool size, stride, pads, dilation).
struct ShortForms {
  // These are the Python argument names of the two pad groups in the two-pad form.
  const char* pad_a;
  const char* pad_b;
  // For average pools only the first four entries are read, since they have no dilation group.
  std::array<const char*, 5> two;  // pool_size, stride, pad_a, pad_b, dilation
  // For average pools only the first three entries are read.
  std::array<const char*, 4> one;  // pool_size, stride, pad, dilation
};

template <typename X>
ParamDoc poolDoc(int indent) {
  // Every doc starts with the input entry; callers add the window entries and then finish with
  // endPoolDoc.
  ParamDoc doc(indent, 32);
  doc.param("input", "池化的输入");
  return doc;
}

template <typename X>
const char* endPoolDoc(ParamDoc& doc) {
  // Average pools document their two trailing flags last, matching where the constructors place
  // them.
  if (PoolTraits<X>::kAverage) {
    doc.param("count_include_pad", kCountIncludePadParam).param("divisor_override", kDivisorParam);
  }
  // The pointer belongs to doc, so it stays valid only while the caller's ParamDoc lives; both
  // callers use it before returning.
  return doc.c_str();
}

template <typename X, std::size_t... I>
void defFullPool(OpClass<X>& cls, int indent, std::index_sequence<I...>) {
  // names must outlive cls.def, because py::arg receives names[I].c_str() pointers.
  const std::vector<std::string> names = PoolTraits<X>::windowNames();
  ParamDoc doc = poolDoc<X>(indent);
  for (const std::string& name : names) doc.param(name, WindowAttrText(kPool, name));
  const char* text = endPoolDoc<X>(doc);
  if constexpr (PoolTraits<X>::kAverage) {
    // The average form takes one int64_t per window integer, named after its attribute, then
    // count_include_pad defaulting to false and divisor_override defaulting to 0.
    cls.def(py::init<Value, Int<I>..., bool, int64_t>(), py::arg("input"),
            py::arg(names[I].c_str())..., py::arg("count_include_pad") = false,
            py::arg("divisor_override") = 0, text);
  } else {
    // The max form takes the window integers only, with no defaults.
    cls.def(py::init<Value, Int<I>...>(), py::arg("input"), py::arg(names[I].c_str())..., text);
  }
}

// One short form: `arg_names` and `texts` per group; `group_of` maps each
// window integer (declaration order) to its group.
template <typename X, std::size_t... I, std::size_t... G>
void defShortPool(OpClass<X>& cls, std::index_sequence<I...>, std::index_sequence<G...>,
                  const std::array<std::size_t, sizeof...(I)>& group_of,
                  const std::array<const char*, sizeof...(G)>& arg_names,
                  const std::array<const char*, sizeof...(G)>& texts, int indent) {
  ParamDoc doc = poolDoc<X>(indent);
  for (std::size_t g = 0; g < sizeof...(G); ++g) doc.param(arg_names[g], texts[g]);
  const char* text = endPoolDoc<X>(doc);
  if constexpr (PoolTraits<X>::kAverage) {
    // group_of is copied into the lambda, so the table outlives the defShortPool call that built
    // it.
    cls.def(py::init([group_of](Value input, Int<G>... values, bool count_include_pad,
                                int64_t divisor_override) {
              // The Python values are packed by group index so each window integer can pick its
              // group's value.
              const int64_t v[] = {values...};
              // This expands once per window integer in declaration order; for example, group_of
              // {0,0,1,1,2,2,3,3} with values (3, 2, 1, 0) passes 3,3,2,2,1,1,0,0 to X.
              return X(input, v[group_of[I]]..., count_include_pad, divisor_override);
            }),
            py::arg("input"), py::arg(arg_names[G])..., py::arg("count_include_pad") = false,
            py::arg("divisor_override") = 0, text);
  } else {
    cls.def(py::init([group_of](Value input, Int<G>... values) {
              const int64_t v[] = {values...};
              return X(input, v[group_of[I]]...);
            }),
            py::arg("input"), py::arg(arg_names[G])..., text);
  }
}

// The two-pad and one-pad forms. Pads are spread in declaration order: the
// first half takes the first pad argument, the second half the second.
template <typename X, std::size_t... I>
void defShortPools(OpClass<X>& cls, const ShortForms& forms, int indent,
                   std::index_sequence<I...> ints) {
  // Only max pools get a dilation group. This relies on average pools having no attribute outside
  // pool_, stride_ and pad_, since the else branch would give such an attribute a group the
  // average forms never receive.
  constexpr bool kDilation = !PoolTraits<X>::kAverage;
  const std::vector<std::string> names = PoolTraits<X>::windowNames();
  std::size_t pads = 0;
  // Counting attributes whose names start with pad_ gives the half-way point for splitting the
  // pads.
  for (const std::string& name : names) pads += name.rfind("pad_", 0) == 0 ? 1 : 0;
  std::array<std::size_t, sizeof...(I)> two{}, one{};
  std::size_t pad_seen = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name.rfind("pool_", 0) == 0) {
      // Group 0 in both forms is the pool size argument, group 1 the stride.
      two[i] = one[i] = 0;
    } else if (name.rfind("stride_", 0) == 0) {
      two[i] = one[i] = 1;
    } else if (name.rfind("pad_", 0) == 0) {
      // pad_seen is read before it is incremented. With four pads, pads 0 and 1 give 0 and 2,
      // below 4, so they fall in group 2; pads 2 and 3 give 4 and 6, so they fall in group 3.
      two[i] = 2 + (2 * pad_seen++ >= pads ? 1 : 0);
      // The one-pad form feeds every pad from the same argument.
      one[i] = 2;
    } else {  // dilation
      // Any name that is not pool_, stride_ or pad_ is treated as dilation: group 4 in the two-pad
      // form, after the two pad groups, and group 3 in the one-pad form.
      two[i] = 4;
      one[i] = 3;
    }
  }
  // Group counts: pool size, stride, the pads and, for max pools only, dilation.
  constexpr std::size_t kTwo = kDilation ? 5 : 4;
  constexpr std::size_t kOne = kDilation ? 4 : 3;
  const std::array<const char*, 5> two_names = {"pool_size", "stride", forms.pad_a, forms.pad_b,
                                                "dilation"};
  const std::array<const char*, 4> one_names = {"pool_size", "stride", "pad", "dilation"};
  // Copies the leading entries of a name or text array; the count arrives as an integral_constant
  // so the result's size is fixed at compile time and matches the G pack of defShortPool.
  auto first = [](const auto& all, auto count) {
    std::array<const char*, decltype(count)::value> part{};
    for (std::size_t k = 0; k < part.size(); ++k) part[k] = all[k];
    return part;
  };
  using TwoCount = std::integral_constant<std::size_t, kTwo>;
  using OneCount = std::integral_constant<std::size_t, kOne>;
  // The two-pad form is registered first, then the one-pad form; both share the window-integer
  // pack `ints` and differ only in their group tables and argument lists.
  defShortPool(cls, ints, std::make_index_sequence<kTwo>(), two, first(two_names, TwoCount()),
               first(forms.two, TwoCount()), indent);
  defShortPool(cls, ints, std::make_index_sequence<kOne>(), one, first(one_names, OneCount()),
               first(forms.one, OneCount()), indent);
}

// The two average-only flags get fixed texts; every other attribute gets a window text built from
// kPool and its name.
std::string poolPropertyText(std::string_view name) {
  if (name == "count_include_pad") return "平均时是否包含pad数据，默认不包含";
  if (name == "divisor_override") return "覆盖池化的除数，默认为0表示不覆盖";
  return WindowPropertyText(kPool, name);
}

// A pooling class: the full form, the short forms when `forms` is given,
// one property per attribute, the common members and the alias (when given).
template <typename X>
void bindPool(py::module_& m, const char* name, int indent, const ShortForms* forms,
              const char* alias = nullptr) {
  // The number of window integers, which sizes the index pack of every constructor form.
  constexpr std::size_t kInts = PoolTraits<X>::kWindowInts;
  OpClass<X> cls = beginOp<X>(m, name);
  // The full form always comes first; 1d pools pass no forms and so get only this one.
  defFullPool(cls, indent, std::make_index_sequence<kInts>());
  if (forms != nullptr) defShortPools(cls, *forms, indent, std::make_index_sequence<kInts>());
  // One property per attribute, including count_include_pad and divisor_override for average
  // pools; the temporary text string lives until defAttr returns.
  zemi::detail::forEachAttr<typename X::ContainerType>(
      [&](const auto& attr) { defAttr(cls, attr.name, poolPropertyText(attr.name).c_str()); });
  endOp(cls);
  // The alias is set after endOp, on the finished class.
  if (alias != nullptr) setAlias(m, cls, alias);
}

constexpr const char* kSquare = "池化窗口尺寸，高度和宽度相同";
constexpr const char* kSquareStride = "池化滑动长度，高度和宽度相同";
constexpr const char* kSquareDilation = "池化膨胀系数，宽度和高度相同";
constexpr const char* kCube = "池化窗口尺寸，深度、高度和宽度相同";
constexpr const char* kCubeStride = "池化滑动长度，深度、高度和宽度相同";
constexpr const char* kCubeDilation = "池化膨胀系数，深度、宽度和高度相同";

// Shared by AvgPool2d and MaxPool2d; for AvgPool2d the dilation texts are never read, since
// average forms copy only the leading entries.
const ShortForms kForms2d = {
    "pad_top_bottom",
    "pad_left_right",
    {kSquare, kSquareStride, "池化上下方Pad", "池化左右方Pad", kSquareDilation},
    {kSquare, kSquareStride, "池化上下左右方Pad", kSquareDilation}};
const ShortForms kMaxForms3d = {
    "pad_front_top_bottom",
    "pad_back_left_right",
    {kSquare, kSquareStride, "池化前上下方Pad", "池化后左右方Pad", kSquareDilation},
    {kCube, kCubeStride, "池化前后上下左右方Pad", kCubeDilation}};
// The dilation slots are null, but average forms copy only the leading entries, so these slots are
// never read.
const ShortForms kAvgForms3d = {
    "pad_front_top_bottom",
    "pad_back_left_right",
    {kCube, kCubeStride, "池化前上下方Pad", "池化后左右方Pad", nullptr},
    {kCube, kCubeStride, "池化前后上下左右方Pad", nullptr}};

// ---- normalisations --------------------------------------------------------------

constexpr const char* kEps5 = "防止除以0的小浮点数，默认为1e-5";

// eps defaults to 1e-5, and gamma and beta default to None, so both affine parameters may be left
// out.
template <typename X>
void bindInstanceNorm(py::module_& m, const char* name) {
  OpClass<X> cls = beginOp<X>(m, name);
  cls.def(py::init<Value, float, Optional<Params>, Optional<Params>>(), py::arg("input"),
          py::arg("eps") = 1e-5, py::arg("gamma") = py::none(), py::arg("beta") = py::none(),
          ParamDoc(5, 20)
              .param("input", "输入")
              .param("eps", kEps5)
              .param("gamma", "输入")
              .param("beta", "输入")
              .c_str());
  defAttr(cls, "eps", kEps5);
  defAttr(cls, "gamma", "仿射计算中的weight");
  defAttr(cls, "beta", "仿射计算中的bias");
  endOp(cls);
}

// prefix is joined into the property texts; the alias is set only when one is given.
template <typename X>
void bindBatchNorm(py::module_& m, const char* name, const char* prefix,
                   const char* alias = nullptr) {
  OpClass<X> cls = beginOp<X>(m, name);
  cls.def(py::init<Value, Params, Params>(), py::arg("input"), py::arg("variance"),
          py::arg("mean"),
          ParamDoc(5, 20)
              .param("input", "输入")
              .param("variance", "乘数因子")
              .param("mean", "加数因子")
              .c_str());
  // The joined strings are temporaries that last until defAttr returns.
  defAttr(cls, "variance", (std::string(prefix) + "的乘数因子").c_str());
  defAttr(cls, "mean", (std::string(prefix) + "加数因子").c_str());
  endOp(cls);
  if (alias != nullptr) setAlias(m, cls, alias);
}

}  // namespace

// The indent argument reaches every ParamDoc of the class; 1d pools have no short forms.
void bind_AvgPool1d(py::module_& m) { bindPool<AvgPool1d>(m, "AvgPool1d", 5, nullptr); }
void bind_AvgPool2d(py::module_& m) { bindPool<AvgPool2d>(m, "AvgPool2d", 4, &kForms2d, "Avgpool"); }
void bind_AvgPool3d(py::module_& m) { bindPool<AvgPool3d>(m, "AvgPool3d", 5, &kAvgForms3d); }
void bind_MaxPool1d(py::module_& m) { bindPool<MaxPool1d>(m, "MaxPool1d", 5, nullptr); }
void bind_MaxPool2d(py::module_& m) { bindPool<MaxPool2d>(m, "MaxPool2d", 4, &kForms2d, "Maxpool"); }
void bind_MaxPool3d(py::module_& m) { bindPool<MaxPool3d>(m, "MaxPool3d", 5, &kMaxForms3d); }

// Of the three batch norms only BatchNorm2d gets an alias.
void bind_BatchNorm1d(py::module_& m) { bindBatchNorm<BatchNorm1d>(m, "BatchNorm1d", "Batchnorm"); }
void bind_BatchNorm2d(py::module_& m) {
  bindBatchNorm<BatchNorm2d>(m, "BatchNorm2d", "Batchnorm", "Batchnorm");
}
void bind_BatchNorm3d(py::module_& m) {
  bindBatchNorm<BatchNorm3d>(m, "BatchNorm3d", "BatchNorm3d");
}

void bind_InstanceNorm1d(py::module_& m) { bindInstanceNorm<InstanceNorm1d>(m, "InstanceNorm1d"); }
void bind_InstanceNorm2d(py::module_& m) { bindInstanceNorm<InstanceNorm2d>(m, "InstanceNorm2d"); }
void bind_InstanceNorm3d(py::module_& m) { bindInstanceNorm<InstanceNorm3d>(m, "InstanceNorm3d"); }

void bind_LayerNorm(py::module_& m) {
  OpClass<LayerNorm> cls = beginOp<LayerNorm>(m, "LayerNorm");
  // The Int32List argument is unwrapped to its items before reaching the LayerNorm constructor.
  cls.def(py::init([](Value input, Int32List axis, float eps, Optional<Params> gamma,
                      Optional<Params> beta) {
            return LayerNorm(input, axis.items, eps, gamma, beta);
          }),
          py::arg("input"), py::arg("axis"), py::arg("eps") = 1e-5, py::arg("gamma") = py::none(),
          py::arg("beta") = py::none(),
          ParamDoc(4, 20)
              .param("input", "输入")
              .param("axis", "待归一化的维度")
              .param("eps", kEps5)
              .param("gamma", "输入")
              .param("beta", "输入")
              .c_str());
  defAttr(cls, "axis", "待归一化的维度");
  defAttr(cls, "eps", kEps5);
  defAttr(cls, "gamma", "仿射计算中的weight");
  defAttr(cls, "beta", "仿射计算中的bias");
  endOp(cls);
  // The alias is set after endOp, on the finished class.
  setAlias(m, cls, "Layernorm");
}

void bind_Normalize(py::module_& m) {
  constexpr const char* kAxis = "待归一化的维度（支持负数索引）";
  constexpr const char* kP = "范数公式中的指数值，默认为2";
  constexpr const char* kEps = "防止除以0的小浮点数，默认为1e-12";
  OpClass<Normalize> cls = beginOp<Normalize>(m, "Normalize");
  // The same unwrapping of axis; p defaults to 2 and eps to 1e-12.
  cls.def(py::init([](Value input, Int32List axis, float p, float eps) {
            return Normalize(input, axis.items, p, eps);
          }),
          py::arg("input"), py::arg("axis"), py::arg("p") = 2, py::arg("eps") = 1e-12,
          ParamDoc(5, 20).param("input", "输入").param("axis", kAxis).param("p", kP).param("eps", kEps)
              .c_str());
  defAttr(cls, "axis", kAxis);
  defAttr(cls, "p", kP);
  defAttr(cls, "eps", kEps);
  endOp(cls);
}

void bind_Softmax(py::module_& m) {
  OpClass<Softmax> cls = beginOp<Softmax>(m, "Softmax");
  // There are two constructors: input alone, through the one-argument Softmax constructor, or
  // input with an explicit axis, which has no default in this overload.
  cls.def(py::init([](Value input) { return Softmax(input); }), py::arg("input"),
          ParamDoc(5, 20).param("input", "输入").c_str());
  cls.def(py::init<Value, int64_t>(), py::arg("input"), py::arg("axis"),
          ParamDoc(5, 20)
              .param("input", "输入")
              .param("axis", "指定Softmax的维度，默认为-1，表示最后一维")
              .c_str());
  defAttr(cls, "axis", "Softmax的维度，默认为-1，表示最后一维");
  endOp(cls);
}

void bind_LogSoftmax(py::module_& m) {
  constexpr const char* kAxis = "指定LogSoftmax的维度，默认为-1，表示最后一维";
  OpClass<LogSoftmax> cls = beginOp<LogSoftmax>(m, "LogSoftmax");
  // LogSoftmax has a single constructor, where axis defaults to -1 in the Python signature.
  cls.def(py::init<Value, int64_t>(), py::arg("input"), py::arg("axis") = -1,
          ParamDoc(5, 20).param("input", "输入").param("axis", kAxis).c_str());
  defAttr(cls, "axis", kAxis);
  endOp(cls);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
