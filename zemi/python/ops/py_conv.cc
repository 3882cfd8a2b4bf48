// Convolution operators and PaddingMode. Every class is bound from its
// attribute list: the full form takes the integers in declaration order, the
// short form (two and three dimensions) one value per group, and the texts
// follow from the attribute names.
#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "op_binders.h"
#include "op_binding.h"
#include "orvane-zemi/ops/conv.h"
#include "param_doc.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// Maps every index to int64_t, so expanding Int<I>... over six indices yields six int64_t
// parameters.
template <std::size_t>
using Int = int64_t;

template <typename Tuple>
struct IntCount;
// Counts the elements whose Type is int64_t with a fold. For attribute types (int64_t, int64_t,
// float) the count is 2.
template <typename... A>
struct IntCount<std::tuple<A...>>
    : std::integral_constant<std::size_t, (std::size_t{std::is_same_v<typename A::Type, int64_t>} +
                                           ... + 0)> {};

// Convolutions have a padding mode (and a cut scale); transposed ones output pads.
template <typename X>
struct ConvTraits {
  using XNode = typename X::ContainerType;
  static constexpr std::size_t kInts = IntCount<std::remove_cv_t<decltype(XNode::kAttrs)>>::value;
  // True exactly when every attribute is an integer. A padding mode or cut scale among kAttrs
  // makes the tuple larger than kInts.
  static constexpr bool kTransposed =
      std::tuple_size_v<std::remove_cv_t<decltype(XNode::kAttrs)>> == kInts;

  static std::vector<std::string> intNames() {
    std::vector<std::string> names;
    zemi::detail::forEachAttr<XNode>([&](const auto& attr) {
      using T = typename std::decay_t<decltype(attr)>::Type;
      if constexpr (std::is_same_v<T, int64_t>) names.emplace_back(attr.name);
    });
    return names;
  }
};

// ---- texts -----------------------------------------------------------------

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The constructor text of an integer attribute ("卷积滑动宽度", "卷积分组").
std::string intText(std::string_view op, std::string_view name) {
  // groups needs its own text because WindowAttrText returns "" for names without a window prefix.
  return name == "groups" ? std::string(op) + "分组" : WindowAttrText(op, name);
}

std::string propertyText(std::string_view op, std::string_view name) {
  // Covers the non-integer attributes, which intText never sees; everything else falls through to
  // WindowPropertyText.
  if (name == "padding_mode") return "卷积的pad模式，默认为ZEROS";
  if (name == "cut_scale") return "硬件截位时的系数";
  if (name == "groups") return std::string(op) + "分组数量，默认为1";
  return WindowPropertyText(op, name);
}

template <typename X>
struct ConvTexts {
  static constexpr bool kTransposed = ConvTraits<X>::kTransposed;
  // kOp, the indent and column 32 feed every ParamDoc of class X. Transposed docs are indented
  // four tabs, others five.
  static constexpr std::string_view kOp = kTransposed ? "反卷积" : "卷积";
  static constexpr int kIndent = kTransposed ? 4 : 5;
  static constexpr std::size_t kColumn = 32;

  // The three fixed leading parameters, which both constructor forms share.
  static ParamDoc begin() {
    ParamDoc doc(kIndent, kColumn);
    doc.param("input", "输入")
        .param("weights", std::string(kOp) + "的权重")
        .param("bias", std::string(kOp) + "的偏置");
    return doc;
  }
  // Puts groups last and, for non-transposed classes only, padding_mode after it, following the
  // constructors' trailing parameters.
  static ParamDoc& end(ParamDoc& doc) {
    doc.param("groups", std::string(kOp) + "分组，默认为1");
    if (!kTransposed) doc.param("padding_mode", "卷积pad模式，默认为ZEROS");
    return doc;
  }

