#include "db/connection.h"

#include <mysql.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "db/check.h"
#include "db/error.h"
#include "db/messages.h"
#include "db/option_file.h"
#include "db/printable.h"
#include "db/settings.h"
#include "platform/platform.h"

namespace db {

using detail::check;

// Named, not anonymous: Handle's field has its type (and the unity build
// would warn of a field of internal type).
namespace detail {
struct CloseMysql {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
}  // namespace detail

namespace {

// The capabilities the client settled on with the server hold CLIENT_COMPRESS
// only when both sides compress.
bool negotiatedCompression(MYSQL* m, std::string_view doing) {
  unsigned long client = 0;
  check(mariadb_get_infov(m, MARIADB_CONNECTION_CLIENT_CAPABILITIES, &client) != 0, m, doing);
  return (client & CLIENT_COMPRESS) != 0;
}

// OpenSSL's name for the file of certificate authorities it trusts.
constexpr const char* kAuthoritiesVariable = "SSL_CERT_FILE";
std::mutex authoritiesLock;
bool authoritiesSkipped = false;
bool authoritiesNeeded = false;                // by a connection: never skipped again
std::optional<std::string> authoritiesBefore;  // the variable's own value, if any

// Setting a variable that exists, or unsetting one, changes the environment
// in place, safe beside the other openings' reads of it; an opening that
// needs the list waits for it here.
void keepSystemAuthorities() {
  std::lock_guard lock(authoritiesLock);
  if (authoritiesSkipped) {
    if (authoritiesBefore)
      platform::setEnvironment(kAuthoritiesVariable, *authoritiesBefore);
    else
      platform::unsetEnvironment(kAuthoritiesVariable);
  }
  authoritiesSkipped = false;
  authoritiesNeeded = true;
}

// Sets the connection's options: our defaults, then the settings file's
// group (`settings.libraryOptions`, read by the library from `options`,
// which must live until the connection is made), then what the file must
// not change.
void setOptions(MYSQL* m, const ConnectionSettings& settings, const std::string& group, const std::string& doing,
                std::optional<OptionText>& options) {
  // Defaults first: the settings file's group overrides them at connect time.
  unsigned int port = 3306;
  unsigned int timeout = 10;
  const std::string setting = msg::settingOptions(doing);
  check(mysql_optionsv(m, MARIADB_OPT_USER, "root") != 0, m, setting);
  check(mysql_optionsv(m, MARIADB_OPT_SCHEMA, "beleza") != 0, m, setting);
  check(mysql_optionsv(m, MARIADB_OPT_PORT, &port) != 0, m, setting);
  check(mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout) != 0, m, setting);
  check(mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr) != 0, m, setting);
  // The library does not read these keys from the file: we do.
  check(mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &settings.readTimeout) != 0, m, setting);
  check(mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &settings.writeTimeout) != 0, m, setting);
  // The library skips `ssl` and a bare `ssl-verify-server-cert`; asked for,
  // they are set here, and a verifying handshake refuses a server without TLS
  // before the password exchange.
  // Without a key asking for it, TLS is still asked for: the library then
  // uses it when the server offers it and falls back to plain text when not.
  const my_bool on = 1;
  if (!settings.tlsOff) check(mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on) != 0, m, setting);
  if (!settings.verifyKey.empty()) check(mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on) != 0, m, setting);
  if (settings.compress) check(mysql_optionsv(m, MYSQL_OPT_COMPRESS, nullptr) != 0, m, setting);
  // The library reads exactly the entries checked above, from one reading of
  // the file: its own reading of `!includedir` finds nothing, and it takes
  // `compress=0` for "on" with no option to undo it.
  try {
    options.emplace(settings.libraryOptions);
  } catch (const Error& e) {
    throw Error(doing + ": " + e.what());
  }
  check(mysql_optionsv(m, MYSQL_READ_DEFAULT_FILE, options->path().c_str()) != 0, m, setting);
  check(mysql_optionsv(m, MYSQL_READ_DEFAULT_GROUP, group.c_str()) != 0, m, setting);
  // After the file, so that the file cannot change it.
  check(mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0, m, setting);
}

