#pragma once

#include <deque>
#include <string_view>

#include "rewrite/position.h"
#include "rewrite/result.h"
#include "rewrite/script.h"

namespace quillet::rewrite {

// Splits INSERT ... VALUES with more rows than insert_chunk_size, or more bytes than
// max_insert_sql_bytes, into INSERTs within both bounds, each with the original's head and
// trailing clause. Returns false, adding no statement, when the statement stays as it is.
// `where` is the position of the statement's first token, for the reports; `groups` are the
// script's top-level groups (Script::groups), of which the span names the statement's own.
bool split_insert(std::string_view sql, const StatementSpan& span, const std::deque<Group>& groups,
                  const Options& options, Position where, Result& out);

}  // namespace quillet::rewrite
