/*
 * Builds the list of inputs whose rewrite output is pinned and reduces each output to one digest
 * line. golden_inputs() reads the fuzz corpus first, then runs the differential generators for
 * each target with a fixed seed, giving each input a key. output_digest() rewrites one input, has
 * record_of() write the result out as labelled fields, and hashes that record with SHA-256. Keys
 * and digests are both compared with recorded ones, so changing a label, the field order or the
 * key text here shows up as a difference even when the engine is unchanged.
 */
#include "golden_inputs.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "cases.h"
#include "fuzz/input_setup.h"
#include "rewrite/rewrite.h"
#include "test_data.h"

namespace quillet::golden {
namespace {

using differential::Engine;
using rewrite::Dialect;

// As in tests/differential/differential_test.cc: its seed, its targets and how many cases of each
// generator it runs.
constexpr uint32_t kDifferentialSeed = 20240611;
// An engine and dialect to generate cases for; the name becomes part of the recorded keys.
struct Target {
  const char* name;
  Engine engine;
  Dialect dialect;
};
constexpr std::array kTargets = {
    Target{"SqliteDialectOnSqlite", Engine::Sqlite, Dialect::Sqlite},
    Target{"GenericOnSqlite", Engine::Sqlite, Dialect::Generic},
    Target{"PostgresDialectOnPostgres", Engine::Postgres, Dialect::Postgres},
    Target{"GenericOnPostgres", Engine::Postgres, Dialect::Generic},
};

// The key holds target, generator and position, such as "differential GenericOnSqlite insert 0"
// for the first insert case. A case added or dropped in the middle of a generator's list therefore
// shifts the keys of those after it.
void add_cases(std::vector<GoldenInput>& inputs, const Target& target, const std::string& generator,
               std::vector<differential::Case> cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    inputs.push_back({"differential " + std::string(target.name) + " " + generator + " " + std::to_string(i),
                      std::move(cases[i].sql), std::move(cases[i].options)});
  }
}

// A text field with its length in front, so that no text can pass for another field.
void put(std::string& record, std::string_view label, std::string_view text) {
  // Label "role" with text "ab" gives "role 2:ab" and a line feed. The length tells where the text
  // ends, even when the text itself holds line feeds.
  record += label;
  record += ' ';
  record += std::to_string(text.size());
  record += ':';
  record += text;
  record += '\n';
}

// A number needs no length in front, since its digits cannot contain the line feed that ends the
// field.
void put(std::string& record, std::string_view label, uint64_t number) {
  record += label;
  record += ' ';
  record += std::to_string(number);
  record += '\n';
}

std::string record_of(const GoldenInput& input) {
  std::string record;
  const auto result = rewrite::rewrite(input.sql, input.options);
  // A failed rewrite is recorded too: its record is the single error field, so a changed message
  // changes the digest.
  if (!result) {
    put(record, "error", rewrite::describe(result.error()));
    return record;
  }
  for (const auto& statement : result->statements) {
    put(record, "role", rewrite::role_name(statement.role));
    put(record, "inline_data", statement.inline_data ? 1 : 0);
    put(record, "statement", statement.text());
  }
  for (const auto& applied : result->applied) {
    put(record, "applied", applied.rule);
    put(record, "temp_table", applied.temp_table);
    put(record, "items", applied.items);
    put(record, "statements", applied.statements);
    put(record, "oversized", applied.oversized);
    put(record, "line", applied.line);
    put(record, "column", applied.column);
    put(record, "note", applied.note);
  }
  for (const auto& skipped : result->skipped) {
    put(record, "skipped", skipped.rule);
    put(record, "reason", skipped.reason);
    put(record, "line", skipped.line);
    put(record, "column", skipped.column);
  }
  put(record, "bytes_in", result->bytes_in);
  put(record, "bytes_out", result->bytes_out);
  return record;
}

}  // namespace

std::expected<std::vector<GoldenInput>, std::string> golden_inputs() {
  std::vector<GoldenInput> inputs;
  // The list comes sorted by name, which keeps the order independent of the file system; an empty
  // folder is an error.
  const auto files = testing::list_test_data(QUILLET_FUZZ_CORPUS_DIR);
  if (!files) return std::unexpected(files.error());
  for (const auto& path : *files) {
    auto bytes = testing::read_file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    // The fuzz target passes over inputs too short for their settings; so does this.
    if (bytes->size() < rewrite::fuzz::kHeaderBytes) continue;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
    const auto sql = rewrite::fuzz::sql_of(data, bytes->size());
    auto setup = rewrite::fuzz::read_setup(data, sql.size());
    inputs.push_back({"fuzz " + path.filename().string(), std::string(sql), std::move(setup.options)});
  }
  // Each target asks for 120 + 100 + 2 * 150 + 2 * 60 = 640 cases.
  for (const auto& target : kTargets) {
    add_cases(inputs, target, "in_list", differential::in_list_cases(kDifferentialSeed, target.dialect, 120));
    add_cases(inputs, target, "insert",
              differential::insert_cases(kDifferentialSeed, target.dialect, target.engine, 100));
    // The rule stands as the generator part of the key, which keeps the two runs of this generator
    // apart.
    for (const char* rule : {"dense_integer_in_list_compression", "in_list_to_any_array"}) {
      add_cases(inputs, target, rule, differential::in_place_list_cases(kDifferentialSeed, target.dialect, rule, 150));
    }
    for (const char* rule : {"case_to_temp_table", "nested_case_to_temp_table"}) {
      add_cases(inputs, target, rule,
                differential::case_cases(kDifferentialSeed, target.dialect, target.engine, rule, 60));
    }
  }
  return inputs;
}

std::string output_digest(const GoldenInput& input) {
  const std::string record = record_of(input);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(record.data(), record.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: 0x3f gives '3' (63 >> 4), then 'f' (63 & 15 is 15).
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The test splits the line at the first two spaces, which a hex digest cannot contain.
std::string golden_line(const GoldenInput& input) { return output_digest(input) + "  " + input.key + "\n"; }

}  // namespace quillet::golden
