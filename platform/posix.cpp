#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/platform.h"

namespace platform {

const bool kNonBlockingTls = true;

int waitSocket(Socket s, int events, int ms) {
  pollfd p{static_cast<int>(s), 0, 0};
  if (events & kReadable) p.events |= POLLIN;
  if (events & kWritable) p.events |= POLLOUT;
  if (events & kUrgent) p.events |= POLLPRI;
  const int ready = ::poll(&p, 1, ms);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  int seen = 0;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) seen |= kReadable;
  if (p.revents & (POLLOUT | POLLHUP | POLLERR)) seen |= kWritable;
  if (p.revents & POLLPRI) seen |= kUrgent;
  return seen;
}

// A descriptor of its own: the library may close its one and the number be
// reused while another thread still means to shut this one down.
int takeSocketError(Socket s) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) errno = error;
  return error;
}

void noteSocketTimeout() { errno = ETIMEDOUT; }

Socket holdSocket(Socket s) { return ::fcntl(static_cast<int>(s), F_DUPFD_CLOEXEC, 0); }

void shutdownSocket(Socket held) { ::shutdown(static_cast<int>(held), SHUT_RDWR); }

void releaseSocket(Socket held) { ::close(static_cast<int>(held)); }

std::int64_t socketWireBytes(Socket s) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (s < 0 || getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return -1;
  return static_cast<std::int64_t>(info.tcpi_bytes_acked + info.tcpi_bytes_received);
}

bool loopbackAddress(const std::string& h) {
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

void setEnvironment(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unsetEnvironment(const char* name) { ::unsetenv(name); }

namespace {

std::string underHome(const char* folder, const char* withoutHome) {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + folder;
  return withoutHome;
}

}  // namespace

// A relative XDG_CONFIG_HOME is taken as it stands, as the settings path
// always took it; the data folder's must be absolute.
std::string configHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return xdg;
  return underHome("/.config", ".");
}

std::string dataHome() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
  return underHome("/.local/share", "./.local/share");
}

bool othersMayAccess(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

bool restrictToOwner(const std::string& path) { return ::chmod(path.c_str(), 0600) == 0; }

std::string restrictCommand(const std::string& path) { return "chmod 600 " + path; }

FileContent readRegularFile(const std::string& path, std::size_t limit) {
  FileContent out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    out.result = errno == ENOENT ? FileContent::Result::Missing : FileContent::Result::Failed;
    out.reason = std::strerror(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.reason = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    out.result = FileContent::Result::NotRegular;
  } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
    out.result = FileContent::Result::TooBig;
  } else {
    char buffer[8192];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        out.reason = std::strerror(errno);
        break;
      }
      if (got == 0) {
        out.result = FileContent::Result::Read;
        break;
      }
      out.bytes.append(buffer, static_cast<std::size_t>(got));
      // Grown since fstat: refused as well.
      if (out.bytes.size() > limit) {
        out.result = FileContent::Result::TooBig;
        break;
      }
    }
  }
  ::close(fd);
  if (out.result != FileContent::Result::Read) out.bytes.clear();
  return out;
}

std::string_view exampleSettingsPlace() { return "/usr/share/doc/replicador-marivel/ quando instalado pelo pacote"; }

PrivateTextFile::PrivateTextFile(const std::string& text) {
#ifdef __linux__
  const int fd = ::memfd_create("replicador.cnf", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw std::runtime_error(std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  handle_ = fd;
  path_ = "/proc/self/fd/" + std::to_string(fd);
#else
  (void)text;
  throw std::runtime_error("este sistema não tem arquivos em memória");
#endif
}

PrivateTextFile::~PrivateTextFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void* allocateBlock(std::size_t alignment, std::size_t size) {
  void* block = std::aligned_alloc(alignment, size);
#ifdef MADV_HUGEPAGE
  // Touching each 4 kB page of tens of megabytes for the first time costs a
  // visible part of a large read.
  if (block && alignment >= (2u << 20)) ::madvise(block, size, MADV_HUGEPAGE);
#endif
  return block;
}

void freeBlock(void* block) noexcept { std::free(block); }

// On Linux a thread's nice value is its own.
void lowerThreadPriority() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19); }

std::uint32_t processId() { return static_cast<std::uint32_t>(::getpid()); }

void localTime(std::time_t t, std::tm& out) { ::localtime_r(&t, &out); }

namespace {

volatile std::sig_atomic_t stopAsked = 0;

extern "C" void onStopSignal(int sig) {
  stopAsked = 1;
  std::signal(sig, SIG_DFL);
}

}  // namespace

void installStopHandlers() {
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
}

bool stopRequested() { return stopAsked != 0; }

std::uint64_t md5Prefix(std::string_view bytes) {
  // Fetched once and a context per thread: a lookup of the algorithm per
  // row costs a fifth of hashing it.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                     &EVP_MD_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!md5 || !context || EVP_DigestInit_ex2(context.get(), md5, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), md, &n) != 1 || n < 8)
    throw std::runtime_error("MD5 indisponível");
  std::uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = h << 8 | md[i];
  return h;
}

// systemd's journal, or whatever runs the program, already has standard error.
bool reportToSystemLog(bool, const std::string&) { return true; }

}  // namespace platform
