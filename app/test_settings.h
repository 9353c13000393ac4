#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace app_testing {

// A loopback port that refuses connections while this object lives: bound,
// never listening, so no other process can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot reserve a loopback port");
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The option-file text with `key` of `group` set to `value`.
inline std::string withSetting(const std::string& text, const std::string& group, const std::string& key,
                               const std::string& value) {
  std::istringstream in(text);
  std::ostringstream out;
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') current = line.substr(1, line.find(']') - 1);
    if (current == group && line.rfind(key + "=", 0) == 0) line = key + "=" + value;
    out << line << '\n';
  }
  return out.str();
}

// The value of the first `password=` line.
inline std::string passwordIn(const std::string& text) {
  const auto at = text.find("\npassword=");
  if (at == std::string::npos) return {};
  const auto from = at + 10;
  return text.substr(from, text.find('\n', from) - from);
}

// A settings file in a fresh temporary folder, removed with this object.
class TempSettings {
 public:
  TempSettings(const std::string& text, mode_t mode = 0600) {
    char dir[] = "/tmp/replicador-app-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    path_ = dir_ + "/replicador.cnf";
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), mode);
  }
  ~TempSettings() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  TempSettings(const TempSettings&) = delete;
  TempSettings& operator=(const TempSettings&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

}  // namespace app_testing
