/*
 * Turns a list of argument strings into a filled Cli record, or into a ParseExit with a status, a
 * stream and the text to print. A loop reads the arguments in order and hands each to a handler
 * picked by its shape and by the command reached so far. Subcommand words lengthen the command
 * chain, whose last entry decides which options are known. A command's `make` creates the record
 * that its options and positionals write into, so it must run before them. A ParseExit from a
 * handler ends the loop; missing arguments are checked after the last one.
 */
#include "cli/engine.h"

#include <set>

#include "cli/help.h"
#include "cli/suggest.h"
#include "text/unicode.h"

namespace quillet::cli {
namespace {

bool starts_with_digit_after_dash(std::string_view arg) {
  // Looks at one character after the dash, so "-5" and "-5x" both pass and the option's own
  // `assign` judges the rest. "-" alone is too short.
  return arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

// Whether the argument after an option that needs a value is that value. Anything that looks
// like an option is not, so `--rule --dialect` reports the missing rule instead of swallowing
// the next option; "-" and negative numbers are values.
bool can_be_value(std::string_view arg) {
  return arg.empty() || arg[0] != '-' || arg == "-" || starts_with_digit_after_dash(arg);
}

// A match by alias returns the same spec as a match by name, so the chain holds the real command.
// The pointer leads into the tree, which must stay unchanged during the parse.
const CommandSpec* find_subcommand(const CommandSpec& command, std::string_view word) {
  for (const CommandSpec& sub : command.subcommands) {
    if (sub.name == word) return &sub;
    for (const std::string& alias : sub.hidden_aliases) {
      if (alias == word) return &sub;
    }
  }
  return nullptr;
}

// The indented list that follows an error about an option with possible values.
std::string possible_values_line(const OptionSpec& option, const Painter& paint) {
  // An empty result lets callers append this line without checking whether the option has a fixed
  // list.
  if (option.possible_values.empty()) return {};
  std::string list;
  for (const std::string& value : option.possible_values) {
    if (!list.empty()) list += ", ";
    list += paint(Style::Valid, value);
  }
  return "\n  [possible values: " + list + "]";
}

std::vector<std::string> visible_subcommand_names(const CommandSpec& command) {
  std::vector<std::string> names;
  for (const CommandSpec& sub : command.subcommands) names.push_back(sub.name);
  // `help` is handled in word() and is not part of the grammar, so it is added by hand. Hidden
  // aliases are left out, which keeps them out of suggestions.
  names.push_back("help");
  return names;
}

class Parser {
 public:
  Parser(const CommandSpec& root, std::span<const std::string> args, ColourChoice colour)
      : args_(args), colour_(colour) {
    chain_.push_back(&root);
  }

  std::variant<Cli, ParseExit> run();

 private:
  using Step = std::optional<ParseExit>;  // set when the parse ends here

  const CommandSpec& command() const { return *chain_.back(); }

  Step long_option(std::string_view arg);
  Step short_option(std::string_view arg);
  Step word(std::string_view arg);
  Step positional(std::string_view arg);
  Step help_command(size_t first);
  Step take_value(const OptionSpec& option, std::string_view value);
  Step finish();

  ParseExit help(const CommandChain& chain, ParseExit::Stream stream, int status) const {
    return {status, stream, render_help(chain, painter(stream))};
  }
  ParseExit version() const {
    // The front of the chain is the root, so `quillet auth init --version` prints the root's name
    // and version.
    return {0, ParseExit::Stream::Stdout, chain_.front()->name + " " + chain_.front()->version + "\n"};
  }
  // Colour is chosen per stream, so text must be painted for the stream it will be printed on.
  Painter painter(ParseExit::Stream stream) const {
    return Painter(stream == ParseExit::Stream::Stdout ? colour_.stdout_coloured
                                                       : colour_.stderr_coloured);
  }
  Painter error_painter() const { return painter(ParseExit::Stream::Stderr); }
  // `message` and `tip` are built with error_painter().
  ParseExit error(std::string_view message, std::string_view tip = {}) const {
    Painter paint = error_painter();
    return {2, ParseExit::Stream::Stderr,
            render_error(message, tip, render_usage(chain_, paint), paint)};
  }
  ParseExit invalid_utf8() const {
    return error("invalid UTF-8 was detected in one or more arguments");
  }
  // For long options `shown` carries the dashes and `typed_name` does not, so the dashes play no
  // part in the comparison. `candidate_prefix` puts them back in the tip.
  ParseExit unexpected_argument(std::string_view shown, std::string_view typed_name,
                                const std::vector<std::string>& candidates,
                                std::string_view candidate_prefix) const {
    Painter paint = error_painter();
    std::string message = "unexpected argument '" + paint(Style::Invalid, shown) + "' found";
    std::string tip;
    if (auto match = closest_match(typed_name, candidates)) {
      tip = "a similar argument exists: '" +
            paint(Style::Valid, std::string(candidate_prefix) + *match) + "'";
    }
    return error(message, tip);
  }

  // The span owns nothing: the caller's strings must live until run() returns.
  std::span<const std::string> args_;
  ColourChoice colour_;
  CommandChain chain_;
  std::optional<Cli> cli_;       // made when the command line reaches a command without subcommands
  std::set<std::string> given_;  // long names of the options seen so far
  size_t positionals_taken_ = 0;
  // Index of the next unread argument. run() advances it before calling a handler, and
  // long_option() advances it once more when it takes a separate value.
  size_t next_ = 1;
};

std::variant<Cli, ParseExit> Parser::run() {
  bool only_positionals = false;
  while (next_ < args_.size()) {
    std::string_view arg = args_[next_++];
    Step step;
    // Tested first, so after "--" even "--help" or a second "--" is a positional.
    if (only_positionals) {
      step = positional(arg);
    } else if (arg == "--") {
      only_positionals = true;
    } else if (arg.starts_with("--")) {
      step = long_option(arg);
    } else if (arg.size() > 1 && arg[0] == '-') {
      // The size test lets a lone "-" fall through to the word or positional branch.
      step = short_option(arg);
    } else if (!command().subcommands.empty()) {
      step = word(arg);
    } else {
      step = positional(arg);
    }
    if (step) return *std::move(step);
  }
  if (Step step = finish()) return *std::move(step);
  // finish() returns nothing only for a command without subcommands. Such a command must have a
  // `make`, or there would be no record to return here.
  return *std::move(cli_);
}

Parser::Step Parser::long_option(std::string_view arg) {
  std::string_view body = arg.substr(2);
  size_t equals = body.find('=');
  std::string_view name = body.substr(0, equals);
  std::optional<std::string_view> inline_value;
  // `--label=` gives an empty value that is present, unlike `--label`, which leaves this unset and
  // looks at the next argument.
  if (equals != std::string_view::npos) inline_value = body.substr(equals + 1);
  // Only the name is checked here, because the part after "=" may belong to an option that takes
  // raw bytes. The full argument is checked once the option is known.
  if (!is_valid_utf8(name)) return invalid_utf8();

  const OptionSpec* option = nullptr;
  for (const OptionSpec& candidate : command().options) {
    if (candidate.long_name == name) option = &candidate;
    for (const std::string& alias : candidate.aliases) {
      if (alias == name) option = &candidate;
    }
  }
  // These two names win over any option a command declares under the same name.
  bool is_builtin = name == "help" || name == "version";
  if (!option && !is_builtin) {
    std::vector<std::string> candidates;
    for (const OptionSpec& candidate : command().options) {
      candidates.push_back(candidate.long_name);
      candidates.insert(candidates.end(), candidate.aliases.begin(), candidate.aliases.end());
    }
    candidates.push_back("help");
    candidates.push_back("version");
    return unexpected_argument("--" + std::string(name), name, candidates, "--");
  }

  bool is_flag = is_builtin || option->value_name.empty();
  if (is_flag || !option->raw_bytes) {
    if (!is_valid_utf8(arg)) return invalid_utf8();
  }
  if (is_flag && inline_value) {
    Painter paint = error_painter();
    return error("unexpected value '" + paint(Style::Invalid, *inline_value) + "' for '" +
                 paint(Style::Literal, "--" + std::string(name)) + "' found; no more were expected");
  }
  if (name == "help") return help(chain_, ParseExit::Stream::Stdout, 0);
  if (name == "version") return version();

  // Keyed by long name, so an option and its alias count as the same one: `--insert-chunk-size 5
  // --temp-table-insert-chunk-size 6` is refused as a repeat.
  if (given_.contains(option->long_name) && !option->repeatable) {
    return error("the argument '" + option_display(*option, error_painter()) +
                 "' cannot be used multiple times");
  }
  given_.insert(option->long_name);
  if (is_flag) {
    (void)option->assign(*cli_, {});
    return {};
  }
  if (inline_value) return take_value(*option, *inline_value);
  // The index moves only if the argument is taken. Otherwise the parse ends below with the
  // missing-value error.
  if (next_ < args_.size() && can_be_value(args_[next_])) return take_value(*option, args_[next_++]);
  Painter paint = error_painter();
  std::string message =
      "a value is required for '" + option_display(*option, paint) + "' but none was supplied";
  message += possible_values_line(*option, paint);
  return error(message);
}

Parser::Step Parser::take_value(const OptionSpec& option, std::string_view value) {
  if (!option.raw_bytes && !is_valid_utf8(value)) return invalid_utf8();
  auto parsed = option.assign(*cli_, value);
  if (parsed) return {};
  Painter paint = error_painter();
  // A raw-bytes value may not be valid UTF-8, so it is converted before it goes into the message.
  std::string message = "invalid value '" + paint(Style::Invalid, to_utf8_lossy(value)) +
                        "' for '" + option_display(option, paint) + "'";
  std::string tip;
  if (parsed.error().empty()) {
    message += possible_values_line(option, paint);
    if (auto match = closest_match(value, option.possible_values)) {
      tip = "a similar value exists: '" + paint(Style::Valid, *match) + "'";
    }
  } else {
    message += ": " + parsed.error();
  }
  return error(message, tip);
}

Parser::Step Parser::short_option(std::string_view arg) {
  if (!is_valid_utf8(arg)) return invalid_utf8();
  if (arg == "-h") return help(chain_, ParseExit::Stream::Stdout, 0);
  if (arg == "-V") return version();
  // Short options are matched whole and never split, so "-hV" ends here too. With no candidates
  // there is no tip.
  return unexpected_argument(arg, arg, {}, "");
}

Parser::Step Parser::word(std::string_view arg) {
  if (!is_valid_utf8(arg)) return invalid_utf8();
  // `next_` already points past "help", so help_command() starts at the first name after it.
  if (arg == "help") return help_command(next_);
  const CommandSpec* sub = find_subcommand(command(), arg);
  if (!sub) {
    Painter paint = error_painter();
    std::string tip;
    if (auto match = closest_match(arg, visible_subcommand_names(command()))) {
      tip = "a similar subcommand exists: '" + paint(Style::Valid, *match) + "'";
    }
    return error("unrecognized subcommand '" + paint(Style::Invalid, arg) + "'", tip);
  }
  // From here on options are looked up in this command, so an option has to come after the command
  // that declares it.
  chain_.push_back(sub);
  if (sub->make) cli_ = sub->make();
  return {};
}

Parser::Step Parser::positional(std::string_view arg) {
  if (!is_valid_utf8(arg)) return invalid_utf8();
  const std::vector<PositionalSpec>& slots = command().positionals;
  // The first test matters after "--": in `quillet -- rewrite` the word reaches this method while
  // the root still expects a subcommand, and is refused.
  if (!command().subcommands.empty() || positionals_taken_ >= slots.size()) {
    return unexpected_argument(arg, arg, {}, "");
  }
  const PositionalSpec& slot = slots[positionals_taken_++];
  auto parsed = slot.assign(*cli_, arg);
  if (!parsed) {
    Painter paint = error_painter();
    return error("invalid value '" + paint(Style::Invalid, arg) + "' for '" +
                 paint(Style::Placeholder, "<" + slot.value_name + ">") + "': " + parsed.error());
  }
  return {};
}

// `quillet help auth init` and the like: the rest of the line names a command.
Parser::Step Parser::help_command(size_t first) {
  // A copy, so that the usage in an error still shows where `help` was typed. `quillet auth help
  // init` starts from auth and ends at init.
  CommandChain target = chain_;
  for (size_t i = first; i < args_.size(); ++i) {
    std::string_view name = args_[i];
    if (!is_valid_utf8(name)) return invalid_utf8();
    const CommandSpec& current = *target.back();
    if (name == "help" && !current.subcommands.empty()) {
      return ParseExit{0, ParseExit::Stream::Stdout,
                       render_help_command_help(target, painter(ParseExit::Stream::Stdout))};
    }
    const CommandSpec* sub = find_subcommand(current, name);
    if (!sub) {
      Painter paint = error_painter();
      std::string tip;
      if (auto match = closest_match(name, visible_subcommand_names(current));
          match && !current.subcommands.empty()) {
        tip = "a similar subcommand exists: '" + paint(Style::Valid, *match) + "'";
      }
      return ParseExit{2, ParseExit::Stream::Stderr,
                       render_error("unrecognized subcommand '" + paint(Style::Invalid, name) + "'",
                                    tip, render_help_command_usage(chain_, paint), paint)};
    }
    target.push_back(sub);
  }
  return help(target, ParseExit::Stream::Stdout, 0);
}

Parser::Step Parser::finish() {
  // `quillet auth` stops here: the help goes to standard error with status 2, whereas help that
  // was asked for has status 0.
  if (!command().subcommands.empty()) return help(chain_, ParseExit::Stream::Stderr, 2);

  Painter paint = error_painter();
  // Collects every missing argument before reporting, so `quillet clickhouse add` names both
  // --name and --upstream in one error.
  std::string missing;
  for (const OptionSpec& option : command().options) {
    if (option.required && !given_.contains(option.long_name)) missing += "\n  " + option_display(option, paint);
  }
  // Slots fill from the front, so those from this index on are the empty ones.
  for (size_t i = positionals_taken_; i < command().positionals.size(); ++i) {
    const PositionalSpec& slot = command().positionals[i];
    if (slot.required) missing += "\n  " + paint(Style::Placeholder, "<" + slot.value_name + ">");
  }
  if (!missing.empty()) return error("the following required arguments were not provided:" + missing);
  return {};
}

}  // namespace

std::variant<Cli, ParseExit> parse_args(const CommandSpec& root, std::span<const std::string> args,
                                        ColourChoice colour) {
  // run() moves the record out, so each Parser serves a single parse.
  return Parser(root, args, colour).run();
}

}  // namespace quillet::cli
