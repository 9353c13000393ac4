// Internal to db/*.cpp: the one way a failed C library call becomes db::Error.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>

#include "db/error.h"
#include "db/messages.h"
#include "db/printable.h"

namespace db::detail {

inline const char* errorText(MYSQL* m) { return mysql_error(m); }
inline unsigned errorNumber(MYSQL* m) { return mysql_errno(m); }
inline const char* errorText(MYSQL_STMT* s) { return mysql_stmt_error(s); }
inline unsigned errorNumber(MYSQL_STMT* s) { return mysql_stmt_errno(s); }

// "doing: what the library said", with its error number. Some calls (setting
// an option) fail without leaving a message on the handle.
template <class Handle>
Error lastError(Handle* h, std::string_view doing) {
  const char* said = errorText(h);
  // Printable: a server's text may hold a newline (a trigger's SIGNAL) or
  // worse, and lands in logs and on terminals.
  return Error(std::string(doing) + ": " + (*said ? printable(said) : std::string(msg::kRefusedByLibrary)),
               errorNumber(h));
}

// Throws lastError when `failed`; every C call that can fail goes through here.
template <class Handle>
void check(bool failed, Handle* h, std::string_view doing) {
  if (failed) throw lastError(h, doing);
}

}  // namespace db::detail
