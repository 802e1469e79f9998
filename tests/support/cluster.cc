/*
 * Runs a private PostgreSQL server for the tests and ties its life to a forked watchdog process.
 * Cluster::start() makes the directory, forks the watchdog, then runs initdb and pg_ctl through
 * run(), which captures their output for error texts. Nothing is written to the pipe between the
 * two processes: end of file on it tells the watchdog to stop the server and delete the directory.
 * Cluster::stop() closes the write end and waits for the watchdog to exit. Tests share one
 * instance through shared_cluster(), and a GoogleTest environment stops it after they have run.
 */
#include "cluster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace quillet::test_support {
namespace {

struct Ran {
  int status = -1;  // exit status, or -1 when the program could not be run
  std::string output;
};

// Runs a program with its output (both streams) captured; never through a shell.
Ran run(const std::vector<std::string>& args) {
  Ran ran;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ran.output = std::string("pipe: ") + std::strerror(errno);
    return ran;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 lose the close-on-exec flag, so the program keeps them while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the read loop below would not see end of file.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    // posix_spawnp returns the error number itself instead of setting errno.
    ran.output = args[0] + ": " + std::strerror(spawned);
    return ran;
  }
  char buffer[4096];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) ran.output.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  // The program is reaped only after its output is drained; waiting first could hang on a full
  // pipe.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string bin_dir() {
  const Ran config = run({"pg_config", "--bindir"});
  if (config.status == 0) {
    std::string dir = config.output;
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
    // The directory pg_config names is used only if initdb is in it.
    if (std::filesystem::exists(std::filesystem::path(dir) / "initdb")) return dir;
  }
  return "/usr/lib/postgresql/15/bin";
}

// PostgreSQL refuses to run as root; then its programs run as the postgres user.
std::vector<std::string> as_server_user(std::vector<std::string> args) {
  if (geteuid() != 0) return args;
  // The "--" ends runuser's own options, so flags such as -D reach the wrapped program.
  std::vector<std::string> wrapped = {"runuser", "-u", "postgres", "--"};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return wrapped;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string Cluster::start() {
  if (running()) return {};
  char pattern[] = "/tmp/quillet-pg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
  dir_ = pattern;
  if (geteuid() == 0) {
    const passwd* user = getpwnam("postgres");
    if (user == nullptr) return "running as root and there is no postgres user to run the server as";
    // mkdtemp gives the directory to root with mode 0700; the postgres user must own it to create
    // anything inside.
    if (chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) return std::string("chown: ") + std::strerror(errno);
  }

  // The watchdog holds the read end; this process's end closes when it exits, for whatever
  // reason, and the watchdog then stops the server and removes the directory.
  int fds[2];
  // Close-on-exec matters here: a server that inherited the write end would keep the watchdog
  // waiting after the tests exit.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const std::string bin = bin_dir();
  const std::string data = dir_ + "/data";
  const pid_t pid = fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    // The watchdog must drop its own copy of the write end, or it would never see end of file.
    close(fds[1]);
    // Out of the terminal's process group: an interrupt of the tests must still clean up.
    setpgid(0, 0);
    signal(SIGINT, SIG_IGN);
    char byte;
    while (read(fds[0], &byte, 1) != 0 && errno == EINTR) {
    }
    // Without a postmaster.pid no server was started or it has already stopped, and only the
    // directory is left to remove.
    if (std::filesystem::exists(data + "/postmaster.pid")) {
      run(as_server_user({bin + "/pg_ctl", "-D", data, "-m", "immediate", "-s", "stop"}));
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    // _exit skips the exit handlers and static destructors copied from the test process.
    _exit(0);
  }
  close(fds[0]);
  // Set before initdb runs, so stop() also cleans up after a failed start.
  watchdog_ = pid;
  watchdog_pipe_ = fds[1];

  const Ran init = run(as_server_user(
      {bin + "/initdb", "-A", "trust", "-U", "postgres", "--no-sync", "-E", "UTF8", "--no-locale", "-D", data}));
  if (init.status != 0) return "initdb failed:\n" + init.output;
  const std::string log = dir_ + "/server.log";
  // With -w, pg_ctl returns once the server is ready. The -l log takes the server's output;
  // otherwise the server would hold run()'s pipe open.
  const Ran started = run(as_server_user({bin + "/pg_ctl", "-w", "-s", "-D", data, "-l", log, "-o",
                                          "-k " + dir_ + " -c listen_addresses='' -c fsync=off", "start"}));
  if (started.status != 0) return "pg_ctl start failed:\n" + started.output + read_file(log);
  return {};
}

void Cluster::stop() {
  if (!running()) return;
  close(watchdog_pipe_);
  int status = 0;
  // Once this returns, the watchdog has finished its cleanup.
  while (waitpid(watchdog_, &status, 0) < 0 && errno == EINTR) {
  }
  watchdog_ = -1;
  watchdog_pipe_ = -1;
}

// libpq takes a host that begins with a slash as a socket directory.
std::string Cluster::conninfo() const { return "host=" + dir_ + " user=postgres dbname=postgres"; }

namespace {

Cluster cluster;
bool tried = false;
std::string start_error;

class StopCluster : public testing::Environment {
 public:
  void TearDown() override { cluster.stop(); }
};

// Registered before main runs; a listing of the tests sets up no environment, so no server
// starts then.
[[maybe_unused]] testing::Environment* const stop_cluster = testing::AddGlobalTestEnvironment(new StopCluster);

}  // namespace

Cluster& shared_cluster(std::string& error) {
  // Start is tried once; after a failure, later callers get the same error without another
  // attempt.
  if (!tried) {
    tried = true;
    start_error = cluster.start();
  }
  error = start_error;
  return cluster;
}

}  // namespace quillet::test_support
