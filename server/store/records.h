/*
 * Maps rows to records, and carries a whole store from one database to another. Row ids belong to
 * one database, so read_contents replaces each workspace id with its slug, and import_contents
 * looks the slug up again in the target. The small helpers above them fix how unsigned numbers and
 * absent labels look in a column. Neither template opens a transaction: the caller does, and a
 * query's error is handed straight back to it.
 */
#pragma once

// What both stores read and write the same way: the mapping of rows to records, and the
// reading and adding of a store's whole contents for `store copy`. `Db` is a connection with
// `query(sql, params)` answering SqlRows, "?" placeholders in the SQL.

#include <string>
#include <utility>

#include "store/sql_value.h"
#include "store/store.h"

namespace quillet::server::records {

// Integers are signed in both stores; the full unsigned range survives a round trip through the bits.
inline int64_t to_column(uint64_t value) { return static_cast<int64_t>(value); }
// UINT64_MAX, for instance, is stored as -1 and comes back as UINT64_MAX. SQL itself sees the
// signed number, so comparing or sorting on such a column would misplace large values. A NULL or
// text column makes std::get throw.
inline uint64_t from_column(const SqlValue& value) { return static_cast<uint64_t>(std::get<int64_t>(value)); }

// Reads by position: a query must select id, name, upstream_base_url and min_in_list_items first,
// in this order. Further columns may follow, and callers read those themselves.
inline Destination destination_of(const SqlRow& row) {
  return Destination{std::get<std::string>(row[0]), std::get<std::string>(row[1]), std::get<std::string>(row[2]),
                     from_column(row[3])};
}

// NULL becomes an absent value, while an empty text stays present.
inline std::optional<std::string> optional_text(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

inline SqlValue text_or_null(const std::optional<std::string>& text) {
  return text ? SqlValue(*text) : SqlValue(nullptr);
}

// Within one read snapshot.
template <class Db>
Outcome<StoreContents> read_contents(Db& db) {
  // These are three separate queries. Without a shared snapshot, a workspace committed after the
  // first could still show up through its key in the second, and the import would then meet a slug
  // that the contents do not list.
  StoreContents contents;
  auto workspaces = db.query("SELECT slug, created_at FROM workspaces ORDER BY id");
  if (!workspaces) return std::unexpected(workspaces.error());
  for (const auto& row : *workspaces) {
    contents.workspaces.push_back({std::get<std::string>(row[0]), std::get<std::string>(row[1])});
  }
  auto keys = db.query(
      "SELECT w.slug, k.key_hash, k.preview, k.label, k.created_at FROM api_keys k "
      "JOIN workspaces w ON w.id = k.workspace_id ORDER BY k.id");
  if (!keys) return std::unexpected(keys.error());
  for (const auto& row : *keys) {
    contents.keys.push_back({std::get<std::string>(row[0]), std::get<std::string>(row[1]),
                             std::get<std::string>(row[2]), optional_text(row[3]), std::get<std::string>(row[4])});
  }
  // The slug and creation time come fifth and sixth, behind the four columns destination_of
  // expects. Sorting by seq gives the creation order that an import has to repeat.
  auto destinations = db.query(
      "SELECT d.id, d.name, d.upstream_base_url, d.min_in_list_items, w.slug, d.created_at FROM destinations d "
      "JOIN workspaces w ON w.id = d.workspace_id ORDER BY d.seq");
  if (!destinations) return std::unexpected(destinations.error());
  for (const auto& row : *destinations) {
    contents.destinations.push_back({std::get<std::string>(row[4]), destination_of(row), std::get<std::string>(row[5])});
  }
  return contents;
}

// Only builds the error. That nothing was copied becomes true when the caller rolls back the rows
// inserted before the conflict.
inline Error conflict(std::string what) {
  what += " already exists in the target store with other contents; nothing was copied";
  return Error::message(std::move(what));
}

// Within one write transaction: any failure must roll the whole import back.
template <class Db>
Outcome<CopyCounts> import_contents(Db& db, const StoreContents& contents) {
  CopyCounts counts;
  // Tells a failed query (an error) from an unknown slug (an empty optional).
  auto workspace_id = [&](const std::string& slug) -> Outcome<std::optional<int64_t>> {
    auto rows = db.query("SELECT id FROM workspaces WHERE slug = ?", {slug});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<int64_t>();
    return std::optional<int64_t>(std::get<int64_t>((*rows)[0][0]));
  };
  // The workspaces are imported first, so a miss here means that the contents name a slug they do
  // not list and the target does not have it either.
  auto known_workspace = [&](const std::string& slug) -> Outcome<int64_t> {
    auto id = workspace_id(slug);
    if (!id) return std::unexpected(id.error());
    if (!*id) return fail("the source store names workspace " + slug + " but does not hold it");
    return **id;
  };

  for (const auto& w : contents.workspaces) {
    // The same workspace copied earlier keeps its creation time; another of that slug does not.
    auto rows = db.query("SELECT created_at FROM workspaces WHERE slug = ?", {w.slug});
    if (!rows) return std::unexpected(rows.error());
    if (!rows->empty()) {
      if (std::get<std::string>((*rows)[0][0]) != w.created_at) return std::unexpected(conflict("workspace " + w.slug));
      continue;
    }
    // The creation time is written explicitly, since a repeated import compares it to recognise
    // the workspace.
    auto added = db.query("INSERT INTO workspaces(slug, created_at) VALUES (?, ?)", {w.slug, w.created_at});
    if (!added) return std::unexpected(added.error());
    ++counts.workspaces;
  }

  for (const auto& k : contents.keys) {
    auto workspace = known_workspace(k.workspace);
    if (!workspace) return std::unexpected(workspace.error());
    auto rows = db.query("SELECT workspace_id, preview, label FROM api_keys WHERE key_hash = ?", {k.key_hash});
    if (!rows) return std::unexpected(rows.error());
    if (!rows->empty()) {
      const auto& row = (*rows)[0];
      // The creation time is not compared. Two absent labels are equal; an absent one and "ops"
      // are a conflict.
      if (std::get<int64_t>(row[0]) != *workspace || std::get<std::string>(row[1]) != k.preview ||
          optional_text(row[2]) != k.label) {
        return std::unexpected(conflict("key " + k.preview + " of workspace " + k.workspace));
      }
      continue;
    }
    auto added = db.query(
        "INSERT INTO api_keys(workspace_id, key_hash, preview, label, created_at) VALUES (?, ?, ?, ?, ?)",
        {*workspace, k.key_hash, k.preview, text_or_null(k.label), k.created_at});
    if (!added) return std::unexpected(added.error());
    ++counts.keys;
  }

  for (const auto& d : contents.destinations) {
    auto workspace = known_workspace(d.workspace);
    if (!workspace) return std::unexpected(workspace.error());
    // Looked up by id alone, so an id held by another workspace is found too and reported as a
    // conflict. A destination edited in the target since an earlier copy, say from 5 list items to
    // 0, also stops the import.
    auto rows = db.query(
        "SELECT id, name, upstream_base_url, min_in_list_items, workspace_id FROM destinations WHERE id = ?",
        {d.destination.id});
    if (!rows) return std::unexpected(rows.error());
    if (!rows->empty()) {
      const auto& row = (*rows)[0];
      const Destination there = destination_of(row);
      if (std::get<int64_t>(row[4]) != *workspace || there.name != d.destination.name ||
          there.upstream_base_url != d.destination.upstream_base_url ||
          there.min_in_list_items != d.destination.min_in_list_items) {
        return std::unexpected(conflict("destination " + d.destination.id + " of workspace " + d.workspace));
      }
      continue;
    }
    // No seq is given, so the order of these inserts is what carries the creation order over.
    auto added = db.query(
        "INSERT INTO destinations(id, workspace_id, name, upstream_base_url, min_in_list_items, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {d.destination.id, *workspace, d.destination.name, d.destination.upstream_base_url,
         to_column(d.destination.min_in_list_items), d.created_at});
    if (!added) return std::unexpected(added.error());
    ++counts.destinations;
  }
  return counts;
}

}  // namespace quillet::server::records
