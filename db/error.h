#pragma once

#include <stdexcept>
#include <string>

namespace db {

// Every failure of the data-access layer. The text reads
// "what we were doing: what the server or the library said".
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, unsigned code = 0)
      : std::runtime_error(what), code_(code) {}

  // The server's or the client library's error number; 0 for our own errors.
  unsigned code() const { return code_; }
  // True for "server has gone away" and "lost connection during query".
  bool connectionLost() const { return code_ == 2006 || code_ == 2013; }
  // True when another session held a lock past the wait limit.
  bool lockTimeout() const { return code_ == 1205; }

 private:
  unsigned code_;
};

}  // namespace db
