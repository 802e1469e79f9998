#pragma once

#include <string>
#include <sys/types.h>

namespace quillet::test_support {

// A throw-away PostgreSQL cluster listening only on a Unix socket in a temporary directory.
// A watchdog process stops it and removes the directory when this process ends, however it
// ends: a failed assertion or a sanitizer abort must not leave a server behind.
class Cluster {
 public:
  Cluster() = default;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  ~Cluster() { stop(); }

  // Returns "" on success, else what went wrong (with the server's log when there is one).
  std::string start();
  void stop();

  bool running() const { return watchdog_ > 0; }
  // libpq connection string for the cluster's superuser database.
  std::string conninfo() const;
  // The directory holding the cluster's Unix socket.
  const std::string& socket_dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t watchdog_ = -1;
  int watchdog_pipe_ = -1;
};

// The process's cluster, started on first use; stopped when the tests end.
Cluster& shared_cluster(std::string& error);

}  // namespace quillet::test_support
