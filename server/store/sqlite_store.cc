/*
 * Keeps workspaces, key hashes and destinations in a SQLite file. A change locks mutex_ and runs a
 * lambda through in_transaction on db_; an error returned from the lambda undoes what it wrote,
 * while a plain false reports a refusal. Lookups go through read(), which lends a separate
 * connection and leaves mutex_ alone. Copying a whole store uses the same two paths around the
 * shared functions in records.
 */
#include "store/sqlite_store.h"

#include <filesystem>

#include "store/records.h"

namespace quillet::server {
namespace {

using records::destination_of;
using records::from_column;
using records::to_column;

// The columns stand in the order destination_of reads them. Filtering by workspace as well as id
// makes another workspace's destination look like a missing one.
constexpr std::string_view kSelectDestination =
    "SELECT id, name, upstream_base_url, min_in_list_items FROM destinations WHERE workspace_id = ? AND id = ?";

}  // namespace

// The path is kept beside the open connection because read() opens further connections from it
// later.
Outcome<std::unique_ptr<Store>> SqliteStore::open(const std::string& path) {
  auto db = Database::open(path);
  if (!db) return std::unexpected(db.error());
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Store>(new SqliteStore(std::move(*db), path));
}

Outcome<std::unique_ptr<Store>> Store::open(const std::string& path) { return SqliteStore::open(path); }

Outcome<std::unique_ptr<Store>> Store::open_data_dir(const std::string& dir) {
  std::error_code fs_error;
  // Missing parents are created too, and a directory that already exists is no error, so later
  // starts pass through here as well.
  std::filesystem::create_directories(dir, fs_error);
  if (fs_error) {
    std::string message = "cannot create data directory ";
    message += dir;
    message += ": ";
    message += fs_error.message();
    return std::unexpected(Error::platform(std::move(message)));
  }
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, fs_error);
  return open(dir + "/quillet.db");
}

// Three overlapping reads on a new store open three connections, which later reads then reuse. The
// result type is that of `body`, which must be an Outcome so that a failure to open can be
// returned through it.
template <class F>
auto SqliteStore::read(F&& body) -> decltype(body(std::declval<Database&>())) {
  std::unique_ptr<Database> reader;
  {
    // Held only while taking a connection: opening one or running the query under this lock would
    // make reads wait for each other.
    std::lock_guard lock(readers_mutex_);
    if (!readers_.empty()) {
      reader = std::move(readers_.back());
      readers_.pop_back();
    }
  }
  if (!reader) {
    auto opened = Database::open_reader(path_);
    if (!opened) return std::unexpected(opened.error());
    reader = std::make_unique<Database>(std::move(*opened));
  }
  auto result = body(*reader);
  // The connection goes back even when `body` returned an error, so `body` must leave no
  // transaction open on it. The next borrower would inherit that.
  std::lock_guard lock(readers_mutex_);
  readers_.push_back(std::move(reader));
  return result;
}

// Asks the writer's connection, so it waits for a change in progress.
int64_t SqliteStore::schema_version() {
  std::lock_guard lock(mutex_);
  return db_.schema_version();
}

Outcome<bool> SqliteStore::create_workspace(const std::string& slug, const std::string& key_hash,
                                      const std::string& preview, const std::optional<std::string>& label) {
  std::lock_guard lock(mutex_);
  return in_transaction(db_, [&]() -> Outcome<bool> {
    auto taken = db_.query("SELECT 1 FROM workspaces WHERE slug = ?", {slug});
    if (!taken) return std::unexpected(taken.error());
    if (!taken->empty()) return false;
    // RETURNING hands back the new id that the key row needs, without a second query.
    auto created = db_.query("INSERT INTO workspaces(slug) VALUES (?) RETURNING id", {slug});
    if (!created) return std::unexpected(created.error());
    const int64_t workspace = std::get<int64_t>((*created)[0][0]);
    // A hash that is already in use fails here, and the error takes the workspace inserted above
    // back out with it.
    if (auto key = insert_key(workspace, key_hash, preview, label); !key) return std::unexpected(key.error());
    return true;
  });
}

Outcome<bool> SqliteStore::add_key(const std::string& slug, const std::string& key_hash, const std::string& preview,
                             const std::optional<std::string>& label) {
  std::lock_guard lock(mutex_);
  return in_transaction(db_, [&]() -> Outcome<bool> {
    auto existing = db_.query("SELECT id FROM workspaces WHERE slug = ?", {slug});
    if (!existing) return std::unexpected(existing.error());
    // Remembered now, because `existing` is overwritten by the insert below and then holds a row
    // in both cases. For a new slug the method returns true, for the next key of that slug false.
    const bool create = existing->empty();
    if (create) {
      existing = db_.query("INSERT INTO workspaces(slug) VALUES (?) RETURNING id", {slug});
      if (!existing) return std::unexpected(existing.error());
    }
    const int64_t workspace = std::get<int64_t>((*existing)[0][0]);
    if (auto key = insert_key(workspace, key_hash, preview, label); !key) return std::unexpected(key.error());
    return create;
  });
}

// Takes no lock of its own: both callers hold mutex_, which is not recursive, so locking it again
// here would deadlock.
Outcome<void> SqliteStore::insert_key(int64_t workspace, const std::string& key_hash, const std::string& preview,
                                const std::optional<std::string>& label) {
  SqlValue label_value = label ? SqlValue(*label) : SqlValue(nullptr);
  auto key = db_.query("INSERT INTO api_keys(workspace_id, key_hash, preview, label) VALUES (?, ?, ?, ?)",
                       {workspace, key_hash, preview, label_value});
  if (!key) return std::unexpected(key.error());
  return {};
}