// What the settings ask of the link, checked once it is made: TLS, a
// verified server, no compression when it is off. Whether it is encrypted.
bool checkLink(MYSQL* m, const ConnectionSettings& settings, const std::string& settingsFile,
               const std::string& doing) {
  // Without a verifying handshake the library falls back to plain text
  // silently: a key that asks for TLS makes that a refusal.
  const bool encrypted = mysql_get_ssl_cipher(m) != nullptr;
  if (!settings.tlsKey.empty() && !encrypted) throw Error(doing + ": " + msg::tlsMissing(settings.tlsKey));
  if (!settings.verifyKey.empty()) {
    // The file's own `ssl-verify-server-cert=true` reads as 0 in the library.
    my_bool verifying = 0;
    check(mysql_get_optionv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verifying) != 0, m, doing);
    if (!verifying) throw Error(doing + ": " + msg::verificationMissing(settings.verifyKey));
  }
  if (!settings.compress && negotiatedCompression(m, doing))
    throw Error(doing + ": " + msg::compressionNotOff(printable(settingsFile)));
  return encrypted;
}

// Why a connection was not made, in the operator's words when the cause is a
// setting: which to look at, and its value. The library's text follows.
Error connectFailure(MYSQL* m, const ConnectionSettings& s, const std::string& group, const std::string& file,
                     const std::string& doing, std::chrono::steady_clock::duration waited) {
  const Error said = detail::lastError(m, doing);
  const unsigned code = mysql_errno(m);
  const std::string where = "grupo [" + printable(group) + "] de " + printable(file);
  const std::string host = s.host.empty() ? "localhost" : s.host;
  const auto seconds = static_cast<unsigned>(
      std::max<long long>(1, (std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() + 500) / 1000));
  std::string hint;
  switch (code) {
    case 1045:  // ER_ACCESS_DENIED_ERROR
    case 1698:  // ER_ACCESS_DENIED_NO_PASSWORD_ERROR
      hint = msg::wrongPassword(s.user, where);
      break;
    case 1044: hint = msg::noDatabaseRight(s.user, s.database, where); break;  // ER_DBACCESS_DENIED_ERROR
    case 1049: hint = msg::unknownDatabase(s.database, where); break;          // ER_BAD_DB_ERROR
    case 2005: hint = msg::unknownHost(host, where); break;  // CR_UNKNOWN_HOST
    case 2002:  // CR_CONNECTION_ERROR: the local socket, or TCP refused
      if (s.host.empty() || s.host == "localhost") {
        hint = msg::noLocalServer(where);
        break;
      }
      [[fallthrough]];
    case 2003:  // CR_CONN_HOST_ERROR: refused, or no answer within the limit
    case 2006:
    case 2013:  // lost in the handshake: something answered that is not a server, or went silent
      if (seconds + 1 >= s.connectTimeout)
        hint = msg::noAnswer(host, s.port, seconds, where);
      else
        hint = code == 2002 || code == 2003 ? msg::nothingListening(host, s.port, where)
                                            : msg::closedEarly(host, s.port, where);
      break;
    default: break;
  }
  if (hint.empty()) return said;
  return Error(doing + ": " + hint + " (detalhe: " + printable(mysql_error(m)) + ")", code);
}

// Whether the server is MySQL's, not MariaDB's; false when it cannot be told.
bool mysqlServer(MYSQL* m) {
  unsigned long server = 0;
  return mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_CAPABILITIES, &server) == 0 && (server & CLIENT_MYSQL);
}

// The session variable of the transaction isolation level: MariaDB's, and
// MySQL's since 5.7.20 (8.0 has no other).
std::string isolationVariableOf(MYSQL* m) {
  return mysqlServer(m) && mysql_get_server_version(m) >= 50720 ? "transaction_isolation" : "tx_isolation";
}

