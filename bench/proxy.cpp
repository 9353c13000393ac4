#include "bench/proxy.h"

#include <cctype>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <string>
#include <string_view>
#include <system_error>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
// Every wait is this short, so that stopping never waits on a silent peer.
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr std::size_t kChunk = 64 * 1024;
// On a limited link, bytes leave in pieces this small so that a reader sees
// them trickle in, and a direction holds at most about this much before it
// stops reading: roughly a TCP window, so the sender waits on the link.
constexpr std::size_t kPiece = 4 * 1024;
constexpr std::size_t kMaxQueued = 256 * 1024;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool sendAll(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// One proxied connection: per direction a reader that timestamps what arrives
// and a writer that forwards it once its time has come.
struct DelayProxy::Session {
  struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the sender closed its side
    bool last = false;  // still crosses once the link is dead (goSilentAfter)
  };
  struct Direction {
    int from = -1, to = -1;
    bool toServer = false;
    std::mutex m;
    std::condition_variable cv;
    std::deque<Chunk> queue;
    std::size_t queuedBytes = 0;
    Clock::time_point linkFree{};  // when the limited link has sent what it holds
    std::thread reader, writer;
  };

  Session(DelayProxy& proxy, int client, int server) : proxy_(proxy), client_(client), server_(server) {
    dead_ = proxy.silent_.load();  // born during a silence: never forwards
    up_.from = client;
    up_.to = server;
    up_.toServer = true;
    down_.from = server;
    down_.to = client;
    for (Direction* d : {&up_, &down_}) {
      d->reader = std::thread([this, d] { read(*d); });
      d->writer = std::thread([this, d] { write(*d); });
    }
  }

  ~Session() {
    broken_ = true;
    for (Direction* d : {&up_, &down_}) {
      d->cv.notify_all();
      d->reader.join();
      d->writer.join();
    }
    ::close(client_);
    ::close(server_);
  }

  bool finished() const { return threadsDone_ == 4; }

  void kill() { dead_ = true; }
  void cutNext() { cutNext_ = true; }
  // Closing with SO_LINGER 0 sends a reset instead of a FIN.
  void resetOnClose() {
    const linger l{1, 0};
    ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::setsockopt(server_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

 private:
  bool stopping() const { return broken_ || proxy_.stop_; }

  bool limited() const { return proxy_.kBytesPerSecond_ > 0; }

  // A piece arrives once the link has sent it at its rate and the delay has passed.
  void push(Direction& d, std::string bytes, bool last = false) {
    {
      std::lock_guard lock(d.m);
      const auto now = Clock::now();
      if (!limited() || bytes.empty() || last) {
        d.queue.push_back({std::max(now, d.linkFree) + proxy_.delay_, std::move(bytes), last});
      } else {
        const double bytesPerSecond = static_cast<double>(proxy_.kBytesPerSecond_) * 1000.0;
        for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
          std::string piece = bytes.substr(at, kPiece);
          {
            // One line for every connection: two lanes share the rate.
            std::lock_guard line(proxy_.lineMutex_);
            Clock::time_point& free = d.toServer ? proxy_.upFree_ : proxy_.downFree_;
            free = std::max({now, free, d.linkFree}) +
                   std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(piece.size()) / bytesPerSecond));
            d.linkFree = free;
          }
          d.queuedBytes += piece.size();
          d.queue.push_back({d.linkFree + proxy_.delay_, std::move(piece)});
        }
      }
    }
    d.cv.notify_all();
  }

  // Back pressure on a limited link: wait until the queue has drained enough.
  bool roomToRead(Direction& d) {
    if (!limited()) return true;
    std::unique_lock lock(d.m);
    if (d.queuedBytes < kMaxQueued) return true;
    d.cv.wait_for(lock, kTick);
    return false;
  }

  void read(Direction& d) {
    std::string buffer(kChunk, '\0');
    while (!stopping()) {
      if (!roomToRead(d)) continue;
      pollfd p{d.from, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(kTick.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
      const ssize_t n = ::recv(d.from, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        push(d, {});
        break;
      }
      if (dead_) continue;  // a dead link swallows everything
      bool last = false;
      if (d.toServer && proxy_.lastRequest(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        last = true;
        proxy_.goSilent();
      }
      if (d.toServer) {
        proxy_.bytesUp_ += static_cast<std::uint64_t>(n);
        if (serverSpoke_.exchange(false)) {
          ++proxy_.roundTrips_;
          asked_ = Clock::now().time_since_epoch().count();
        }
      } else {
        proxy_.bytesDown_ += static_cast<std::uint64_t>(n);
        if (!serverSpoke_.exchange(true)) {
          const auto waited =
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             Clock::now() - Clock::time_point(Clock::duration(asked_.load())))
                                             .count());
          std::uint64_t longest = proxy_.longestAnswer_;
          while (waited > longest && !proxy_.longestAnswer_.compare_exchange_weak(longest, waited)) {
          }
        }
      }
      if (direct()) {
        if (last)
          sendAll(d.to, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        else if (!forward(d, std::string_view(buffer.data(), static_cast<std::size_t>(n))))
          break;
        continue;
      }
      push(d, buffer.substr(0, static_cast<std::size_t>(n)), last);
    }
    ++threadsDone_;
  }

  // A link with neither delay nor limit, as the relay that only counts:
  // bytes go on at once from the reading thread, no queue, no hand-over to
  // the writer, which would cost the machine the run shares.
  bool direct() const { return proxy_.delay_.count() == 0 && !limited(); }

  // False when the connection is to end.
  bool forward(Direction& d, std::string_view bytes) {
    if (!d.toServer && cutNext_) {
      sendAll(d.to, bytes.substr(0, (bytes.size() + 1) / 2));
      resetOnClose();
      broken_ = true;
      return false;
    }
    if (!sendAll(d.to, bytes)) {
      broken_ = true;
      return false;
    }
    return true;
  }

  void write(Direction& d) {
    while (!stopping()) {
      std::unique_lock lock(d.m);
      if (d.queue.empty()) {
        d.cv.wait_for(lock, kTick);
        continue;
      }
      const auto due = d.queue.front().due;
      if (Clock::now() < due) {
        d.cv.wait_until(lock, std::min(due, Clock::now() + kTick));
        continue;
      }
      Chunk c = std::move(d.queue.front());
      d.queue.pop_front();
      d.queuedBytes -= limited() ? c.bytes.size() : 0;
      lock.unlock();
      d.cv.notify_all();
      if (dead_ && !c.last) continue;
      if (c.bytes.empty()) {
        ::shutdown(d.to, SHUT_WR);
        break;
      }
      if (!d.toServer && cutNext_) {
        sendAll(d.to, c.bytes.substr(0, (c.bytes.size() + 1) / 2));
        resetOnClose();
        broken_ = true;
        break;
      }
      if (!sendAll(d.to, c.bytes)) {
        broken_ = true;
        break;
      }
    }
    ++threadsDone_;
  }

  DelayProxy& proxy_;
  int client_, server_;
  Direction up_, down_;
  // True while the server spoke last; the greeting comes first, so the
  // client's first send is a round trip.
  std::atomic<bool> serverSpoke_{true};
  std::atomic<Clock::rep> asked_{0};  // when the client's last request began
  std::atomic<bool> broken_{false};
  std::atomic<bool> dead_{false};
  std::atomic<bool> cutNext_{false};
  std::atomic<int> threadsDone_{0};
};

DelayProxy::DelayProxy(int targetPort, std::chrono::milliseconds delay, std::int64_t kBytesPerSecond)
    : targetPort_(targetPort), delay_(delay), kBytesPerSecond_(kBytesPerSecond) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail("proxy socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(0);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0) {
    const int e = errno;
    ::close(listenFd_);
    throw std::system_error(e, std::generic_category(), "proxy listen on 127.0.0.1");
  }
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

DelayProxy::~DelayProxy() {
  stop_ = true;
  acceptThread_.join();
  std::lock_guard lock(sessionsMutex_);
  sessions_.clear();
  ::close(listenFd_);
}

void DelayProxy::goSilent() {
  silent_ = true;
  std::lock_guard lock(sessionsMutex_);
  for (auto& session : sessions_) session->kill();
}

void DelayProxy::comeBack() { silent_ = false; }

void DelayProxy::goSilentAfter(std::string request) {
  std::lock_guard lock(requestMutex_);
  silentAfter_ = std::move(request);
}

bool DelayProxy::lastRequest(std::string_view bytes) {
  std::lock_guard lock(requestMutex_);
  // SQL keywords in any case: "COMMIT" from the library, "commit" in a statement.
  const auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  if (silentAfter_.empty() ||
      std::search(bytes.begin(), bytes.end(), silentAfter_.begin(), silentAfter_.end(), same) == bytes.end())
    return false;
  silentAfter_.clear();
  return true;
}

void DelayProxy::resetAll() {
  std::lock_guard lock(sessionsMutex_);
  for (auto& session : sessions_) session->resetOnClose();
  sessions_.clear();  // each closes once its threads have stopped
}

void DelayProxy::cutMidPacket() {
  std::lock_guard lock(sessionsMutex_);
  for (auto& session : sessions_) session->cutNext();
}

DelayProxy::Counters DelayProxy::counters() const {
  return {roundTrips_.load(), connections_.load(), bytesUp_.load(), bytesDown_.load(), longestAnswer_.load()};
}

void DelayProxy::reapFinished() {
  std::lock_guard lock(sessionsMutex_);
  sessions_.remove_if([](const std::unique_ptr<Session>& s) { return s->finished(); });
}

void DelayProxy::acceptLoop() {
  while (!stop_) {
    reapFinished();
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = loopback(targetPort_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    noDelay(client);
    noDelay(server);
    ++connections_;
    std::lock_guard lock(sessionsMutex_);
    sessions_.push_back(std::make_unique<Session>(*this, client, server));
  }
}

}  // namespace bench
