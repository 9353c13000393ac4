#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace bench {

// A TCP proxy on 127.0.0.1 (a free port) to 127.0.0.1:targetPort that holds
// every chunk of bytes for `delay` in each direction, keeping their order: a
// slow link on a kernel without network emulation. With `kBytesPerSecond` > 0
// each direction of the link carries at most that many kB (1,000 bytes) a
// second, shared by all its connections as one line is; each connection a
// paced queue of its own that stops reading when it holds too much (so the
// sender feels the limit, as over TCP). It counts round trips as
// the client's bursts: each time the client starts sending after the server
// has sent something (the connection's first send counts too).
// Owns its threads and sockets; the destructor closes every connection.
// The constructor throws std::system_error when it cannot listen.
class DelayProxy {
 public:
  DelayProxy(int targetPort, std::chrono::milliseconds delay, std::int64_t kBytesPerSecond = 0);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }
  std::chrono::milliseconds delay() const { return delay_; }
  std::int64_t kBytesPerSecond() const { return kBytesPerSecond_; }

  // Faults of a shop's link, for the fault tests.
  // From now on no byte crosses, on any connection, open or new; the
  // connections stay open (no reset), as when a VPN or a 4G modem drops.
  void goSilent();
  // New connections work again; those open during the silence stay dead.
  void comeBack();
  // Closes every open connection with a reset (RST) on both sides; new ones work.
  void resetAll();
  // Every open connection gives its client the first half of the next bytes
  // the server sends, then is reset.
  void cutMidPacket();
  // New connections go to 127.0.0.1:`port` from now on (a failover, an
  // address that came to name another server); open ones stay where they are.
  void retarget(int port) { targetPort_ = port; }
  // Once a client sends bytes holding `request` (in any letter case), they
  // still reach the server, and then the link goes silent (goSilent): the
  // answer to that request is lost on the way back. Plain-text links only.
  void goSilentAfter(std::string request);

  struct Counters {
    std::uint64_t roundTrips = 0;
    std::uint64_t connections = 0;
    std::uint64_t bytesToServer = 0;
    std::uint64_t bytesToClient = 0;
    // The longest a request waited here for the first byte of its answer
    // (the server's time plus the way up), since the last resetLongest().
    std::uint64_t longestAnswerMicros = 0;
  };
  Counters counters() const;
  void resetLongest() { longestAnswer_ = 0; }

 private:
  struct Session;
  void acceptLoop();
  // True once, for the client's bytes that hold the request of goSilentAfter.
  bool lastRequest(std::string_view bytes);
  void reapFinished();

  std::atomic<int> targetPort_;
  std::chrono::milliseconds delay_;
  std::int64_t kBytesPerSecond_;
  // When the limited line is free again, each way, over all connections.
  std::mutex lineMutex_;
  std::chrono::steady_clock::time_point upFree_{}, downFree_{};
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::mutex requestMutex_;
  std::string silentAfter_;  // see goSilentAfter; empty when not armed
  std::atomic<std::uint64_t> roundTrips_{0}, connections_{0}, bytesUp_{0}, bytesDown_{0};
  std::atomic<std::uint64_t> longestAnswer_{0};
  std::mutex sessionsMutex_;
  std::list<std::unique_ptr<Session>> sessions_;
  std::thread acceptThread_;
};

}  // namespace bench