// The character set again, for a server that ignores the handshake's; in
// one round trip with the lock limits: row locks and table locks held by
// another session end in an error the run can name, before the read limit
// would cut the connection; and a session whose client went silent ends
// within the idle limit, with the locks it holds.
//
// Every session reads at READ COMMITTED: a read takes no shared lock, so a
// row another session holds (a clerk's open transaction) holds up no read
// of ours, and a write by key no gap lock. Where a server needs REPEATABLE
// READ for writes (a binary log in STATEMENT format), the caller asks for it.
void startSession(MYSQL* m, const ConnectionSettings& settings, const std::string& doing) {
  const std::string locks =
      "set names utf8mb4, session innodb_lock_wait_timeout = " + std::to_string(settings.lockWaitTimeout) +
      ", lock_wait_timeout = " + std::to_string(settings.lockWaitTimeout) +
      ", wait_timeout = " + std::to_string(settings.idleTimeout) + ", session " + isolationVariableOf(m) +
      " = 'READ-COMMITTED'";
  check(mysql_real_query(m, locks.data(), locks.size()) != 0, m, doing);
}

}  // namespace

void skipSystemAuthoritiesUnlessNeeded(const std::string& settingsPath) {
  std::lock_guard lock(authoritiesLock);
  if (authoritiesSkipped || authoritiesNeeded || anyNeedsSystemAuthorities(settingsPath)) return;
  if (const char* own = std::getenv(kAuthoritiesVariable)) authoritiesBefore = own;
  platform::setEnvironment(kAuthoritiesVariable, "/dev/null");
  authoritiesSkipped = true;
}

struct Connection::Handle {
  std::unique_ptr<MYSQL, detail::CloseMysql> mysql;
};

Connection::Connection(std::string settingsFile, std::string group, std::string label)
    : settingsFile_(std::move(settingsFile)), group_(std::move(group)), label_(std::move(label)) {}

Connection::~Connection() { close(); }

void Connection::setSettingsFile(std::string path) {
  close();
  settingsFile_ = std::move(path);
}

bool Connection::Connected() const { return handle_ != nullptr; }

void Connection::SetConnected(bool value) {
  if (!value) {
    close();
    return;
  }
  if (handle_) {
    // A connection left idle between runs may have been dropped by the server.
    if (mysql_ping(handle_->mysql.get()) == 0) return;
    const Error lost = detail::lastError(handle_->mysql.get(), msg::checkingConnection(label_));
    if (!lost.connectionLost()) throw lost;
    close();
  }
  open();
}

// Connects without blocking for longer than a tick at a time, so that
// cancel() ends a connection attempt on a silent link at once rather than at
// the connect limit. Null on failure (the handle says why).
MYSQL* Connection::connect(MYSQL* m, unsigned long flags, unsigned limitSeconds) {
  if (!platform::kNonBlockingTls) return connectBlocking(m, flags);
  MYSQL* ret = nullptr;
  int status = mysql_real_connect_start(&ret, m, nullptr, nullptr, nullptr, nullptr, 0, nullptr, flags);
  while (status != 0) {
    const auto socket = static_cast<platform::Socket>(mysql_get_socket(m));
    if (socket != platform::kNoSocket) {
      std::lock_guard lock(handleMutex_);
      if (openingSocket_ == platform::kNoSocket) openingSocket_ = platform::holdSocket(socket);
    }
    int events = 0;
    if (status & MYSQL_WAIT_READ) events |= platform::kReadable;
    if (status & MYSQL_WAIT_WRITE) events |= platform::kWritable;
    if (status & MYSQL_WAIT_EXCEPT) events |= platform::kUrgent;
    // The library names its own limit; should it not, the read limit holds.
    const auto limit =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(status & MYSQL_WAIT_TIMEOUT ? mysql_get_timeout_value_ms(m) : limitSeconds * 1000u);
    int event = 0;
    while (event == 0) {
      if (openCancelled_) {
        mariadb_cancel(m);
        throw Error(msg::connectingTo(label_) + ": " + std::string(msg::kCancelled));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        event = MYSQL_WAIT_TIMEOUT;
        break;
      }
      const int ready = platform::waitSocket(socket, events, static_cast<int>(std::min<long long>(left.count(), 50)));
      if (ready < 0) event = MYSQL_WAIT_TIMEOUT;
      if (ready > 0) {
        if (ready & platform::kReadable) event |= MYSQL_WAIT_READ;
        if (ready & platform::kWritable) event |= MYSQL_WAIT_WRITE;
        if (ready & platform::kUrgent) event |= MYSQL_WAIT_EXCEPT;
        event &= status;
        if (event == 0) event = status & ~MYSQL_WAIT_TIMEOUT;
      }
    }
    status = mysql_real_connect_cont(&ret, m, event);
  }
  return ret;
}

