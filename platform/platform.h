#pragma once

// What differs between Linux and Windows, each behind a small function: the
// rest of the program is the same code on both. posix.cpp and windows.cpp
// implement it; one of them is built.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace platform {

// --- Sockets (a file descriptor, or a Windows SOCKET) ---
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;
enum SocketEvent { kReadable = 1, kWritable = 2, kUrgent = 4 };

// Waits up to `ms` for any of `events` on `s`: the events that came (a
// hang-up or an error counts as readable and writable), 0 when none did, -1
// when the wait itself failed.
int waitSocket(Socket s, int events, int ms);
// The error a connect on `s` ended with (0 when none), left as the thread's
// last socket error for a library that reads it there.
int takeSocketError(Socket s);
// Leaves "timed out" as the thread's last socket error.
void noteSocketTimeout();
// A handle to `s` that another thread may shut down while the library owns
// `s`, released with releaseSocket.
Socket holdSocket(Socket s);
void shutdownSocket(Socket held);
void releaseSocket(Socket held);
// Whether the client library's non-blocking connect works over its TLS:
// not over Schannel, whose handshake reads as if the socket blocked.
extern const bool kNonBlockingTls;
// Bytes the system counted both ways on the TCP socket `s`; -1 when it counts none.
std::int64_t socketWireBytes(Socket s);
// Whether `host` is a numeric loopback address (127.x, ::1, ::ffff:127.x).
bool loopbackAddress(const std::string& host);

// --- Environment ---
void setEnvironment(const char* name, const std::string& value);
void unsetEnvironment(const char* name);

// --- Local files ---
// Where each user's settings live, and the program's own data (history,
// kept hashes): ~/.config and ~/.local/share (or their XDG variables), or
// %APPDATA% and %LOCALAPPDATA%. "." when the system names none.
std::string configHome();
std::string dataHome();
// Whether users other than the owner (and, on Windows, SYSTEM and the
// Administrators) may read or change `path`. False when it cannot be told.
bool othersMayAccess(const std::string& path);
// Leaves the file `path` to its owner alone (mode 0600, or an access list
// of the owner, SYSTEM and the Administrators). False when it cannot.
bool restrictToOwner(const std::string& path);
// The command that leaves `path` to its owner alone, for a message.
std::string restrictCommand(const std::string& path);
// The whole of the file `path`, opened so that nothing can block (a FIFO or
// a device is opened without waiting, then refused by its type).
struct FileContent {
  enum class Result { Read, Missing, NotRegular, TooBig, Failed } result = Result::Failed;
  std::string bytes;   // when Read
  std::string reason;  // the system's, when Failed
};
FileContent readRegularFile(const std::string& path, std::size_t limit);
// Where the example settings file is, once installed, for a message.
std::string_view exampleSettingsPlace();

// A file holding `text` that no other user can read, for a library that
// takes a file name; gone with the object. Throws std::runtime_error with
// the system's reason.
class PrivateTextFile {
 public:
  explicit PrivateTextFile(const std::string& text);
  ~PrivateTextFile();
  PrivateTextFile(const PrivateTextFile&) = delete;
  PrivateTextFile& operator=(const PrivateTextFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::intptr_t handle_ = -1;  // the memory file's descriptor, where there is one
  std::string path_;
};

// --- Memory and threads ---
// A block of `size` bytes aligned to `alignment` (a power of two that
// divides `size`), in huge pages where the system offers them; freed with
// freeBlock. Null when there is no memory.
void* allocateBlock(std::size_t alignment, std::size_t size);
void freeBlock(void* block) noexcept;
// The calling thread yields to every other: background work.
void lowerThreadPriority();
std::uint32_t processId();
// `t` in this machine's time zone.
void localTime(std::time_t t, std::tm& out);

// --- Stopping ---
// Ctrl-C, SIGTERM, Ctrl-Break or the console closing sets stopRequested(); a
// second one ends the process at once.
void installStopHandlers();
bool stopRequested();

// --- Digests ---
// The first 8 bytes of the MD5 digest of `bytes`, big-endian.
std::uint64_t md5Prefix(std::string_view bytes);

// --- System log ---
// Leaves `text` (UTF-8) where an administrator's monitoring looks: on Windows
// an event of the Application log, source "ReplicadorMarivel", of type error
// (event 1) or warning (event 2), its start and its end kept when too long
// for one. Nothing on Linux, where the journal already takes standard error.
// False when the system refused it.
bool reportToSystemLog(bool error, const std::string& text);

}  // namespace platform
