// The rewrite engine on its two heavy inputs: a SELECT with a million-item integer IN list and
// a 256 MiB multi-row INSERT. Each input also runs through two baselines in the same
// invocation, so the engine's figures stand next to what the machine does anyway:
//   copy   the input copied into a new string (allocation and page faults included, as for
//          any output the engine writes);
//   lex    the lexer alone over the input, every token, nothing kept.
//
// Run: engine_bench [--benchmark_filter=...]
//
// Counters: bytes_per_second is input bytes. peak_x is the largest amount of heap live at once
// during one call, above what was live before it, as a multiple of the input's size; the
// input itself is not counted. It comes from the replaced operator new and delete below
// rather than mallinfo2(): mallinfo2 reports only the current arena usage of the whole
// process (no high-water mark), includes the allocator's own slack, and would have to be
// polled from inside the engine to see a peak.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "rewrite/lexer.h"
#include "rewrite/rewrite.h"

namespace {

// Live and peak heap bytes. The benchmarks run on one thread.
size_t g_live = 0;
size_t g_peak = 0;

void* allocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // Usable size on both sides, so that a delete without a size subtracts what new added.
  g_live += malloc_usable_size(p);
  if (g_live > g_peak) g_peak = g_live;
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace {

using quillet::rewrite::Dialect;
using quillet::rewrite::Options;

// Reproducible pseudo-random numbers.
class Random {
 public:
  uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  uint64_t below(uint64_t n) { return next() % n; }

 private:
  uint64_t state_ = 42;
};

const std::string& in_list_sql() {
  static const std::string sql = [] {
    Random random;
    std::string text = "SELECT o.id, o.total FROM orders o WHERE o.status = 'open' AND o.customer_id IN (";
    for (int i = 0; i < 1'000'000; ++i) {
      if (i > 0) text += ", ";
      text += std::to_string(random.below(10'000'000'000ULL));
    }
    text += ") ORDER BY o.id";
    return text;
  }();
  return sql;
}

// Rows of mixed integers, strings with doubled quotes, NULLs and decimals.
const std::string& insert_sql() {
  static const std::string sql = [] {
    constexpr size_t kSize = 256u << 20;
    const char* const names[] = {"O''Brien", "plain", "it''s here", "", "a, (b)", "\"quoted\"", "semi; colon"};
    Random random;
    std::string text;
    text.reserve(kSize + 256);
    text = "INSERT INTO customers (id, name, note, balance, region) VALUES\n";
    for (uint64_t row = 1; text.size() < kSize; ++row) {
      if (row > 1) text += ",\n";
      text += '(';
      text += std::to_string(row);
      text += ", '";
      text += names[random.below(std::size(names))];
      text += ' ';
      text += std::to_string(random.next());
      text += "', ";
      if (random.below(3) == 0) {
        text += "NULL";
      } else {
        text += "'";
        text += names[random.below(std::size(names))];
        text += "'";
      }
      text += ", ";
      if (random.below(4) == 0) text += '-';
      text += std::to_string(random.below(1'000'000));
      text += '.';
      text += std::to_string(10 + random.below(90));
      text += ", ";
      text += std::to_string(random.below(100));
      text += ')';
    }
    return text;
  }();
  return sql;
}

void finish(benchmark::State& state, const std::string& input, size_t peak) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["input_MiB"] = static_cast<double>(input.size()) / (1 << 20);
  state.counters["peak_x"] = static_cast<double>(peak) / static_cast<double>(input.size());
}

void copy(benchmark::State& state, const std::string& input) {
  size_t peak = 0;
  for (auto _ : state) {
    const size_t before = g_peak = g_live;
    std::string out(input);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    peak = std::max(peak, g_peak - before);
  }
  finish(state, input, peak);
}

void lex(benchmark::State& state, const std::string& input, Dialect dialect) {
  size_t tokens = 0;
  for (auto _ : state) {
    quillet::rewrite::Lexer lexer(input, dialect);
    quillet::rewrite::Token token;
    tokens = 0;
    while (lexer.next(token)) ++tokens;
    if (lexer.error()) state.SkipWithError("the input does not lex");
    benchmark::DoNotOptimize(tokens);
  }
  finish(state, input, 0);
  state.counters["tokens"] = static_cast<double>(tokens);
}

void rewrite(benchmark::State& state, const std::string& input, const Options& options) {
  size_t peak = 0;
  size_t statements = 0;
  for (auto _ : state) {
    const size_t before = g_peak = g_live;
    auto result = quillet::rewrite::rewrite(input, options);
    if (!result) {
      state.SkipWithError("the input does not rewrite");
      break;
    }
    if (result->applied.empty()) {
      state.SkipWithError("no rule applied");
      break;
    }
    statements = result->statements.size();
    peak = std::max(peak, g_peak - before);
    benchmark::DoNotOptimize(result);
  }
  finish(state, input, peak);
  state.counters["statements"] = static_cast<double>(statements);
}

Options in_list_options(Dialect dialect) {
  Options options;
  options.dialect = dialect;
  return options;
}

Options insert_options(uint64_t max_bytes) {
  Options options;
  options.dialect = Dialect::Postgres;
  options.insert_chunk_size = 1000;
  options.max_insert_sql_bytes = max_bytes;
  return options;
}

void BM_InList_Copy(benchmark::State& state) { copy(state, in_list_sql()); }
void BM_InList_Lex(benchmark::State& state) { lex(state, in_list_sql(), Dialect::Postgres); }
void BM_InList_Rewrite_Postgres(benchmark::State& state) {
  rewrite(state, in_list_sql(), in_list_options(Dialect::Postgres));
}
void BM_InList_Rewrite_Generic(benchmark::State& state) {
  rewrite(state, in_list_sql(), in_list_options(Dialect::Generic));
}

void BM_Insert_Copy(benchmark::State& state) { copy(state, insert_sql()); }
void BM_Insert_Lex(benchmark::State& state) { lex(state, insert_sql(), Dialect::Postgres); }
void BM_Insert_Split_Rows(benchmark::State& state) { rewrite(state, insert_sql(), insert_options(0)); }
// 16 KiB holds about 250 of these rows: the byte bound, not the row bound, closes each chunk.
void BM_Insert_Split_RowsAndBytes(benchmark::State& state) {
  rewrite(state, insert_sql(), insert_options(16 << 10));
}

BENCHMARK(BM_InList_Copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InList_Lex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InList_Rewrite_Postgres)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InList_Rewrite_Generic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_Copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_Lex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_Split_Rows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_Split_RowsAndBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