  static const char* full(const std::vector<std::string>& names) {
    ParamDoc doc = begin();
    for (const std::string& name : names) {
      // groups is skipped here because end() writes it, so the docstring lists it last whatever
      // its declaration position.
      if (name != "groups") doc.param(name, intText(kOp, name));
    }
    // The returned pointer outlives the local ParamDoc, because c_str keeps the text in a static
    // deque.
    return end(doc).c_str();
  }

  // `dims` spatial axes: the short form's values are the same on all of them.
  static const char* short_form(std::size_t dims) {
    // A count of 3 spatial axes selects the depth/width/height wording; any other count selects
    // width/height.
    const std::string same = dims == 3 ? "深度、宽度和高度相同" : "宽度和高度相同";
    const std::string o(kOp);
    ParamDoc doc = begin();
    doc.param("stride", o + "滑动步长，" + same)
        .param("pad", o + "的Pad，" + (dims == 3 ? "前后上下左右相同" : "上下左右相同"))
        .param("dilation", o + "膨胀系数，" + same);
    // Only transposed classes have output pads, so only they get this line.
    if (kTransposed) doc.param("output_pad", o + "输出PAD，" + same);
    return end(doc).c_str();
  }
};

// ---- constructors ------------------------------------------------------------

template <bool kGroups>
auto intArg(const std::string& name) {
  // The last integer gets a default of 1 here; every other integer argument stays required.
  if constexpr (kGroups) {
    return py::arg(name.c_str()) = 1;
  } else {
    return py::arg(name.c_str());
  }
}

template <typename X, std::size_t... I>
void defFullForm(OpClass<X>& cls, std::index_sequence<I...>) {
  using Traits = ConvTraits<X>;
  const std::vector<std::string> names = Traits::intNames();
  // Whichever integer name comes last in declaration order receives intArg's default of 1.
  constexpr std::size_t kLast = sizeof...(I) - 1;
  const char* doc = ConvTexts<X>::full(names);
  if constexpr (Traits::kTransposed) {
    // The transposed full form ends with the integers. The non-transposed one adds padding_mode,
    // defaulting to ZEROS.
    cls.def(py::init<Value, Value, Optional<Value>, Int<I>...>(), py::arg("input"),
            py::arg("weights"), py::arg("bias"), intArg<I == kLast>(names[I])..., doc);
  } else {
    cls.def(py::init<Value, Value, Optional<Value>, Int<I>..., PaddingMode>(), py::arg("input"),
            py::arg("weights"), py::arg("bias"), intArg<I == kLast>(names[I])...,
            py::arg("padding_mode") = PaddingMode::ZEROS, doc);
  }
}

// Short form: one value per group (stride, pad, dilation, output pad), each
// repeated over its group's attributes, then groups.
template <typename X, std::size_t... I, std::size_t... G>
void defShortForm(OpClass<X>& cls, std::index_sequence<I...>, std::index_sequence<G...>) {
  using Traits = ConvTraits<X>;
  const std::vector<std::string> names = Traits::intNames();
  // Maps each integer attribute to its short-form slot. For example, names (stride_width,
  // stride_height, pad_top, groups) with four slots give {0, 0, 1, 3}.
  std::array<std::size_t, sizeof...(I)> group_of{};
  std::size_t dims = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    // Counts stride_ names to find the number of spatial axes, e.g. 2 for stride_width and
    // stride_height; this count selects the docstring wording.
    if (startsWith(name, "stride_")) ++dims;
    // Any name without a known prefix goes to the last slot, which is groups: 3 with four slots, 4
    // with five.
    group_of[i] = startsWith(name, "stride_")       ? 0
                  : startsWith(name, "pad_")        ? 1
                  : startsWith(name, "dilation_")   ? 2
                  : startsWith(name, "output_pad_") ? 3
                                                    : sizeof...(G) - 1;  // groups
  }
  const char* doc = ConvTexts<X>::short_form(dims);
  if constexpr (Traits::kTransposed) {
    // group_of is captured by value, so the constructor lambda keeps its own copy after this
    // function returns.
    cls.def(py::init([group_of](Value input, Value weights, Optional<Value> bias,
                                Int<G>... values) {
              // With group_of {0, 0, 1, 3} and stride=2, pad=1, dilation=1, groups=1, v is {2, 1,
              // 1, 1} and X receives 2, 2, 1, 1.
              const int64_t v[] = {values...};
              return X(input, weights, bias, v[group_of[I]]...);
            }),
            py::arg("input"), py::arg("weights"), py::arg("bias"), py::arg("stride"),
            py::arg("pad"), py::arg("dilation"), py::arg("output_pad"), py::arg("groups") = 1,
            doc);
  } else {
    // The non-transposed short form has no output_pad slot, and padding_mode follows groups with
    // default ZEROS.
    cls.def(py::init([group_of](Value input, Value weights, Optional<Value> bias,
                                Int<G>... values, PaddingMode padding_mode) {
              const int64_t v[] = {values...};
              return X(input, weights, bias, v[group_of[I]]..., padding_mode);
            }),
            py::arg("input"), py::arg("weights"), py::arg("bias"), py::arg("stride"),
            py::arg("pad"), py::arg("dilation"), py::arg("groups") = 1,
            py::arg("padding_mode") = PaddingMode::ZEROS, doc);
  }
}

