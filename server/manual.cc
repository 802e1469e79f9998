/*
 * Builds the quillet-server(1) page as one roff string, from top to bottom. Fixed text alternates
 * with two passes over option_table(): the first fills OPTIONS and the second ENVIRONMENT, so a
 * row added to the table shows up in both. Roff sees a macro call only at the start of a line, so
 * whatever is appended before one has to end with a newline.
 */
#include "manual.h"

#include "options.h"
#include "text/roff.h"

namespace quillet::server {

std::string manual_page(std::string_view version) {
  std::string page;
  // The version lands inside a quoted argument just as given, so it must hold no double quote or
  // line break.
  page += ".TH QUILLET-SERVER 1 \"\" \"quillet ";
  page += version;
  // With hyphenation off, a long option name or path gains no hyphen at a line end that a reader
  // might copy.
  page += "\" \"User Commands\"\n.nh\n";
  page +=
      ".SH NAME\n"
      "quillet-server \\- the quillet service: SQL rewrites and a ClickHouse proxy over HTTP\n"
      ".SH SYNOPSIS\n"
      ".B quillet-server\n"
      ".RI [ options ]\n"
      ".br\n"
      ".B quillet-server keys create \\-\\-workspace\n"
      ".I SLUG\n"
      ".RB [ \\-\\-label\n"
      ".IR TEXT ]\n"
      ".RB [ \\-\\-data\\-dir\n"
      ".IR DIR ]\n"
      ".RB [ \\-\\-store\n"
      ".IR URL ]\n"
      ".br\n"
      ".B quillet-server store copy \\-\\-from\n"
      ".I URL\n"
      ".B \\-\\-to\n"
      ".I postgresql://...\n"
      ".SH DESCRIPTION\n"
      ".B quillet-server\n"
      "answers the rewrite requests of\n"
      ".BR quillet (1)\n"
      "and forwards ClickHouse queries to the upstreams its workspaces name, rewriting long IN lists\n"
      "on the way. It logs one line per request and per event on standard error.\n"
      ".PP\n"
      ".B keys create\n"
      "mints an API key for a workspace in the data directory (or the store\n"
      ".BR \\-\\-store\n"
      "names) and prints it.\n"
      ".PP\n"
      ".B store copy\n"
      "copies the workspaces, keys and destinations of one store into a PostgreSQL store, changing\n"
      "nothing on a second run and refusing to overwrite a conflicting record.\n"
      ".SH OPTIONS\n";
  for (const auto& option : option_table()) {
    page += ".TP\n.BI \\-\\-";
    page += roff_text(option.name);
    // .BI joins its arguments without a gap, so the space before the value sits inside the quotes:
    // name x and value Y give .BI \-\-x " Y", shown as bold --x, a space and italic Y.
    page += " \" ";
    page += roff_text(option.value);
    page += "\"\n";
    page += roff_text(option.help);
    // The full stop is added here, so a help text in the table should not bring its own.
    page += ".\n";
  }
  // Help is written by hand; a table row for it would list it twice and also give it an entry
  // under ENVIRONMENT.
  page +=
      ".TP\n"
      ".BR \\-h \", \" \\-\\-help\n"
      "Print the options and exit.\n"
      ".SH ENVIRONMENT\n"
      "Each option can also be set as\n"
      ".B QUILLET_SERVER_\n"
      "and its name in upper case with hyphens as underscores; variables set to an empty value, and\n"
      "names that are no option's, are ignored.\n"
      "Flags override the environment, which overrides the config file, which overrides the defaults.\n";
  for (const auto& option : option_table()) {
    page += ".TP\n.B ";
    // The prose just above spells out how a variable's name is formed, so it has to change
    // together with environment_name.
    page += environment_name(option.name);
    page += "\nas \\-\\-";
    page += roff_text(option.name);
    page += ".\n";
  }
  page +=
      ".TP\n"
      ".B XDG_DATA_HOME\n"
      "and\n"
      ".B HOME\n"
      "place the default data directory.\n"
      ".SH FILES\n"
      ".TP\n"
      ".I DIR/quillet.db\n"
      "the workspaces, keys and destinations, in the data directory.\n"
      ".TP\n"
      ".I the \\-\\-config file\n"
      "TOML: one key per option, named as its flag without the dashes; numbers as integers,\n"
      "lists as arrays of strings, every other value as a string.\n"
      "An unknown key, or a value of the wrong type, stops the server with the file, line and key.\n"
      ".SH SIGNALS\n"
      ".TP\n"
      ".B SIGHUP\n"
      "loads the TLS certificate and key again; new connections use them, open ones keep theirs.\n"
      "A pair that does not load leaves the one in use, and the reason is logged.\n"
      ".TP\n"
      ".BR SIGTERM \", \" SIGINT\n"
      "stop accepting connections and leave requests in progress until \\-\\-shutdown\\-grace is over.\n"
      ".SH EXIT STATUS\n"
      ".TP\n"
      ".B 0\n"
      "stopped cleanly.\n"
      ".TP\n"
      ".B 1\n"
      "an option, the config file, the TLS pair, the data directory or the listen address was\n"
      "unusable at start, or requests were still running when the grace period ended.\n"
      ".SH SEE ALSO\n"
      ".BR quillet (1)\n";
  return page;
}

}  // namespace quillet::server