// Counted before the read, so unknown hashes and failed lookups count too. An unknown hash is a
// success with an empty optional, not an error.
Outcome<std::optional<int64_t>> SqliteStore::workspace_of_key(const std::string& key_hash) {
  count_key_lookup();
  return read([&](Database& db) -> Outcome<std::optional<int64_t>> {
    auto rows = db.query("SELECT workspace_id FROM api_keys WHERE key_hash = ?", {key_hash});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<int64_t>();
    return std::optional<int64_t>(std::get<int64_t>((*rows)[0][0]));
  });
}

Outcome<bool> SqliteStore::add_destination(int64_t workspace, const Destination& d, uint64_t max_per_workspace) {
  std::lock_guard lock(mutex_);
  // Counted in the transaction that inserts: creates running side by side cannot both pass.
  return in_transaction(db_, [&]() -> Outcome<bool> {
    auto count = db_.query("SELECT count(*) FROM destinations WHERE workspace_id = ?", {workspace});
    if (!count) return std::unexpected(count.error());
    // With a limit of 5, a count of 4 lets the fifth destination in, and a count of 5 refuses the
    // sixth. A limit of 0 refuses every one. A duplicate id below the limit is an error from the
    // insert rather than false.
    if (from_column((*count)[0][0]) >= max_per_workspace) return false;
    auto added = db_.query(
        "INSERT INTO destinations(id, workspace_id, name, upstream_base_url, min_in_list_items) VALUES (?, ?, ?, ?, ?)",
        {d.id, workspace, d.name, d.upstream_base_url, to_column(d.min_in_list_items)});
    if (!added) return std::unexpected(added.error());
    return true;
  });
}

// A workspace without destinations, or an id that no workspace has, gives an empty list.
Outcome<std::vector<Destination>> SqliteStore::list_destinations(int64_t workspace) {
  return read([&](Database& db) -> Outcome<std::vector<Destination>> {
    auto rows = db.query(
        "SELECT id, name, upstream_base_url, min_in_list_items FROM destinations WHERE workspace_id = ? ORDER BY seq",
        {workspace});
    if (!rows) return std::unexpected(rows.error());
    std::vector<Destination> out;
    for (const auto& row : *rows) out.push_back(destination_of(row));
    return out;
  });
}

// Takes the connection as a parameter: get_destination passes a borrowed reader,
// update_destination passes db_ so that it reads inside its own transaction.
Outcome<std::optional<Destination>> SqliteStore::find(Database& db, int64_t workspace, const std::string& id) {
  auto rows = db.query(kSelectDestination, {workspace, id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Destination>();
  return std::optional<Destination>(destination_of((*rows)[0]));
}

Outcome<std::optional<Destination>> SqliteStore::get_destination(int64_t workspace, const std::string& id) {
  return read([&](Database& db) { return find(db, workspace, id); });
}

// Reads the row, merges the change and writes all three fields back in one transaction. Split up,
// two partial updates could each write back the other's old value.
Outcome<std::optional<Destination>> SqliteStore::update_destination(int64_t workspace, const std::string& id,
                                                              const DestinationChange& change) {
  std::lock_guard lock(mutex_);
  return in_transaction(db_, [&]() -> Outcome<std::optional<Destination>> {
    auto found = find(db_, workspace, id);
    // Passes on both a failed query and an empty optional, the latter meaning that this workspace
    // has no such destination.
    if (!found || !*found) return found;
    Destination d = **found;
    if (change.name) d.name = *change.name;
    if (change.upstream_base_url) d.upstream_base_url = *change.upstream_base_url;
    // Tests whether a value is present, not whether it is nonzero: a change to 0 is applied.
    if (change.min_in_list_items) d.min_in_list_items = *change.min_in_list_items;
    auto updated = db_.query(
        "UPDATE destinations SET name = ?, upstream_base_url = ?, min_in_list_items = ? WHERE workspace_id = ? AND id = ?",
        {d.name, d.upstream_base_url, to_column(d.min_in_list_items), workspace, id});
    if (!updated) return std::unexpected(updated.error());
    return std::optional<Destination>(std::move(d));
  });
}

Outcome<bool> SqliteStore::delete_destination(int64_t workspace, const std::string& id) {
  std::lock_guard lock(mutex_);
  return in_transaction(db_, [&]() -> Outcome<bool> {
    auto deleted = db_.query("DELETE FROM destinations WHERE workspace_id = ? AND id = ?", {workspace, id});
    if (!deleted) return std::unexpected(deleted.error());
    // Must directly follow the DELETE, still under mutex_, since another changing statement on db_
    // would replace the count. A second delete of the same id finds 0 rows and returns false.
    return db_.changes() > 0;
  });
}

Outcome<StoreContents> SqliteStore::contents() {
  return read([&](Database& db) -> Outcome<StoreContents> {
    // One read transaction: the three tables as of one commit.
    if (auto begun = db.execute("BEGIN"); !begun) return std::unexpected(begun.error());
    // An error is kept in `contents` rather than returned at once, so that the COMMIT below still
    // runs and the connection goes back to the pool without an open transaction.
    auto contents = records::read_contents(db);
    (void)db.execute("COMMIT");
    return contents;
  });
}

// Holds mutex_ for the whole import, so other changes through this store wait until it ends. A
// conflict on the last record also undoes the first.
Outcome<CopyCounts> SqliteStore::import(const StoreContents& contents) {
  std::lock_guard lock(mutex_);
  return in_transaction(db_, [&] { return records::import_contents(db_, contents); });
}

}  // namespace quillet::server
