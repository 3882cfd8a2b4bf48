// Constructor docstrings of the convolution, pooling and normalisation
// operators: a newline, then lines of `indent` tabs, the text and a newline,
// then `indent` tabs. The first line is the header; a parameter line is
// ":param", a tab, the name, a colon, tabs up to the description column (tab
// stops every four columns, counted after the indentation), the description.
//
//   ParamDoc(5, 32).param("input", "输入").param("weights", "卷积的权重")
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {
namespace zemi {
namespace python {

class ParamDoc {
 public:
  ParamDoc(int indent, std::size_t column, std::string_view header = "构造函数")
      : indent_(static_cast<std::size_t>(indent), '\t'), column_(column) {
    text_ = "\n" + indent_ + std::string(header) + "\n";
  }

  ParamDoc& param(std::string_view name, std::string_view description) {
    std::size_t at = 8 + name.size() + 1;  // ":param", a tab, the name and the colon
    std::string tabs = "\t";
    at = (at / 4 + 1) * 4;
    while (at < column_) {
      tabs += '\t';
      at += 4;
    }
    text_ += indent_ + ":param\t" + std::string(name) + ":" + tabs + std::string(description) + "\n";
    return *this;
  }

  // The finished text; it lives as long as the process.
  const char* c_str() const {
    static std::deque<std::string> texts;  // a deque never moves its elements
    texts.push_back(text_ + indent_);
    return texts.back().c_str();
  }

 private:
  std::string indent_;
  std::size_t column_;
  std::string text_;
};

// Texts of the window attributes (spatial.h names) for an operator called
// `op` ("卷积", "反卷积", "池化"): "stride_width" gives "卷积滑动宽度",
// "pad_top" "卷积上方Pad", "dilation_height" "卷积膨胀高度", "output_pad_depth"
// "反卷积深度上输出Pad", "pool_width" "池化窗口宽度"; other names give "".
inline std::string WindowAttrText(std::string_view op, std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"depth", "深度"}, {"width", "宽度"}, {"height", "高度"}, {"front", "前方"},
      {"back", "后方"},  {"top", "上方"},   {"bottom", "下方"}, {"left", "左方"},
      {"right", "右方"}};
  auto chinese = [&](std::string_view word) -> std::string {
    for (const auto& [english, text] : kWords) {
      if (english == word) return std::string(text);
    }
    return std::string(word);
  };
  const std::string o(op);
  for (const std::string_view prefix : {"output_pad_", "stride_", "dilation_", "pool_", "pad_"}) {
    if (name.substr(0, prefix.size()) != prefix) continue;
    const std::string axis = chinese(name.substr(prefix.size()));
    if (prefix == "output_pad_") return o + axis + "上输出Pad";
    if (prefix == "stride_") return o + "滑动" + axis;
    if (prefix == "dilation_") return o + "膨胀" + axis;
    if (prefix == "pool_") return o + "窗口" + axis;
    return o + axis + "Pad";
  }
  return {};
}

// The property text of a window attribute: its text and the default the
// default node holds ("，默认为1" for strides and dilations, "，默认为0" for
// pads); pooling windows have none.
inline std::string WindowPropertyText(std::string_view op, std::string_view name) {
  const std::string text = WindowAttrText(op, name);
  if (name.substr(0, 5) == "pool_") return text;
  const bool one = name.substr(0, 7) == "stride_" || name.substr(0, 9) == "dilation_";
  return text + (one ? "，默认为1" : "，默认为0");
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
