// The delaying (and rate-limiting) proxy in front of a small echo server on loopback.

#include "bench/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

using namespace std::chrono_literals;

// Port 0 asks the kernel for a free port, which is how the echo server uses it. Port and address
// are stored in network byte order.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Accepts one connection, optionally greets, and echoes until the peer closes.
class EchoServer {
 public:
  // Binding and listening finish before the constructor returns, so port() is valid at once and a
  // client may connect before serve() reaches accept: the connection waits in the backlog. The
  // thread starts last because it reads the members set above it.
  explicit EchoServer(std::string greeting = "", int connections = 1)
      : greeting_(std::move(greeting)), connections_(connections) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes first because serve() still polls listen_. It returns once the expected
  // connections have come and closed, or after a 10 s wait runs out.
  ~EchoServer() {
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  // Echoes each of its connections on a thread of its own.
  void serve() {
    std::vector<std::thread> echoes;
    for (int i = 0; i < connections_; ++i) {
      pollfd p{listen_, POLLIN, 0};
      // A client that never connects ends the loop after 10 s instead of hanging the test in the
      // destructor's join.
      if (::poll(&p, 1, 10000) != 1) break;
      const int fd = ::accept(listen_, nullptr, nullptr);
      echoes.emplace_back([this, fd] { echo(fd); });
    }
    for (std::thread& t : echoes) t.join();
  }
  void echo(int fd) {
    // Sent before any read, so the server speaks first. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; SIGPIPE would end the whole test process.
    if (!greeting_.empty()) ::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    char buf[65536];
    for (;;) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 10000) != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      // On a blocking socket a short count means an error, so the rest is not retried.
      if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(fd);
  }
  std::string greeting_;
  int connections_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The caller owns the descriptor and closes it. A failed connect is recorded but does not stop the
// test, so the descriptor is returned either way.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads exactly n bytes (or fails after a generous wait).
std::string receive(int fd, std::size_t n) {
  // For n = 0 the loop never runs, so an empty greeting costs no wait. On a timeout, an error or
  // an early close the result is shorter than n, and the caller's comparison reports it.
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    // The cap leaves bytes beyond n in the socket for the next call: for n = 70000, at most 65536
    // are asked for first and never more than what remains.
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

TEST(DelayProxy, CountsEachRequestAnsweredAsOneRoundTripAndHoldsItBothWays) {
  struct Case {
    std::string greeting;
    int requests;
    std::chrono::milliseconds delay;
  };
  // The last case expects 3 round trips for 3 requests, so the greeting, which answers no request,
  // must not be counted.
  const Case cases[] = {{"", 1, 0ms}, {"", 5, 20ms}, {"hello", 3, 20ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE("greeting '" + c.greeting + "', " + std::to_string(c.requests) + " requests, " +
                 std::to_string(c.delay.count()) + " ms");
    // Declared before the proxy and therefore destroyed after it, so the proxy's side of the
    // connection is gone before the server's join.
    EchoServer server(c.greeting);
    DelayProxy proxy(server.port(), c.delay);
    const int fd = connectTo(proxy.port());
    // The greeting has to be consumed here, or its bytes would be taken for the first echo.
    EXPECT_EQ(receive(fd, c.greeting.size()), c.greeting);
    for (int i = 0; i < c.requests; ++i) {
      const std::string request = "request " + std::to_string(i);
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      EXPECT_EQ(receive(fd, request.size()), request);
      // The delay applies once each way, so at 20 ms an answer may not arrive in under 40 ms.
      EXPECT_GE(std::chrono::steady_clock::now() - sent, 2 * c.delay);
    }
    ::close(fd);
    EXPECT_EQ(proxy.counters().roundTrips, static_cast<std::uint64_t>(c.requests));
    EXPECT_EQ(proxy.counters().connections, 1u);
  }
}

TEST(DelayProxy, KeepsEveryByteInOrderWhileStreaming) {
  // 0 ms: the relay that only counts, which forwards as it reads.
  for (const std::chrono::milliseconds delay : {5ms, 0ms}) {
    SCOPED_TRACE(std::to_string(delay.count()) + " ms");
    EchoServer server;
    DelayProxy proxy(server.port(), delay);
    std::string payload(3 * 1024 * 1024, '\0');
    std::mt19937 rng(42);
    for (char& ch : payload) ch = static_cast<char>(rng());
    const int fd = connectTo(proxy.port());
    std::thread sender([&] {
      std::size_t sent = 0;
      while (sent < payload.size()) {
        const ssize_t n =
            ::send(fd, payload.data() + sent, std::min<std::size_t>(100000, payload.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    });
    const std::string echoed = receive(fd, payload.size());
    sender.join();
    ::close(fd);
    EXPECT_EQ(echoed.size(), payload.size());
    EXPECT_TRUE(echoed == payload);
    EXPECT_EQ(proxy.counters().bytesToServer, payload.size());
    EXPECT_EQ(proxy.counters().bytesToClient, payload.size());
  }
}

// A lower bound only: the machine may be slower than the link, never faster.
TEST(DelayProxy, ALimitedLinkIsNoFasterThanItsRateAndKeepsEveryByteInOrder) {
  // Connections at once share the line, as the run's two lanes do.
  struct Case {
    std::int64_t kBytesPerSecond;
    std::chrono::milliseconds delay;
    std::size_t bytes;  // each connection's
    int connections;
  };
  const Case cases[] = {{250, 0ms, 100000, 1}, {1000, 10ms, 600000, 1}, {1000, 10ms, 300000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kBytesPerSecond) + " kB/s, " + std::to_string(c.delay.count()) + " ms, " +
                 std::to_string(c.connections) + " x " + std::to_string(c.bytes) + " bytes");
    EchoServer server("", c.connections);
    DelayProxy proxy(server.port(), c.delay, c.kBytesPerSecond);
    std::string payload(c.bytes, '\0');
    std::mt19937 rng(7);
    for (char& ch : payload) ch = static_cast<char>(rng());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    std::vector<std::string> echoed(static_cast<std::size_t>(c.connections));
    for (int i = 0; i < c.connections; ++i)
      clients.emplace_back([&, i] {
        const int fd = connectTo(proxy.port());
        std::thread sender([&] {
          std::size_t sent = 0;
          while (sent < payload.size()) {
            const ssize_t n =
                ::send(fd, payload.data() + sent, std::min<std::size_t>(50000, payload.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
          }
        });
        echoed[static_cast<std::size_t>(i)] = receive(fd, payload.size());
        sender.join();
        ::close(fd);
      });
    for (std::thread& t : clients) t.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const std::size_t total = c.bytes * static_cast<std::size_t>(c.connections);
    for (const std::string& e : echoed) EXPECT_TRUE(e == payload) << "got " << e.size() << " bytes";
    const double floor = static_cast<double>(total) / (static_cast<double>(c.kBytesPerSecond) * 1000.0);
    EXPECT_GE(took.count(), 0.9 * floor);
    EXPECT_EQ(proxy.counters().bytesToServer, total);
    EXPECT_EQ(proxy.counters().bytesToClient, total);
  }
}

}  // namespace
}  // namespace bench
