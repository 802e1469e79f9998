#pragma once

#include <cstdint>
#include <deque>
#include <string_view>

#include "rewrite/change.h"
#include "rewrite/position.h"
#include "rewrite/result.h"
#include "rewrite/script.h"

namespace quillet::rewrite {

// Splits INSERT ... VALUES with more rows than insert_chunk_size, or more bytes than
// max_insert_sql_bytes, into INSERTs within both bounds, each with the original's head and
// trailing clause. Adds no statement unless it returns Rewritten; `room` is what the chunks
// may take of the script form. `where` is the position of the statement's first token, for
// the reports; `groups` are the script's top-level groups (Script::groups), of which the span
// names the statement's own.
Change split_insert(std::string_view sql, const StatementSpan& span, const std::deque<Group>& groups,
                    const Options& options, Position where, uint64_t room, Result& out);

// Whether split_insert would split the statement, found without writing a chunk.
bool would_split_insert(std::string_view sql, const StatementSpan& span, const std::deque<Group>& groups,
                        const Options& options, Effort& effort);

}  // namespace quillet::rewrite
