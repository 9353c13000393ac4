#include "replication/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/platform.h"

namespace replication {

namespace {

constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

// Why an open file, or a folder, of `st` is not this user's own.
std::string notOwn(const struct stat& st, bool folder) {
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return folder ? "não é uma pasta" : "não é um arquivo comum";
  if (st.st_uid != ::geteuid()) return "pertence a outro usuário";
  return {};
}

std::string folderState(const std::string& folder, bool make) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return named(folder, std::strerror(errno));
    if (!make) return {};
    const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
    if (!parent.empty() && parent != folder)
      if (struct stat up{}; ::stat(parent.c_str(), &up) != 0) {
        if (const std::string why = folderState(parent.string(), true); !why.empty()) return why;
      }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return named(folder, std::strerror(errno));
    if (::lstat(folder.c_str(), &st) != 0) return named(folder, std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return named(folder, "é um link simbólico");
  if (const std::string why = notOwn(st, true); !why.empty()) return named(folder, why);
  if ((st.st_mode & kOthers) != 0 && ::chmod(folder.c_str(), 0700) != 0) return named(folder, std::strerror(errno));
  return {};
}

}  // namespace

OwnFile::OwnFile(const std::string& path, Use use) {
  // Non-blocking while opened: a pipe would hold the open until a peer came.
  const int flags =
      (use == Use::Read ? O_RDONLY : O_WRONLY | O_APPEND | O_CREAT) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    missing_ = errno == ENOENT;
    if (!missing_ || use == Use::Append)
      why_ = named(path, errno == ELOOP   ? "é um link simbólico"
                         : errno == ENXIO ? "não é um arquivo comum"
                                          : std::strerror(errno));
    return;
  }
  struct stat st {};
  std::string why = ::fstat(fd, &st) != 0 ? std::strerror(errno) : notOwn(st, false);
  if (why.empty() && (st.st_mode & kOthers) != 0) {
    // What we wrote before stays ours; what others could have written is not read.
    if (use == Use::Read)
      why = "outros usuários podem alterá-lo ou lê-lo";
    else if (::fchmod(fd, 0600) != 0)
      why = std::strerror(errno);
  }
  if (why.empty() && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) why = std::strerror(errno);
  if (!why.empty()) {
    ::close(fd);
    why_ = named(path, why);
    return;
  }
  handle_ = fd;
}

OwnFile::~OwnFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::uint64_t OwnFile::size() const {
  struct stat st {};
  return ::fstat(static_cast<int>(handle_), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool OwnFile::read(char* to, std::size_t n) const {
  while (n > 0) {
    const ssize_t got = ::read(static_cast<int>(handle_), to, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    to += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string OwnFile::append(std::string_view rest) const {
  while (!rest.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::strerror(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string ownFolder(const std::string& folder) { return folderState(folder, true); }

std::string checkOwnFolder(const std::string& folder) { return folderState(folder, false); }

std::string replaceOwnFile(const std::string& folder, const std::string& path,
                           const std::vector<std::string_view>& parts) {
  if (const std::string why = ownFolder(folder); !why.empty()) return why;
  const std::string temporary = path + "." + std::to_string(platform::processId()) + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return named(temporary, std::strerror(errno));
  std::string why;
  for (std::string_view part : parts) {
    while (why.empty() && !part.empty()) {
      const ssize_t n = ::write(fd, part.data(), part.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        why = std::strerror(errno);
      else
        part.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (::close(fd) != 0 && why.empty()) why = std::strerror(errno);
  // A rename replaces whatever name stands there, a link or a pipe
  // included, never what it points to.
  if (why.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) why = std::strerror(errno);
  if (why.empty()) return {};
  ::unlink(temporary.c_str());
  return named(path, why);
}

}  // namespace replication
