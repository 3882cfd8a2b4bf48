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
  operator const char*() const { return c_str(); }  // NOLINT

 private:
  std::string indent_;
  std::size_t column_;
  std::string text_;
};

}  // namespace python
}  // namespace zemi
}  // namespace orvane
