#pragma once

namespace quillet::rewrite {

// What a rule did to one statement.
enum class Change {
  Kept,       // nothing: the statement stays as it is
  Rewritten,  // its statements are in the result
  OverLimit,  // they would take the output past Options::max_output_bytes; nothing was added
};

}  // namespace quillet::rewrite
