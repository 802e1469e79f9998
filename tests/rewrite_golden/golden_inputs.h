// The inputs whose rewrite output is recorded in tests/data/rewrite-golden/: every input of the
// fuzz corpus, read as the fuzz target reads it, and every generated case of the differential
// tests, with the options each is rewritten under there. A change to the engine that is meant to
// keep its behaviour must leave every recorded digest as it is.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "rewrite/result.h"

namespace quillet::golden {

struct GoldenInput {
  std::string key;  // unique, one line, stable: what the recorded digest is filed under
  std::string sql;
  rewrite::Options options;
};

// All inputs in a fixed order, or why the fuzz corpus could not be read.
std::expected<std::vector<GoldenInput>, std::string> golden_inputs();

// The SHA-256, in lower-case hex, of everything the rewrite gives back for the input: the
// statements' roles and text, where each rule applied or was skipped and why, the byte counts, or
// the error. The effort counters are left out: they measure the engine's work, not its output.
std::string output_digest(const GoldenInput& input);

// The recorded form: one line per input, "<digest>  <key>".
std::string golden_line(const GoldenInput& input);

// Where the recorded digests live, relative to tests/data.
inline constexpr std::string_view kGoldenFile = "rewrite-golden/digests.txt";

}  // namespace quillet::golden
