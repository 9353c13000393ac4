#pragma once

#include <stdexcept>
#include <string>

namespace db {

// Every failure of the data-access layer. The text reads
// "what we were doing: what the server or the library said".
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, unsigned code = 0) : std::runtime_error(what), code_(code) {}

  // The server's or the client library's error number; 0 for our own errors.
  unsigned code() const { return code_; }
  // True for "server has gone away", "lost connection during query" (2055:
  // with the system's error) and, on a TLS connection, a read or write that
  // failed or timed out (2026, "TLS/SSL error: Connection timed out").
  bool connectionLost() const { return code_ == 2006 || code_ == 2013 || code_ == 2055 || code_ == 2026; }
  // True when another session held a lock past the wait limit.
  bool lockTimeout() const { return code_ == 1205; }

 private:
  unsigned code_;
};

}  // namespace db
