#pragma once

// The shape of the program's text blocks: a styled heading, "Label: value" lines, blank lines
// and an indented "Next" section. Every line ends in a line feed.

#include <string>
#include <string_view>

namespace quillet {

class LabelledText {
 public:
  // The block's title and the blank line under it.
  LabelledText& heading(std::string_view title);
  // The label styled, a space, then `value` as given (already made safe to show).
  LabelledText& line(std::string_view label, std::string_view value, std::string_view indent = {});
  // Text of its own, already styled, as one line.
  LabelledText& text(std::string_view text);
  LabelledText& blank();
  // A blank line, then "Next" as a heading; follow it with step() lines.
  LabelledText& next();
  // An indented line of the "Next" section.
  LabelledText& step(std::string_view text);

  std::string finish() && { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace quillet
