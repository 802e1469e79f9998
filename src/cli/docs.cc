/*
 * Renders the man page and the bash, zsh and fish completion scripts as strings from the command
 * tree, so options and subcommands come from the same specs the tree holds. The generators walk
 * the tree with each_command, which hands a visitor the chain of commands from the root to the
 * current one, and they append to one output string as they go. bash and zsh share
 * completion_function and differ only in the Shell values passed to it, while fish gets a script
 * of conditions instead of a function.
 */
#include "cli/docs.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include "cli/help.h"
#include "text/roff.h"

namespace quillet::cli {
namespace {

// What the parser accepts on every command beside its own options, and the `help` subcommand
// every command with subcommands takes (cli/engine.cc).
struct Builtin {
  const char* short_name;
  const char* long_name;
  const char* help;
};
// The completions pick up entries added here, but the man page does not: its description names
// these two options in its own text.
constexpr Builtin kBuiltinOptions[] = {{"-h", "--help", "Print help"}, {"-V", "--version", "Print version"}};
constexpr const char* kHelpCommand = "help";
constexpr const char* kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// The environment, files and exit statuses: what `main` and `config` read and return.
struct Entry {
  const char* name;
  const char* text;
};
constexpr Entry kEnvironment[] = {
    {"QUILLET_BASE_URL", "The service's base URL, where no --server-url is given; before QUILLET_SERVER_URL."},
    {"QUILLET_SERVER_URL", "The service's base URL, where neither --server-url nor QUILLET_BASE_URL is given."},
    {"QUILLET_API_KEY", "The API key sent as X-API-Key, where no --api-key is given; before the saved key."},
    {"QUILLET_CONFIG_PATH", "The configuration file to read and write instead of the default."},
    {"XDG_CONFIG_HOME", "Where the default configuration file lives (quillet/config.json below it)."},
    {"NO_COLOR", "When set, nothing is coloured, even on a terminal."},
};
constexpr Entry kFiles[] = {
    {"$XDG_CONFIG_HOME/quillet/config.json",
     "The server URL, workspace and API key saved by quillet auth init and quillet auth login; "
     "~/.config/quillet/config.json when XDG_CONFIG_HOME is not set. Written whole with mode 0600, "
     "never half."},
};
constexpr Entry kExitStatuses[] = {
    {"0", "Success, and --help or --version."},
    {"1", "The command failed; the reason is on standard error after \"Error: \"."},
    {"2", "The command line is wrong (an unknown option, a missing value or command)."},
    {"101", "The program could not start its I/O runtime."},
};

using Visit = std::function<void(const CommandChain&)>;

// Visits a command before its subcommands, in declaration order. The one chain is pushed and
// popped around each visit, so a visitor may read it only during the call; its back is the current
// command and its size is the depth, 1 for the root.
void each_command(const CommandSpec& command, CommandChain& chain, const Visit& visit) {
  chain.push_back(&command);
  visit(chain);
  for (const CommandSpec& sub : command.subcommands) each_command(sub, chain, visit);
  chain.pop_back();
}

void each_command(const CommandSpec& root, const Visit& visit) {
  CommandChain chain;
  each_command(root, chain, visit);
}

// For the chain quillet, auth, init this gives "quillet auth init", the form the generated shell
// cases compare with.
std::string path_of(const CommandChain& chain, char separator = ' ') {
  std::string path;
  for (const CommandSpec* command : chain) {
    if (!path.empty()) path += separator;
    path += command->name;
  }
  return path;
}

// Every spelling of an option the parser takes, own and builtin.
std::vector<std::string> option_words(const CommandSpec& command) {
  std::vector<std::string> words;
  for (const OptionSpec& option : command.options) {
    words.push_back("--" + option.long_name);
    for (const std::string& alias : option.aliases) words.push_back("--" + alias);
  }
  for (const Builtin& builtin : kBuiltinOptions) {
    words.push_back(builtin.short_name);
    words.push_back(builtin.long_name);
  }
  return words;
}

// Empty for a command without subcommands, which therefore gets no help word either.
std::vector<std::string> command_words(const CommandSpec& command) {
  std::vector<std::string> words;
  for (const CommandSpec& sub : command.subcommands) words.push_back(sub.name);
  if (!command.subcommands.empty()) words.push_back(kHelpCommand);
  return words;
}

std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

// ---- roff ----

std::string option_heading(const OptionSpec& option) {
  // The font escapes (\fB bold, \fI italic, \fR back to roman) are added around the result of
  // roff_text, not passed through it, so they still reach roff as escapes.
  std::string heading = "\\fB" + roff_text("--" + option.long_name) + "\\fR";
  if (!option.value_name.empty()) heading += " \\fI" + roff_text(option.value_name) + "\\fR";
  for (const std::string& alias : option.aliases) heading += ", \\fB" + roff_text("--" + alias) + "\\fR";
  return heading;
}

// Builds short sentences and joins them with spaces. Help "Output format" with values json and sql
// and default json gives "Output format. One of: json, sql. Default: json."; an option with none
// of these gives an empty string.
std::string option_text(const OptionSpec& option) {
  std::vector<std::string> parts;
  if (!option.help.empty()) parts.push_back(option.help + (option.help.ends_with('.') ? "" : "."));
  if (option.required) parts.push_back("Required.");
  if (option.repeatable) parts.push_back("May be given more than once.");
  if (!option.possible_values.empty()) parts.push_back("One of: " + joined(option.possible_values, ", ") + ".");
  if (option.default_text) parts.push_back("Default: " + *option.default_text + ".");
  return parts.empty() ? std::string() : roff_text(joined(parts));
}

std::string upper(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// ---- shell quoting ----

// A word in single quotes for bash, zsh and fish alike: none of the words here holds a quote.
std::string shell_word(std::string_view word) { return "'" + std::string(word) + "'"; }

// What bash and zsh do differently in the one completion function both run: where the typed
// words are, and how a choice is offered.
struct Shell {
  std::string words;        // the array of words typed so far
  std::string current;      // the index of the word being completed
  // bash arrays count from 0 and zsh arrays from 1, so the word after the program's name is at 1
  // in bash and at 2 in zsh.
  int first;                // the index of the first word after the program's name
  std::string locals;       // variables of its own the shell needs
  std::function<std::string(const std::string&)> offer;  // these words, space-separated
  std::string offer_files;
  std::string offer_nothing;
};

// The function finds the command the words so far name, skipping options and their values, then
// offers that command's subcommands and options, or the possible values of the option just before
// the word being completed.
std::string completion_function(const CommandSpec& root, const Shell& shell) {
  // The script tracks its position in cmdpath, which starts as the program's name, and keeps in
  // prev the word just before the one being completed.
  std::string out = "_" + root.name + "() {\n  local cmdpath=" + root.name + " i word prev=${" + shell.words + "[" +
                    shell.current + "-1]}" + shell.locals + "\n";
  out += "  for ((i = " + std::to_string(shell.first) + "; i < " + shell.current + "; i++)); do\n    word=${" +
         shell.words + "[i]}\n    case \"$cmdpath $word\" in\n";
  // A word moves cmdpath on only if the path so far plus that word is a known command. For
  // "quillet auth show --json", cmdpath grows to "quillet auth show" and --json matches no case,
  // which is how options are passed over.
  each_command(root, [&](const CommandChain& chain) {
    for (const CommandSpec& sub : chain.back()->subcommands) {
      out += "      " + shell_word(path_of(chain) + " " + sub.name) + ") cmdpath=\"$cmdpath $word\" ;;\n";
    }
  });
  out += "    esac\n  done\n";
  // An option that takes a value: offer its possible values, or files for a path, or nothing.
  out += "  case \"$cmdpath $prev\" in\n";
  each_command(root, [&](const CommandChain& chain) {
    for (const OptionSpec& option : chain.back()->options) {
      // A plain flag takes no value, so it gets no case here and the word after it is completed
      // from the command's own words below.
      if (option.value_name.empty()) continue;
      std::vector<std::string> patterns{shell_word(path_of(chain) + " --" + option.long_name)};
      for (const std::string& alias : option.aliases) patterns.push_back(shell_word(path_of(chain) + " --" + alias));
      // Possible values win over files: an option that has both offers its list.
      const std::string action = !option.possible_values.empty() ? shell.offer(joined(option.possible_values))
                                 : option.raw_bytes              ? shell.offer_files
                                                                 : shell.offer_nothing;
      // The return keeps subcommands and options from being offered where a value is expected.
      out += "    " + joined(patterns, "|") + ") " + action + "; return ;;\n";
    }
  });
  out += "  esac\n  case \"$cmdpath\" in\n";
  // Reached when prev is not an option awaiting a value. Every command gets a case, so cmdpath,
  // which only ever holds a known path, finds one.
  each_command(root, [&](const CommandChain& chain) {
    const CommandSpec& command = *chain.back();
    std::vector<std::string> words = command_words(command);
    for (std::string& option : option_words(command)) words.push_back(std::move(option));
    out += "    " + shell_word(path_of(chain)) + ") " + shell.offer(joined(words)) + " ;;\n";
  });
  out += "  esac\n}\n";
  return out;
}

}  // namespace

std::string man_page(const CommandSpec& root) {
  const Painter plain(false);
  std::string page;
  // The empty third argument is the page's date, so no build date enters the output.
  page += ".TH " + upper(root.name) + " 1 \"\" \"" + roff_text(root.name + " " + root.version) + "\" \"User Commands\"\n";
  // Option names must stay whole to be searched for: no hyphenation, no stretched spaces.
  page += ".nh\n.ad l\n";
  page += ".SH NAME\n" + roff_text(root.name) + " \\- " + roff_text(root.about) + "\n";
  // Every command that runs, with its usage as help prints it.
  page += ".SH SYNOPSIS\n.nf\n";
  // Runs between .nf and .fi, which turn line filling off and on again, so that each usage keeps
  // its own line. Commands that only group others are left out.
  each_command(root, [&](const CommandChain& chain) {
    if (!chain.back()->subcommands.empty()) return;
    std::string usage = render_usage(chain, plain);
    // 7 is the length of "Usage: ", which would otherwise be repeated on each line of the
    // synopsis.
    if (usage.starts_with("Usage: ")) usage.erase(0, 7);
    page += roff_text(usage) + "\n";
  });
  page += ".fi\n";
  page += ".SH DESCRIPTION\n" + roff_text(root.name) +
          " sends SQL to the Quillet service, which rewrites what a database would run slowly or refuse "
          "(long IN lists, long CASE expressions, large INSERTs), and manages the ClickHouse destinations "
          "of the service's proxy. Every command takes \\fB\\-h\\fR/\\fB\\-\\-help\\fR and "
          "\\fB\\-V\\fR/\\fB\\-\\-version\\fR.\n";
  page += ".SH COMMANDS\n";
  each_command(root, [&](const CommandChain& chain) {
    const CommandSpec& command = *chain.back();
    // The root is skipped here even if it has no subcommands, though the synopsis would then list
    // it.
    if (chain.size() == 1 || !command.subcommands.empty()) return;
    // A full stop is always added, unlike in option_text, so an about text must come without one.
    page += ".SS \"" + roff_text(path_of(chain)) + "\"\n" + roff_text(command.about) + ".\n";
    for (const OptionSpec& option : command.options) {
      page += ".TP\n" + option_heading(option) + "\n";
      const std::string text = option_text(option);
      if (!text.empty()) page += text + "\n";
    }
  });
  page += ".SH ENVIRONMENT\n";
  // .TP takes the next line as the tag and indents the text that follows, so name and text must
  // stay on separate lines, in this order.
  for (const Entry& entry : kEnvironment) page += ".TP\n.B " + roff_text(entry.name) + "\n" + roff_text(entry.text) + "\n";
  page += ".SH FILES\n";
  for (const Entry& entry : kFiles) page += ".TP\n.I " + roff_text(entry.name) + "\n" + roff_text(entry.text) + "\n";
  page += ".SH EXIT STATUS\n";
  for (const Entry& entry : kExitStatuses) page += ".TP\n.B " + roff_text(entry.name) + "\n" + roff_text(entry.text) + "\n";
  page += ".SH SEE ALSO\n.BR quillet\\-server (1)\n";
  return page;
}

std::string bash_completion(const CommandSpec& root) {
  // compgen does the prefix filtering, so bash needs cur, the partly typed word; the leading space
  // matters because the text is appended to the function's local line. The -- before "$cur" keeps
  // a word such as --json from being read as an option of compgen.
  const Shell bash{"COMP_WORDS", "COMP_CWORD", 1, " cur=${COMP_WORDS[COMP_CWORD]}",
                   [](const std::string& words) { return "COMPREPLY=($(compgen -W " + shell_word(words) + " -- \"$cur\"))"; },
                   "COMPREPLY=($(compgen -f -- \"$cur\"))", "COMPREPLY=()"};
  return "# bash completion for " + root.name + "\n" + completion_function(root, bash) + "complete -F _" + root.name +
         " " + root.name + "\n";
}

std::string zsh_completion(const CommandSpec& root) {
  // compadd matches against the typed word by itself, so no extra variable is needed. Returning 1
  // tells zsh that no matches were added.
  const Shell zsh{"words", "CURRENT", 2, "", [](const std::string& words) { return "compadd -- " + words; },
                  "_files", "return 1"};
  // The #compdef tag must be the first line for zsh's compinit to find it. When the file is
  // autoloaded, its body runs as the first completion and so has to call the function itself; when
  // it is sourced, it registers the function with compdef.
  return "#compdef " + root.name + "\n# zsh completion for " + root.name + "\n" + completion_function(root, zsh) +
         "\nif [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n  _" + root.name + " \"$@\"\nelse\n  compdef _" +
         root.name + " " + root.name + "\nfi\n";
}

// fish keys each line on the subcommands seen so far (__fish_seen_subcommand_from), so a command
// path is written as the words it must contain and the ones it must not yet.
std::string fish_completion(const CommandSpec& root) {
  // The -f turns file names off for the whole program; options that take a path turn them back on
  // with -F.
  std::string out = "# fish completion for " + root.name + "\ncomplete -c " + root.name + " -f\n";
  each_command(root, [&](const CommandChain& chain) {
    const CommandSpec& command = *chain.back();
    std::string condition;
    if (chain.size() == 1) {
      // True only while no subcommand has been typed, so the root needs no list of words to
      // exclude.
      condition = "__fish_use_subcommand";
    } else {
      for (size_t i = 1; i < chain.size(); ++i) {
        if (!condition.empty()) condition += "; and ";
        condition += "__fish_seen_subcommand_from " + chain[i]->name;
      }
    }
    std::string here = condition;
    // Stops a group from offering its subcommands again once one is typed. A group auth with init
    // and login gives "__fish_seen_subcommand_from auth; and not __fish_seen_subcommand_from init
    // login".
    if (!command.subcommands.empty() && chain.size() > 1) {
      std::vector<std::string> names;
      for (const CommandSpec& sub : command.subcommands) names.push_back(sub.name);
      here += "; and not __fish_seen_subcommand_from " + joined(names);
    }
    for (const CommandSpec& sub : command.subcommands) {
      out += "complete -c " + root.name + " -n " + shell_word(here) + " -a " + sub.name + " -d " +
             shell_word(sub.about) + "\n";
    }
    if (!command.subcommands.empty()) {
      out += "complete -c " + root.name + " -n " + shell_word(here) + " -a " + kHelpCommand + " -d " +
             shell_word(kHelpCommandAbout) + "\n";
    }
    // Options are written only for commands that run; a nested one requires every word of its
    // path, such as auth and then init.
    if (command.subcommands.empty()) {
      for (const OptionSpec& option : command.options) {
        std::string line = "complete -c " + root.name + " -n " + shell_word(here) + " -l " + option.long_name;
        // -r says that the option needs a value; a plain flag gets neither switch.
        if (!option.value_name.empty()) line += option.raw_bytes ? " -r -F" : " -r";
        if (!option.possible_values.empty()) line += " -a " + shell_word(joined(option.possible_values));
        if (!option.help.empty()) line += " -d " + shell_word(option.help);
        out += line + "\n";
        for (const std::string& alias : option.aliases) {
          out += "complete -c " + root.name + " -n " + shell_word(here) + " -l " + alias +
                 (option.value_name.empty() ? "" : " -r") + "\n";
        }
      }
    }
  });
  for (const Builtin& builtin : kBuiltinOptions) {
    // No -n condition is written, so these are offered after any command. fish wants the names
    // without dashes, hence the offsets: "-h" becomes h and "--help" becomes help.
    out += "complete -c " + root.name + " -s " + std::string(builtin.short_name + 1) + " -l " +
           std::string(builtin.long_name + 2) + " -d " + shell_word(builtin.help) + "\n";
  }
  return out;
}

}  // namespace quillet::cli