namespace {

// The connection opening on this thread, for the library's wait hook, which
// names only the socket.
thread_local Connection* opening = nullptr;

}  // namespace

// The library connects as if blocking and calls us for each wait: the
// socket is held for cancel(), and each wait is cut into ticks that look at
// the cancel flag. Outside an opening (a statement on another thread) the
// wait is the library's own.
MYSQL* Connection::connectBlocking(MYSQL* m, unsigned long flags) {
  using Wait = int (*)(my_socket, my_bool, int);
  const Wait wait = [](my_socket socket, my_bool reading, int ms) {
    const auto s = static_cast<platform::Socket>(socket);
    if (opening == nullptr) {
      const int ready = platform::waitSocket(s, reading ? platform::kReadable : platform::kWritable, ms > 0 ? ms : -1);
      if (ready == 0) platform::noteSocketTimeout();  // the library names the timeout by it
      return ready > 0 ? 1 : ready;
    }
    return opening->waitWhileOpening(s, reading != 0, ms);
  };
  check(mysql_optionsv(m, MARIADB_OPT_IO_WAIT, wait) != 0, m, msg::settingOptions(msg::connectingTo(label_)));
  struct Opening {
    explicit Opening(Connection* c) { opening = c; }
    ~Opening() { opening = nullptr; }
  } scope(this);
  MYSQL* ret = mysql_real_connect(m, nullptr, nullptr, nullptr, nullptr, 0, nullptr, flags);
  if (openCancelled_) throw Error(msg::connectingTo(label_) + ": " + std::string(msg::kCancelled));
  return ret;
}

int Connection::waitWhileOpening(std::intptr_t socket, bool reading, int ms) {
  {
    std::lock_guard lock(handleMutex_);
    if (openingSocket_ == platform::kNoSocket) openingSocket_ = platform::holdSocket(socket);
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 24 * 3600 * 1000);
  for (;;) {
    if (openCancelled_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      platform::noteSocketTimeout();
      return 0;
    }
    const int ready = platform::waitSocket(socket, reading ? platform::kReadable : platform::kWritable,
                                           static_cast<int>(std::min<long long>(left.count(), 50)));
    if (ready < 0) return -1;
    // A refused connect wakes the wait too: the library takes it for done.
    if (ready > 0) return !reading && platform::takeSocketError(socket) != 0 ? -1 : 1;
  }
}

void Connection::open() {
  openCancelled_ = false;
  struct ClosingSocket {
    Connection& c;
    ~ClosingSocket() {
      std::lock_guard lock(c.handleMutex_);
      if (c.openingSocket_ != platform::kNoSocket) platform::releaseSocket(c.openingSocket_);
      c.openingSocket_ = platform::kNoSocket;
    }
  } closingSocket{*this};
  const std::string doing = msg::connectingTo(label_);
  ConnectionSettings settings;
  try {
    settings = checkSettings(settingsFile_, group_);
  } catch (const Error& e) {
    throw Error(doing + ": " + e.what());
  }

  if (needsSystemAuthorities(settings)) keepSystemAuthorities();

  auto h = std::make_unique<Handle>();
  h->mysql.reset(mysql_init(nullptr));
  if (!h->mysql) throw Error(doing + ": " + std::string(msg::kOutOfMemory));
  MYSQL* m = h->mysql.get();

  std::optional<OptionText> options;
  setOptions(m, settings, group_, doing, options);
  // Matched rows, not changed ones: the run checks that an update reached
  // every row the existence check found.
  const auto began = std::chrono::steady_clock::now();
  if (!connect(m, CLIENT_FOUND_ROWS, settings.readTimeout))
    throw connectFailure(m, settings, group_, settingsFile_, doing, std::chrono::steady_clock::now() - began);
  const bool encrypted = checkLink(m, settings, settingsFile_, doing);
  startSession(m, settings, doing);
  lockWaitTimeout_ = settings.lockWaitTimeout;
  reconnectWaits_ = settings.reconnectWaits;
  sessionId_ = mysql_thread_id(m);
  // A fingerprint is checked by the library itself during the handshake.
  link_ = {true, encrypted, encrypted && (!settings.verifyKey.empty() || settings.pinned), settings.remote};
  {
    std::lock_guard lock(handleMutex_);
    handle_ = std::move(h);
  }
  ++generation_;
}

