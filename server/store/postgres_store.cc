/*
 * Keeps workspaces, API keys and destinations in PostgreSQL, over a bounded pool of connections.
 * open connects and migrates the schema before a store exists, so the other methods can count on
 * the tables. Those methods borrow a connection through with_connection, and the ones that write
 * in several steps wrap them in in_transaction. mutex_ guards idle_ and open_, where open_ counts
 * idle connections, lent ones and those still being made. Failures travel back as Outcome errors,
 * and a lost connection is reported as store_unreachable.
 */
#include "store/postgres_store.h"

#include "store/migrations.h"
#include "store/records.h"

namespace quillet::server {
namespace {

using records::destination_of;
using records::from_column;
using records::text_or_null;
using records::to_column;

constexpr std::string_view kSelectDestination =
    "SELECT id, name, upstream_base_url, min_in_list_items FROM destinations WHERE workspace_id = ? AND id = ?";

}  // namespace

// Brings the schema to the newest version in one transaction and returns that version; a failing
// step rolls back the ones before it too. With one migration, a new store goes from 0 to 1, and a
// store at 1 runs no step and no UPDATE.
Outcome<int64_t> migrate_postgres(PgConnection& db) {
  return in_transaction(db, [&]() -> Outcome<int64_t> {
    // Held until this transaction ends: a second instance waits here, then finds the work done.
    if (auto locked = db.query("SELECT pg_advisory_xact_lock(?)", {kMigrationLock}); !locked)
      return std::unexpected(locked.error());
    if (auto made = db.execute("CREATE TABLE IF NOT EXISTS quillet_schema (version INTEGER NOT NULL)"); !made)
      return std::unexpected(made.error());
    // Read only after the lock is held: read earlier, the version could be one that another
    // instance is just replacing.
    auto rows = db.query("SELECT version FROM quillet_schema");
    if (!rows) return std::unexpected(rows.error());
    int64_t current = 0;
    // No row means the table is new. The row is inserted now because the UPDATE below changes an
    // existing row and would not add one.
    if (rows->empty()) {
      if (auto first = db.query("INSERT INTO quillet_schema(version) VALUES (0)"); !first)
        return std::unexpected(first.error());
    } else {
      current = std::get<int64_t>((*rows)[0][0]);
    }
    if (current > static_cast<int64_t>(kMigrations.size())) return fail(newer_schema_message(current));
    for (auto version = static_cast<size_t>(current); version < kMigrations.size(); ++version) {
      // Goes through execute because an entry holds several statements, while query takes one.
      if (auto done = db.execute(kMigrations[version].postgresql); !done) return std::unexpected(done.error());
    }
    const auto newest = static_cast<int64_t>(kMigrations.size());
    if (current != newest) {
      if (auto bumped = db.query("UPDATE quillet_schema SET version = ?", {newest}); !bumped)
        return std::unexpected(bumped.error());
    }
    return newest;
  });
}

// On any failure the local connection closes itself on return, and no store is made.
Outcome<std::unique_ptr<Store>> PostgresStore::open(const std::string& url, const PostgresSettings& settings) {
  auto conn = PgConnection::connect(url, settings.connect_timeout);
  if (!conn) return std::unexpected(conn.error());
  if (auto migrated = migrate_postgres(*conn); !migrated) return std::unexpected(migrated.error());
  std::unique_ptr<PostgresStore> store(new PostgresStore(url, settings));
  // The migrated connection becomes the first of the pool, and open_ must count it. No lock is
  // needed, as no other caller has the store yet.
  store->idle_.push_back(std::make_unique<PgConnection>(std::move(*conn)));
  store->open_ = 1;
  return std::unique_ptr<Store>(std::move(store));
}

// A pooled connection the server has closed (a restart, an outage) is found before it is lent,
// and dropped with every other idle one, which went the same way: the call opens a new one. A
// call whose connection is lost, or that cannot open one, fails as store_unreachable.
template <class F>
auto PostgresStore::with_connection(F&& body) -> decltype(body(std::declval<PgConnection&>())) {
  std::unique_ptr<PgConnection> conn;
  {
    std::unique_lock lock(mutex_);
    // Sleeps while nothing is idle and the pool is full. There is no time limit: a waiter goes on
    // when another call gives back its connection or its slot.
    returned_.wait(lock, [&] { return !idle_.empty() || open_ < settings_.pool_size; });
    while (!conn && !idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
      if (!conn->still_open()) {
        conn.reset();
        // The popped connection is no longer in idle_, hence the + 1. With 4 open, 1 lent and 3
        // idle, the pop leaves 2 idle, so 3 are taken off and open_ is 1, the lent one.
        open_ -= idle_.size() + 1;
        idle_.clear();
      }
    }
    if (!conn) ++open_;  // this slot is ours while connecting, outside the lock
  }
  if (!conn) {
    auto made = PgConnection::connect(url_, settings_.connect_timeout);
    if (!made) {
      {
        std::lock_guard lock(mutex_);
        // Gives back the slot taken above; without this, each failed connect would shrink the pool
        // for good.
        --open_;
      }
      returned_.notify_one();
      return std::unexpected(store_unreachable(made.error().text()));
    }
    conn = std::make_unique<PgConnection>(std::move(*made));
  }
  // Runs without the lock, so calls on other connections go on meanwhile.
  auto result = body(*conn);
  // Asked before conn may be moved into the pool. It is also true for a connection left inside a
  // transaction.
  const bool lost = !conn->usable();
  {
    std::lock_guard lock(mutex_);
    // A connection the server dropped is closed; the next caller opens a fresh one.
    if (!lost) idle_.push_back(std::move(conn));
    else --open_;
  }
  returned_.notify_one();
  // A failure on a connection that still works, such as a broken constraint, keeps its own error.
  // A result obtained before the loss still stands.
  if (!result && lost) return std::unexpected(store_unreachable(result.error().text()));
  return result;
}

Outcome<void> PostgresStore::ping() {
  return with_connection([](PgConnection& db) -> Outcome<void> {
    // still_open makes no round trip, so this statement is what shows that the server answers.
    auto rows = db.query("SELECT 1");
    if (!rows) return std::unexpected(rows.error());
    return {};
  });
}

// Returns -1 both when the version cannot be read and when the table has no row.
int64_t PostgresStore::schema_version() {
  auto version = with_connection([](PgConnection& db) -> Outcome<int64_t> {
    auto rows = db.query("SELECT version FROM quillet_schema");
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return -1;
    return std::get<int64_t>((*rows)[0][0]);
  });
  return version ? *version : -1;
}

Outcome<bool> PostgresStore::create_workspace(const std::string& slug, const std::string& key_hash,
                                              const std::string& preview, const std::optional<std::string>& label) {
  return with_connection([&](PgConnection& db) {
    return in_transaction(db, [&]() -> Outcome<bool> {
      // A bootstrap of the same slug running at once waits on the unique index, then inserts nothing.
      auto created =
          db.query("INSERT INTO workspaces(slug) VALUES (?) ON CONFLICT (slug) DO NOTHING RETURNING id", {slug});
      if (!created) return std::unexpected(created.error());
      // No row came back, so the slug is taken. false is a value and not an error: the transaction
      // commits, and no key is added.
      if (created->empty()) return false;
      auto key = db.query("INSERT INTO api_keys(workspace_id, key_hash, preview, label) VALUES (?, ?, ?, ?)",
                          {(*created)[0][0], key_hash, preview, text_or_null(label)});
      if (!key) return std::unexpected(key.error());
      return true;
    });
  });
}

// Adds a key, creating the workspace when the slug is new; the result tells whether it was
// created. If the key insert fails, the new workspace is rolled back with it.
Outcome<bool> PostgresStore::add_key(const std::string& slug, const std::string& key_hash, const std::string& preview,
                                     const std::optional<std::string>& label) {
  return with_connection([&](PgConnection& db) {
    return in_transaction(db, [&]() -> Outcome<bool> {
      auto existing =
          db.query("INSERT INTO workspaces(slug) VALUES (?) ON CONFLICT (slug) DO NOTHING RETURNING id", {slug});
      if (!existing) return std::unexpected(existing.error());
      const bool create = !existing->empty();
      if (!create) {
        // DO NOTHING returns no row for a slug that exists, so its id has to be read separately.
        existing = db.query("SELECT id FROM workspaces WHERE slug = ?", {slug});
        if (!existing) return std::unexpected(existing.error());
        if (existing->empty()) return fail("workspace " + slug + " was removed meanwhile");
      }
      auto key = db.query("INSERT INTO api_keys(workspace_id, key_hash, preview, label) VALUES (?, ?, ?, ?)",
                          {(*existing)[0][0], key_hash, preview, text_or_null(label)});
      if (!key) return std::unexpected(key.error());
      return create;
    });
  });
}

Outcome<std::optional<int64_t>> PostgresStore::workspace_of_key(const std::string& key_hash) {
  // Called before a connection is borrowed, so lookups that then fail go through it as well.
  count_key_lookup();
  return with_connection([&](PgConnection& db) -> Outcome<std::optional<int64_t>> {
    auto rows = db.query("SELECT workspace_id FROM api_keys WHERE key_hash = ?", {key_hash});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<int64_t>();
    return std::optional<int64_t>(std::get<int64_t>((*rows)[0][0]));
  });
}

// Returns false, adding nothing, once the workspace holds max_per_workspace destinations: with a
// limit of 2, a count of 1 inserts and a count of 2 refuses.
Outcome<bool> PostgresStore::add_destination(int64_t workspace, const Destination& d, uint64_t max_per_workspace) {
  return with_connection([&](PgConnection& db) {
    return in_transaction(db, [&]() -> Outcome<bool> {
      // Creates for one workspace take turns on its row, on every instance: the count below
      // then sees every destination committed before.
      auto locked = db.query("SELECT 1 FROM workspaces WHERE id = ? FOR UPDATE", {workspace});
      if (!locked) return std::unexpected(locked.error());
      // Kept apart from the locking statement: at PostgreSQL's default isolation each statement
      // takes its own snapshot, so this one sees rows committed during the wait.
      auto count = db.query("SELECT count(*) FROM destinations WHERE workspace_id = ?", {workspace});
      if (!count) return std::unexpected(count.error());
      if (from_column((*count)[0][0]) >= max_per_workspace) return false;
      auto added = db.query(
          "INSERT INTO destinations(id, workspace_id, name, upstream_base_url, min_in_list_items) "
          "VALUES (?, ?, ?, ?, ?)",
          {d.id, workspace, d.name, d.upstream_base_url, to_column(d.min_in_list_items)});
      if (!added) return std::unexpected(added.error());
      return true;
    });
  });
}

Outcome<std::vector<Destination>> PostgresStore::list_destinations(int64_t workspace) {
  return with_connection([&](PgConnection& db) -> Outcome<std::vector<Destination>> {
    auto rows = db.query(
        "SELECT id, name, upstream_base_url, min_in_list_items FROM destinations WHERE workspace_id = ? ORDER BY seq",
        {workspace});
    if (!rows) return std::unexpected(rows.error());
    std::vector<Destination> out;
    for (const auto& row : *rows) out.push_back(destination_of(row));
    return out;
  });
}

// An id that belongs to another workspace gives an empty optional, the same as an unknown one.
Outcome<std::optional<Destination>> PostgresStore::get_destination(int64_t workspace, const std::string& id) {
  return with_connection([&](PgConnection& db) -> Outcome<std::optional<Destination>> {
    auto rows = db.query(kSelectDestination, {workspace, id});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Destination>();
    return std::optional<Destination>(destination_of((*rows)[0]));
  });
}

Outcome<std::optional<Destination>> PostgresStore::update_destination(int64_t workspace, const std::string& id,
                                                                      const DestinationChange& change) {
  return with_connection([&](PgConnection& db) -> Outcome<std::optional<Destination>> {
    // One statement: absent fields keep the value the row has when it is updated.
    SqlValue min_items = change.min_in_list_items ? SqlValue(to_column(*change.min_in_list_items)) : SqlValue(nullptr);
    auto rows = db.query(
        "UPDATE destinations SET name = COALESCE(?, name), upstream_base_url = COALESCE(?, upstream_base_url), "
        "min_in_list_items = COALESCE(?::bigint, min_in_list_items) WHERE workspace_id = ? AND id = ? "
        "RETURNING id, name, upstream_base_url, min_in_list_items",
        {text_or_null(change.name), text_or_null(change.upstream_base_url), min_items, workspace, id});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Destination>();
    return std::optional<Destination>(destination_of((*rows)[0]));
  });
}

Outcome<bool> PostgresStore::delete_destination(int64_t workspace, const std::string& id) {
  return with_connection([&](PgConnection& db) -> Outcome<bool> {
    auto deleted = db.query("DELETE FROM destinations WHERE workspace_id = ? AND id = ?", {workspace, id});
    if (!deleted) return std::unexpected(deleted.error());
    // Read while the connection is still lent, since the next caller's query overwrites the count.
    return db.changes() > 0;
  });
}

Outcome<StoreContents> PostgresStore::contents() {
  return with_connection([&](PgConnection& db) -> Outcome<StoreContents> {
    // Begun by hand because in_transaction issues a plain BEGIN. REPEATABLE READ gives all the
    // reads one snapshot, so a concurrent write cannot show up in one table and be missing from
    // another.
    if (auto begun = db.execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !begun)
      return std::unexpected(begun.error());
    auto contents = records::read_contents(db);
    (void)db.execute(contents ? "COMMIT" : "ROLLBACK");
    // The outcome of ending the transaction is ignored, as the rows are already in memory; if it
    // stayed open, usable() is false and the connection is dropped.
    return contents;
  });
}

Outcome<CopyCounts> PostgresStore::import(const StoreContents& contents) {
  return with_connection([&](PgConnection& db) {
    // One transaction around the whole import, so a failure midway leaves none of the copied
    // records behind.
    return in_transaction(db, [&] { return records::import_contents(db, contents); });
  });
}

}  // namespace quillet::server
