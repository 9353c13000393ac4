#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct st_mysql;

namespace db {

// One endpoint: a MariaDB/MySQL connection whose server, port, database, user,
// password and TLS options come from one group of a MySQL option file
// (defaults: port 3306, database beleza, user root). Created closed.
// Compressed as the group's `compress` says, else when the server is on
// another machine (db::compressionFor).
// Character set utf8mb4. Not copyable; owns its handle.
class Connection {
 public:
  // `label` names the endpoint in error messages ("Central", "Filial Juazeiro").
  Connection(std::string settingsFile, std::string group, std::string label);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connected := true opens the connection; on an open one it only checks that
  // the server is still there and reopens once, silently, when it is not.
  // Connected := false closes it. Throws db::Error on failure.
  void SetConnected(bool value);
  bool Connected() const;

  const std::string& settingsFile() const { return settingsFile_; }
  void setSettingsFile(std::string path);  // closes the connection
  const std::string& group() const { return group_; }
  const std::string& label() const { return label_; }
  // Seconds a statement waits for a lock held by another session (from the
  // settings when last opened).
  unsigned lockWaitTimeout() const { return lockWaitTimeout_; }
  // Seconds to wait before each new attempt after losing the connection
  // mid-run (from the settings when last opened; empty: none).
  const std::vector<unsigned>& reconnectWaits() const { return reconnectWaits_; }

  // Cuts the open connection's socket, so that a statement another thread is
  // waiting on fails at once; safe to call from any thread while the owner's
  // thread is blocked on it, opening included (the open then fails). The
  // connection is then gone (the next open reconnects). Never throws.
  void cancel() noexcept;

  // Runs a statement that returns no rows (text protocol). Throws db::Error.
  void execute(const std::string& sql);
  // Transactions for batched work: autocommit off/on, commit, rollback.
  void setAutocommit(bool on);
  void commit();
  void rollback() noexcept;  // best effort; never throws
  // Whether the last answer said a transaction is open (no round trip).
  bool inTransaction() const;

  // True when the server is MariaDB's, not MySQL's (no round trip).
  bool isMariaDB() const;
  // The session variable that holds the transaction isolation level on this
  // server ("tx_isolation", "transaction_isolation"). A session opens at
  // READ COMMITTED. Requires an open connection.
  std::string isolationVariable() const;

  // True when the server executes one statement for many rows of values in
  // one round trip (MariaDB 10.2 and later; MySQL servers do not).
  bool supportsArrayBinding() const;

  // Warnings the last statement left on this connection, and their text
  // ("Warning 1265: Data truncated for column 'x' at row 1"), read from the
  // server. Throws db::Error.
  unsigned warningCount() const;
  std::vector<std::string> warnings();

  // True when the open connection compresses its traffic (the client
  // protocol's compression, as the library negotiated it). Throws when closed.
  bool compressed() const;

  // Bytes this connection's socket has carried both ways since it opened
  // (TLS and compression included), as the system counts them: no round
  // trip. -1 when the system does not tell (a local socket, or no TCP
  // counters). Requires an open connection.
  std::int64_t wireBytes() const;

  // How the last open reached the server, kept after close: TLS or plain
  // text, whether the server's certificate was checked (a CA, or a
  // fingerprint), and whether the host is another machine.
  struct Link {
    bool opened = false;
    bool encrypted = false;
    bool verified = false;
    bool remote = false;
  };
  const Link& link() const { return link_; }
  // The server's id of the session the last open made (kept after close).
  // Any thread: a run asks it of a connection that may still be opening.
  unsigned long sessionId() const { return sessionId_; }

  // Server version text, e.g. "10.11.6-MariaDB". Requires an open connection.
  std::string serverInfo() const;
  // The same as a number, e.g. 101106. Requires an open connection.
  unsigned long serverVersion() const;

  // The raw handle, for db's own classes only. Throws when closed.
  st_mysql* handle() const;
  // Bumped on every (re)open: statements prepared on an older handle are gone.
  unsigned generation() const { return generation_; }

 private:
  void open();
  st_mysql* connect(st_mysql* m, unsigned long flags, unsigned limitSeconds);
  st_mysql* connectBlocking(st_mysql* m, unsigned long flags);
  // The library's wait on the socket while connectBlocking runs on this thread.
  int waitWhileOpening(std::intptr_t socket, bool reading, int ms);
  void close() noexcept;

  std::string settingsFile_;
  std::string group_;
  std::string label_;
  Link link_;
  std::atomic<unsigned long> sessionId_{0};
  struct Handle;
  std::unique_ptr<Handle> handle_;
  // cancel() may come from another thread while the owner opens or closes.
  mutable std::mutex handleMutex_;
  std::atomic<bool> openCancelled_{false};
  // A duplicate of the socket of an opening under way, so that cancel() can
  // cut a handshake the library waits on without its poll: ours to close,
  // it never names another socket (under handleMutex_).
  std::intptr_t openingSocket_ = -1;  // platform::Socket, held while connecting
  unsigned generation_ = 0;
  unsigned lockWaitTimeout_ = 0;
  std::vector<unsigned> reconnectWaits_;
};

// TLS that does not check the server still has OpenSSL read the system's
// whole list of certificate authorities at every opening: some 20 ms of CPU
// on the way of each connection. Called first thing, before any thread starts:
// when no connection of the settings file checks a server against that list,
// OpenSSL gets an empty one instead (through SSL_CERT_FILE); a connection
// that needs the list later (the file changed) gives it back, for the rest
// of the process.
void skipSystemAuthoritiesUnlessNeeded(const std::string& settingsPath);

}  // namespace db