// The class: the full form, the short form where `with_short_form`, one
// property per attribute, the common members and the alias (when given).
template <typename X>
void bindConv(py::module_& m, const char* name, bool with_short_form, const char* alias = nullptr) {
  using Traits = ConvTraits<X>;
  OpClass<X> cls = beginOp<X>(m, name);
  // Every class gets the full form; the short form is added only when with_short_form is set.
  defFullForm(cls, std::make_index_sequence<Traits::kInts>());
  if (with_short_form) {
    // stride, pad, dilation, [output pad,] groups
    constexpr std::size_t kGroups = Traits::kTransposed ? 5 : 4;
    defShortForm(cls, std::make_index_sequence<Traits::kInts>(),
                 std::make_index_sequence<kGroups>());
  }
  // Every attribute, integer or not, gets a writable property, with text from propertyText.
  zemi::detail::forEachAttr<typename X::ContainerType>([&](const auto& attr) {
    defAttr(cls, attr.name, propertyText(ConvTexts<X>::kOp, attr.name).c_str());
  });
  endOp(cls);
  if (alias != nullptr) setAlias(m, cls, alias);
}

}  // namespace

void bind_ConvTranspose1d(py::module_& m) {
  // The 1-D transposed convolution has no short form, but gets the alias "Conv1dTranspose".
  bindConv<ConvTranspose1d>(m, "ConvTranspose1d", false, "Conv1dTranspose");
}
void bind_ConvTranspose2d(py::module_& m) {
  bindConv<ConvTranspose2d>(m, "ConvTranspose2d", true, "Conv2dTranspose");
}
void bind_ConvTranspose3d(py::module_& m) {
  bindConv<ConvTranspose3d>(m, "ConvTranspose3d", true, "Conv3dTranspose");
}

void bind_Conv1d(py::module_& m) {
  // Registered before Conv1d's class because that class's full form takes a PaddingMode default.
  py::enum_<PaddingMode>(m, "PaddingMode", "填充模式")
      .value("ZEROS", PaddingMode::ZEROS, "填充0")
      .value("REFLECT", PaddingMode::REFLECT, "反射")
      .value("REPLICATE", PaddingMode::REPLICATE, "重复")
      .value("CIRCULAR", PaddingMode::CIRCULAR, "环形")
      .export_values();
  // Full form only, with no alias.
  bindConv<Conv1d>(m, "Conv1d", false);
}
// Conv2d and Conv3d get both forms and no alias.
void bind_Conv2d(py::module_& m) { bindConv<Conv2d>(m, "Conv2d", true); }
void bind_Conv3d(py::module_& m) { bindConv<Conv3d>(m, "Conv3d", true); }

}  // namespace python
}  // namespace zemi
}  // namespace orvane
