// Databases for the project server's tests: a fresh SQLite file, or a fresh
// database in a private PostgreSQL cluster that the test program starts in a
// temporary folder (initdb and pg_ctl run as the unprivileged user "nobody",
// since the server refuses to run as root), on a free loopback port, and
// stops when the program ends.
//
// Header-only: each test program that needs one is a program of its own.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "projectserver/sql.h"
#include "testsupport/scratch_folder.h"

namespace test_databases {

namespace fs = std::filesystem;

// The folder of initdb and pg_ctl, or "" when PostgreSQL is not installed.
inline std::string PostgresBinaries() {
  std::error_code ec;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(entry.path() / "bin" / "initdb") &&
        fs::exists(entry.path() / "bin" / "pg_ctl")) {
      found.push_back(entry.path() / "bin");
    }
  }
  if (found.empty()) return "";
  std::sort(found.begin(), found.end());
  return found.back().string();
}

inline int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Runs a shell command line built from fixed words and test-made paths only.
inline int Shell(const std::string& command) {
  return std::system(command.c_str());
}

// A private PostgreSQL cluster; skipReason() says why there is none.
class PostgresCluster {
 public:
  PostgresCluster() {
    const std::string bin = PostgresBinaries();
    if (bin.empty()) {
      skip_ = "PostgreSQL server binaries (initdb, pg_ctl) are not installed";
      return;
    }
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      skip_ = "no user \"nobody\" to run the PostgreSQL server as";
      return;
    }
    port_ = FreeLoopbackPort();
    const std::string as = geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup "
                                            "--clear-groups "
                                          : "";
    if (geteuid() == 0 && chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      failure_ = "cannot give " + folder_ + " to nobody";
      return;
    }
    pgctl_ = as + bin + "/pg_ctl -D " + folder_ + "/data";
    const std::string log = folder_ + "/setup.log";
    if (Shell(as + bin + "/initdb -A trust -U tvx -E UTF8 --no-sync -D " + folder_ +
              "/data >" + log + " 2>&1") != 0) {
      failure_ = "initdb failed; see " + log;
      return;
    }
    // fsync stays on: the tests of results kept across a kill rely on it.
    if (Shell(pgctl_ + " -w -l " + folder_ + "/server.log -o \"-h 127.0.0.1 -p " +
              std::to_string(port_) + " -k " + folder_ +
              " -c max_connections=200\" start >>" + log + " 2>&1") != 0) {
      failure_ = "pg_ctl start failed; see " + folder_ + "/server.log";
      return;
    }
    running_ = true;
  }

  ~PostgresCluster() {
    if (running_) Shell(pgctl_ + " -w -m immediate stop >/dev/null 2>&1");
  }

  // Stops and starts the server again (the same data).
  bool Restart() {
    return Shell(pgctl_ + " -w -m fast restart >>" + folder_ + "/setup.log 2>&1") == 0;
  }

  const std::string& skipReason() const { return skip_; }
  const std::string& failure() const { return failure_; }

  // The URL of a new, empty database.
  std::string NewDatabase(std::string* error) {
    static std::atomic<int> counter{0};
    const std::string name = "t" + std::to_string(++counter);
    std::unique_ptr<SqlConnection> admin = OpenPostgres(Url("postgres"), error);
    if (!admin) return "";
    *error = admin->RunScript("CREATE DATABASE " + name);
    return error->empty() ? Url(name) : "";
  }

  std::string Url(const std::string& database) const {
    return "postgresql://tvx@127.0.0.1:" + std::to_string(port_) + "/" + database;
  }

 private:
  const testsupport::ScratchFolder scratch_{"tvx-pg"};  // removed after the stop
  const std::string folder_ = scratch_.path().string();
  std::string pgctl_;
  std::string skip_;
  std::string failure_;
  int port_ = 0;
  bool running_ = false;
};

// The test program's one cluster, started on first use.
inline PostgresCluster& SharedCluster() {
  static PostgresCluster cluster;
  return cluster;
}

// Sets *db to the store a test of engine ("sqlite" or "postgresql") works
// on: a SQLite file in folder, or a new database of the shared cluster. When
// there is no cluster the test is skipped, when it failed the test fails;
// the caller then returns (IsSkipped() or HasFatalFailure()).
inline void ChooseDatabase(const std::string& engine, const fs::path& folder,
                           std::string* db) {
  if (engine != "postgresql") {
    *db = (folder / "project.db").string();
    return;
  }
  PostgresCluster& cluster = SharedCluster();
  if (!cluster.skipReason().empty()) GTEST_SKIP() << cluster.skipReason();
  ASSERT_EQ(cluster.failure(), "");
  std::string error;
  *db = cluster.NewDatabase(&error);
  ASSERT_EQ(error, "");
}

}  // namespace test_databases
