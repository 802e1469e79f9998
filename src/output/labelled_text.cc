/*
 * Builds a text block by appending to one string; each call returns the object, so calls can be
 * chained in the order the lines should appear.
 */
#include "output/labelled_text.h"

#include "output/style.h"

namespace quillet {

LabelledText& LabelledText::heading(std::string_view title) {
  out_ += styled(title, style::kHeading);
  out_ += "\n\n";
  return *this;
}

LabelledText& LabelledText::line(std::string_view label, std::string_view value, std::string_view indent) {
  out_ += indent;
  out_ += styled(label, style::kLabel);
  out_ += ' ';
  out_ += value;
  out_ += '\n';
  return *this;
}

LabelledText& LabelledText::text(std::string_view text) {
  out_ += text;
  out_ += '\n';
  return *this;
}

LabelledText& LabelledText::blank() {
  out_ += '\n';
  return *this;
}

// Unlike heading(), this puts no blank line after the title, so the steps follow directly.
LabelledText& LabelledText::next() {
  out_ += '\n';
  out_ += styled("Next", style::kHeading);
  out_ += '\n';
  return *this;
}

LabelledText& LabelledText::step(std::string_view text) {
  out_ += "  ";
  out_ += text;
  out_ += '\n';
  return *this;
}

}  // namespace quillet
