/*
 * Turns command specifications into the text users see: usage lines, help pages and argument
 * errors, plain or with ANSI colour. The render functions that take a chain describe its last
 * command and use the whole chain for the path in the usage line. Rows of commands, arguments and
 * options are first gathered as entries and then laid out together by render_section, because the
 * help column depends on the widest name. Widths are counted on unpainted text, so a page has the
 * same layout with and without colour. Everything is returned as a string; the caller chooses the
 * stream.
 */
#include "cli/help.h"

#include <algorithm>

#include "text/unicode.h"

namespace quillet::cli {
namespace {

// Lines longer than this switch a section to the form with the help text on its own line.
constexpr size_t kMaxLineWidth = 100;

// Text with colour codes in it, and the width it takes on screen.
struct Cell {
  std::string text;
  size_t width = 0;

  // Measures the text before painting, so escape codes add bytes to `text` but nothing to `width`:
  // "--json" adds 6 either way.
  void add(std::string_view plain, const Painter& paint, std::optional<Style> style = {}) {
    text += style ? paint(*style, plain) : std::string(plain);
    width += count_code_points(plain);
  }
};

struct Entry {
  Cell name;
  // Must hold no escape codes, since render_section counts its characters against the line limit.
  std::string help;  // plain
};

std::string heading(const Painter& paint, std::string_view title) {
  return paint(Style::Heading, title);
}

// Uses the names in the specs, so a command reached through an alias is shown under its main name.
std::string command_path(const CommandChain& chain) {
  std::string path;
  for (const CommandSpec* command : chain) {
    if (!path.empty()) path += ' ';
    path += command->name;
  }
  return path;
}

// The separator is left out while the result is still empty, so an empty list gives an empty
// string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// An option with no help, default, aliases or values gives an empty string, which render_section
// prints as a bare name. With only an alias the bracket stands alone, as in "[aliases:
// --upstream-base-url]".
std::string option_help(const OptionSpec& option) {
  std::vector<std::string> parts;
  if (!option.help.empty()) parts.push_back(option.help);
  if (option.default_text) parts.push_back("[default: " + *option.default_text + "]");
  if (!option.aliases.empty()) {
    std::vector<std::string> names;
    for (const std::string& alias : option.aliases) names.push_back("--" + alias);
    parts.push_back("[aliases: " + join(names, ", ") + "]");
  }
  if (!option.possible_values.empty()) {
    parts.push_back("[possible values: " + join(option.possible_values, ", ") + "]");
  }
  return join(parts, " ");
}

// Writes one section; the names are padded to a common column, or, when some line would be
// too long that way, every help text goes on its own line below its name.
std::string render_section(std::string_view title, const std::vector<Entry>& entries,
                           const Painter& paint) {
  // Entries without help count too, so a long bare name still pushes the column to the right.
  size_t longest = 0;
  for (const Entry& entry : entries) longest = std::max(longest, entry.name.width);
  bool next_line = false;
  for (const Entry& entry : entries) {
    // Indent, widest name, gap and help text make up the line. With a widest name of 43 and a help
    // text of 30 that is 2 + 43 + 2 + 30 = 77, which fits; exactly 100 still fits. One entry that
    // is too long switches the whole section.
    if (!entry.help.empty() && 2 + longest + 2 + count_code_points(entry.help) > kMaxLineWidth) {
      next_line = true;
    }
  }
  std::string out = heading(paint, std::string(title) + ":") + "\n";
  for (const Entry& entry : entries) {
    out += "  " + entry.name.text;
    if (!entry.help.empty()) {
      if (next_line) {
        out += "\n          " + entry.help;
      } else {
        // Cannot wrap below zero, because `longest` is the maximum over these same entries. A
        // width of 10 under a longest of 43 gets 35 spaces.
        out += std::string(longest - entry.name.width + 2, ' ') + entry.help;
      }
    }
    out += "\n";
  }
  return out;
}

Cell flag_cell(std::string_view short_name, std::string_view long_name, const Painter& paint) {
  Cell cell;
  cell.add(short_name, paint, Style::Literal);
  cell.add(", ", paint);
  cell.add(long_name, paint, Style::Literal);
  return cell;
}

std::vector<Entry> option_entries(const CommandSpec& command, const Painter& paint) {
  std::vector<Entry> entries;
  for (const OptionSpec& option : command.options) {
    Entry entry;
    // Four spaces stand where "-h, " stands in the flag rows, so the long names line up.
    entry.name.add("    ", paint);
    entry.name.add("--" + option.long_name, paint, Style::Literal);
    if (!option.value_name.empty()) {
      entry.name.add(" ", paint);
      entry.name.add("<" + option.value_name + ">", paint, Style::Placeholder);
    }
    entry.help = option_help(option);
    entries.push_back(std::move(entry));
  }
  // These two are not part of `command.options`, so they are added here for every command and the
  // Options section is never empty.
  entries.push_back({flag_cell("-h", "--help", paint), "Print help"});
  entries.push_back({flag_cell("-V", "--version", paint), "Print version"});
  return entries;
}

constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

}  // namespace

std::string Painter::operator()(Style style, std::string_view text) const {
  // Without colour the text passes through unchanged, so callers need no separate plain path.
  if (!coloured_) return std::string(text);
  std::string_view code;
  // There is no default case: a style added to the enum needs its own code here, or its text gets
  // only the reset.
  switch (style) {
    case Style::Heading: code = "\x1b[1;96m"; break;
    case Style::Error: code = "\x1b[1;91m"; break;
    case Style::Literal: code = "\x1b[93m"; break;
    case Style::Placeholder: code = "\x1b[92m"; break;
    case Style::Valid: code = "\x1b[92m"; break;
    case Style::Invalid: code = "\x1b[91m"; break;
  }
  // The reset ends all colour, so fragments are painted side by side and not nested.
  return std::string(code) + std::string(text) + "\x1b[0m";
}

std::string option_display(const OptionSpec& option, const Painter& paint) {
  std::string out = paint(Style::Literal, "--" + option.long_name);
  if (!option.value_name.empty()) out += " " + paint(Style::Placeholder, "<" + option.value_name + ">");
  return out;
}

std::string render_usage(const CommandChain& chain, const Painter& paint) {
  // The chain must not be empty.
  const CommandSpec& command = *chain.back();
  std::string out = heading(paint, "Usage:") + " " + paint(Style::Literal, command_path(chain));
  // Appended piece by piece: `" " + temporary` trips a false -Wrestrict in g++ 12 at -O3.
  auto add = [&out](const std::string& piece) { out.append(" ").append(piece); };
  // A command with subcommands ends its usage line here; its own options and positionals are not
  // listed.
  if (!command.subcommands.empty()) {
    add(paint(Style::Placeholder, "<COMMAND>"));
    return out;
  }
  // Optional options share one "[OPTIONS]", while required ones are spelled out after it. The
  // built-in help and version flags do not count towards it.
  bool optional_options = std::any_of(command.options.begin(), command.options.end(),
                                      [](const OptionSpec& option) { return !option.required; });
  if (optional_options) add(paint(Style::Placeholder, "[OPTIONS]"));
  for (const OptionSpec& option : command.options) {
    if (option.required) add(option_display(option, paint));
  }
  for (const PositionalSpec& positional : command.positionals) {
    std::string name = positional.required ? "<" + positional.value_name + ">"
                                           : "[" + positional.value_name + "]";
    add(paint(Style::Placeholder, name));
  }
  return out;
}

std::string render_help(const CommandChain& chain, const Painter& paint) {
  const CommandSpec& command = *chain.back();
  std::string out = command.about + "\n\n" + render_usage(chain, paint) + "\n";
  if (!command.subcommands.empty()) {
    std::vector<Entry> entries;
    for (const CommandSpec& sub : command.subcommands) {
      Entry entry;
      entry.name.add(sub.name, paint, Style::Literal);
      entry.help = sub.about;
      entries.push_back(std::move(entry));
    }
    // The `help` command has no spec among the subcommands, so its row is added by hand, after the
    // others.
    Entry help;
    help.name.add("help", paint, Style::Literal);
    help.help = kHelpCommandAbout;
    entries.push_back(std::move(help));
    out += "\n" + render_section("Commands", entries, paint);
  }
  if (!command.positionals.empty()) {
    std::vector<Entry> entries;
    for (const PositionalSpec& positional : command.positionals) {
      Entry entry;
      entry.name.add("<" + positional.value_name + ">", paint, Style::Placeholder);
      // No help text is set, so the section prints just the names.
      entries.push_back(std::move(entry));
    }
    out += "\n" + render_section("Arguments", entries, paint);
  }
  out += "\n" + render_section("Options", option_entries(command, paint), paint);
  return out;
}

std::string render_help_command_usage(const CommandChain& chain, const Painter& paint) {
  return heading(paint, "Usage:") + " " + paint(Style::Literal, command_path(chain) + " help") +
         " " + paint(Style::Placeholder, "[COMMAND]...");
}

std::string render_help_command_help(const CommandChain& chain, const Painter& paint) {
  Entry entry;
  entry.name.add("[COMMAND]...", paint, Style::Placeholder);
  entry.help = "Print help for the subcommand(s)";
  return std::string(kHelpCommandAbout) + "\n\n" + render_help_command_usage(chain, paint) +
         "\n\n" + render_section("Arguments", {entry}, paint);
}

std::string render_error(std::string_view message, std::string_view tip, std::string_view usage,
                         const Painter& paint) {
  // `message` may span several lines, such as a list of missing arguments. `usage` comes without a
  // line feed, so the blank lines around it are added here.
  std::string out = paint(Style::Error, "error:") + " " + std::string(message) + "\n";
  if (!tip.empty()) out += "\n  tip: " + std::string(tip) + "\n";
  out += "\n" + std::string(usage) + "\n\nFor more information, try '" +
         paint(Style::Literal, "--help") + "'.\n";
  return out;
}

}  // namespace quillet::cli
