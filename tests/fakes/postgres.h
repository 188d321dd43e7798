// A throwaway PostgreSQL cluster for tests: one per test program, started on
// first use in a fresh directory under /tmp and removed when the program
// exits. The server listens on 127.0.0.1 at a free port and on a socket in
// that directory, trusts every local login and never syncs to disk. Each
// test takes a database of its own (table names are fixed by the code under
// test, so tests cannot share one).
//
//   std::string why;
//   fakes::Postgres* pg = fakes::Postgres::Shared(&why);
//   ASSERT_NE(pg, nullptr) << why;
//   std::string url = pg->NewDatabase("reopen", &why);
//   ASSERT_FALSE(url.empty()) << why;
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace tarqo::fakes {

class Postgres {
 public:
  // The program's cluster, started on the first call. Null when it cannot
  // start; *why then says what failed (binaries missing, initdb, pg_ctl).
  static Postgres* Shared(std::string* why);

  int Port() const { return port_; }
  // The directory of the server's socket (also the cluster's directory).
  const std::string& SocketDir() const { return dir_; }

  // "postgres://USER[:PASSWORD]@127.0.0.1:PORT/DATABASE?sslmode=disable".
  std::string URL(const std::string& database, const std::string& user = "postgres",
                  const std::string& password = "") const;

  // The database a URL of URL() or NewDatabase() names.
  static std::string DatabaseOf(const std::string& url);

  // Creates an empty database whose name starts with hint (letters, digits
  // and "_" only) and gives its URL as the superuser; "" on failure, with *why set.
  // options follow CREATE DATABASE's name (kIcuDatabase, say).
  std::string NewDatabase(const std::string& hint, std::string* why, const std::string& options = "");

  // Options of a database whose texts sort by an ICU collation: "_x", "a",
  // "Ab", "b", "B" where byte order gives "Ab", "B", "_x", "a", "b".
  static constexpr const char* kIcuDatabase = "LOCALE_PROVIDER icu ICU_LOCALE 'en-US' TEMPLATE template0";

  // Runs SQL as the superuser in the database; "" on success, else the
  // server's error text.
  std::string Exec(const std::string& database, const std::string& sql) const;

 private:
  Postgres() = default;
  std::string Start();
  void Stop();

  std::string dir_;
  int port_ = 0;
  int databases_ = 0;
  int ownerPid_ = 0;
};

// A listener on 127.0.0.1 that lets every client log in (no password asked)
// and then reads whatever it sends without ever answering: a server that
// took a query and hangs. Connections stay open until it is destroyed.
class SilentPostgres {
 public:
  SilentPostgres();
  ~SilentPostgres();
  SilentPostgres(const SilentPostgres&) = delete;
  SilentPostgres& operator=(const SilentPostgres&) = delete;
  // "postgres://postgres@127.0.0.1:<port>/silent?sslmode=disable&gssencmode=disable".
  std::string URL() const;
  // Logins completed so far.
  int Logins() const { return logins_; }

 private:
  void Serve();

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> logins_{0};
  std::thread thread_;
};

}  // namespace tarqo::fakes