void Connection::close() noexcept {
  std::unique_ptr<Handle> gone;
  std::lock_guard lock(handleMutex_);
  gone = std::move(handle_);
}

void Connection::cancel() noexcept {
  openCancelled_ = true;
  std::lock_guard lock(handleMutex_);
  if (handle_)
    mariadb_cancel(handle_->mysql.get());
  else if (openingSocket_ != platform::kNoSocket)
    platform::shutdownSocket(openingSocket_);
}

st_mysql* Connection::handle() const {
  if (!handle_) throw Error(label_ + ": " + std::string(msg::kNotConnected));
  return handle_->mysql.get();
}

void Connection::execute(const std::string& sql) {
  MYSQL* m = handle();
  check(mysql_real_query(m, sql.data(), sql.size()) != 0, m, label_);
  // Drain any result so the connection stays usable.
  int more;
  do {
    if (MYSQL_RES* r = mysql_store_result(m))
      mysql_free_result(r);
    else
      check(mysql_field_count(m) != 0, m, label_);
  } while ((more = mysql_next_result(m)) == 0);
  check(more > 0, m, label_);
}

void Connection::setAutocommit(bool on) {
  MYSQL* m = handle();
  check(mysql_autocommit(m, on) != 0, m, msg::settingAutocommit(label_));
}

bool Connection::inTransaction() const {
  unsigned int status = 0;
  mariadb_get_infov(handle(), MARIADB_CONNECTION_SERVER_STATUS, &status);
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

void Connection::commit() {
  MYSQL* m = handle();
  check(mysql_commit(m) != 0, m, msg::committing(label_));
}

void Connection::rollback() noexcept {
  // Its failure has nowhere to go: the caller is already handling an error.
  if (handle_) mysql_rollback(handle_->mysql.get());
}

std::string Connection::isolationVariable() const { return isolationVariableOf(handle()); }

bool Connection::isMariaDB() const {
  MYSQL* m = handle();
  unsigned long server = 0;
  check(mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_CAPABILITIES, &server), m, msg::readingCapabilities(label_));
  return !(server & CLIENT_MYSQL);
}

bool Connection::supportsArrayBinding() const {
  MYSQL* m = handle();
  unsigned long server = 0, extended = 0;
  const std::string doing = msg::readingCapabilities(label_);
  check(mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_CAPABILITIES, &server), m, doing);
  check(mariadb_get_infov(m, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended), m, doing);
  return !(server & CLIENT_MYSQL) && (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32));
}

std::int64_t Connection::wireBytes() const {
  const auto socket = static_cast<platform::Socket>(mysql_get_socket(handle()));
  return socket == platform::kNoSocket ? -1 : platform::socketWireBytes(socket);
}

bool Connection::compressed() const { return negotiatedCompression(handle(), msg::readingCapabilities(label_)); }

unsigned Connection::warningCount() const { return mysql_warning_count(handle()); }

std::vector<std::string> Connection::warnings() {
  MYSQL* m = handle();
  constexpr std::string_view kShow = "show warnings";
  check(mysql_real_query(m, kShow.data(), kShow.size()) != 0, m, label_);
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> r(mysql_store_result(m), mysql_free_result);
  check(!r, m, label_);
  std::vector<std::string> out;
  while (MYSQL_ROW row = mysql_fetch_row(r.get()))
    out.push_back(std::string(row[0] ? row[0] : "") + " " + (row[1] ? row[1] : "") + ": " + (row[2] ? row[2] : ""));
  return out;
}

std::string Connection::serverInfo() const { return mysql_get_server_info(handle()); }

unsigned long Connection::serverVersion() const { return mysql_get_server_version(handle()); }

}  // namespace db
