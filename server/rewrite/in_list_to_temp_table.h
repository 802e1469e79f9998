#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rewrite/change.h"
#include "rewrite/chunks.h"
#include "rewrite/edits.h"
#include "rewrite/profile.h"
#include "rewrite/result.h"
#include "rewrite/statement_pass.h"
#include "rewrite/temp_names.h"

namespace quillet::rewrite {

// Moves each literal IN list of at least min_in_list_items items into a temporary table: the
// statements that create and fill it come before the statement, its DROP after. Lists left
// alone are reported. Lists a consumer before it took (ListClosed::taken) are left to that one.
// The table's rows are written while the list is read; when a list's rows did not fit in the
// room beside lists that an OR called off only later, the statement is read once more
// (StatementPass::read_again), leaving those out from the start.
class InListToTempTable : public PassConsumer {
 public:
  // `items_kept`: a consumer before this one may take a list, so its items are kept until that
  // is known rather than written while the list is read.
  InListToTempTable(StatementPass& pass, std::string_view sql, const Options& options, TempNames& names,
                    bool items_kept);

  // The room the statements it adds may take of the script form, set before each statement.
  void set_room(uint64_t room) { room_ = room; }

  Subscription subscription() const override { return {.lists = true}; }
  void statement_begin(const Token& first, bool second_reading) override;
  ItemsWanted list_open(const ListOpen& open) override;
  void list_item(const ListItem& item) override;
  void list_closed(ListClosed& list) override;
  void predicates_dropped(std::span<const size_t> ids, size_t at) override;
  void statement_end(const StatementSpan& span) override;

  // What the statement read last gave. Rewritten: its edits go into `edits`, its tables' setup
  // and cleanup into `setup` and `cleanup`, its applied entries into out. Its reports go to out
  // in any case.
  Change take(std::vector<TextEdit>& edits, std::vector<Statement>& setup, std::vector<Statement>& cleanup,
              Result& out);

 public:
  // A list moved into a temporary table, unless an OR found later beside it calls that off.
  struct Candidate {
    std::vector<Statement> setup;
    Statement cleanup{Role::Cleanup, {}};
    std::vector<TextEdit> edits;
    Applied applied;
    bool dropped = false;
    // Its rows did not fit in the room left beside the lists kept so far: the statement is too
    // large, unless the list is dropped, or one of those lists is and leaves room after all.
    bool overflowed = false;
    size_t dropped_before = 0;  // lists dropped when it was read
    uint64_t size = 0;          // what it adds to the script form, while it is kept
    size_t key = 0;             // where a report about it belongs
    // Where the table copies its column's type: the column the list is compared with, and the
    // type the literals are read as when the fill's values are checked against what the
    // column's type made of them.
    Span left;
    std::string checked_type;
  };

 private:
  struct Report {
    size_t key;
    Skipped skipped;
  };

  void add(const ListItem& item);
  ChunkWriter& writer(bool checked);
  void finish_reading(const StatementSpan& span);

  StatementPass& pass_;
  std::string_view sql_;
  const Options& options_;
  const Profile& profile_;
  TempNames& names_;
  bool items_kept_;
  bool copies_type_;
  bool conjuncts_only_;
  uint64_t threshold_;
  uint64_t room_ = 0;

  // The statement's reading.
  bool eligible_ = false;
  bool second_ = false;
  TempNames::Mark names_at_start_{};
  std::vector<Candidate> candidates_;
  uint64_t candidates_size_ = 0;  // the statements of those still kept, in the script form
  size_t lists_dropped_ = 0;
  std::vector<Report> reports_;
  // Of the first reading, for the second: which lists an OR called off.
  std::vector<bool> known_dropped_;
  // The list being read.
  std::string name_;
  std::string head_;  // the fill's INSERT head, which the writer refers to
  std::optional<ChunkWriter> fill_;
  bool fill_while_reading_ = false;
  bool doomed_ = false;
  uint64_t size_at_open_ = 0;  // candidates_size_ when the list opened: its fill's room
  Change change_ = Change::Kept;
};

}  // namespace quillet::rewrite
