#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace bench {

// A TCP proxy on 127.0.0.1 (a free port) to 127.0.0.1:targetPort that holds
// every chunk of bytes for `delay` in each direction, keeping their order: a
// slow link on a kernel without network emulation. It counts round trips as
// the client's bursts: each time the client starts sending after the server
// has sent something (the connection's first send counts too).
// Owns its threads and sockets; the destructor closes every connection.
// The constructor throws std::system_error when it cannot listen.
class DelayProxy {
 public:
  DelayProxy(int targetPort, std::chrono::milliseconds delay);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }
  std::chrono::milliseconds delay() const { return delay_; }

  struct Counters {
    std::uint64_t roundTrips = 0;
    std::uint64_t connections = 0;
    std::uint64_t bytesToServer = 0;
    std::uint64_t bytesToClient = 0;
  };
  Counters counters() const;

 private:
  struct Session;
  void acceptLoop();
  void reapFinished();

  int targetPort_;
  std::chrono::milliseconds delay_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> roundTrips_{0}, connections_{0}, bytesUp_{0}, bytesDown_{0};
  std::mutex sessionsMutex_;
  std::list<std::unique_ptr<Session>> sessions_;
  std::thread acceptThread_;
};

}  // namespace bench
