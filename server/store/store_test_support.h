#pragma once

// Where a test's store lives: a SQLite file in a scratch directory, or a fresh database on the
// process's throw-away PostgreSQL cluster (tests/support/cluster.h).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "cluster.h"
#include "scratch_dir.h"
#include "store/open_store.h"
#include "store/postgres_connection.h"

namespace quillet::server {

class StorePlace {
 public:
  ::testing::AssertionResult make(StoreUrl::Kind kind) {
    if (kind == StoreUrl::Kind::kSqlite) {
      dir_.emplace("quillet-store-");
      target_ = (dir_->path() / "q.db").string();
      url_ = "sqlite:" + target_;
      return ::testing::AssertionSuccess();
    }
    std::string error;
    test_support::Cluster& cluster = test_support::shared_cluster(error);
    if (!error.empty()) {
      return ::testing::AssertionFailure() << "cannot start a PostgreSQL cluster (scripts/setup.sh installs it): "
                                         << error;
    }
    auto admin = PgConnection::connect(cluster.conninfo(), std::chrono::seconds(10));
    if (!admin) return ::testing::AssertionFailure() << admin.error().text();
    static std::atomic<int> made = 0;
    const std::string name = "store_" + std::to_string(getpid()) + "_" + std::to_string(made++);
    if (auto created = admin->execute("CREATE DATABASE " + name); !created) {
      return ::testing::AssertionFailure() << created.error().text();
    }
    std::string socket;
    for (const char c : cluster.socket_dir()) socket += c == '/' ? std::string("%2F") : std::string(1, c);
    url_ = "postgresql:///" + name + "?host=" + socket + "&user=postgres";
    target_ = url_;
    return ::testing::AssertionSuccess();
  }

  // As --store takes it.
  const std::string& url() const { return url_; }
  // The SQLite file, or the URL libpq connects to.
  const std::string& target() const { return target_; }

 private:
  std::optional<ScratchDir> dir_;
  std::string url_;
  std::string target_;
};

}  // namespace quillet::server
