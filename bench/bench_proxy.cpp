// bench_proxy: a slow loopback link for trying the tool by hand.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench/proxy.h"

namespace {

constexpr const char* kHelp = R"(usage: bench_proxy --target PORT [--delay MS] [--rate KBPS] [--seconds N]

Listens on 127.0.0.1 (a free port, printed at start) and forwards to
127.0.0.1:PORT, holding every chunk of bytes MS milliseconds (default 10) in
each direction and, with --rate, carrying at most KBPS kB (1,000 bytes) a
second each way (default 0: no limit). Stops on Ctrl-C, SIGTERM or after N seconds (default 3600) and
prints the round trips it counted (the client's bursts).
)";

}  // namespace

int main(int argc, char** argv) {
  int target = 0;
  long delay = 10, seconds = 3600, rate = 0;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    const char* v = a + 1 < argc ? argv[a + 1] : nullptr;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--target" && v) {
      target = std::atoi(v), ++a;
    } else if (arg == "--delay" && v) {
      delay = std::atol(v), ++a;
    } else if (arg == "--rate" && v) {
      rate = std::atol(v), ++a;
    } else if (arg == "--seconds" && v) {
      seconds = std::atol(v), ++a;
    } else {
      std::fprintf(stderr, "bench_proxy: bad option %s (--help for usage)\n", arg.c_str());
      return 2;
    }
  }
  if (target <= 0 || target > 65535 || delay < 0 || rate < 0 || seconds <= 0) {
    std::fprintf(stderr, "bench_proxy: --target PORT is required (--help for usage)\n");
    return 2;
  }

  // Signals are taken synchronously here, never by the proxy's threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    bench::DelayProxy proxy(target, std::chrono::milliseconds(delay), rate);
    std::printf("listening on 127.0.0.1:%d -> 127.0.0.1:%d, %ld ms each way, %s\n", proxy.port(), target, delay,
                rate > 0 ? (std::to_string(rate) + " kB/s each way").c_str() : "no rate limit");
    std::fflush(stdout);
    const timespec wait{seconds, 0};
    sigtimedwait(&stopSignals, nullptr, &wait);
    const auto c = proxy.counters();
    std::printf("connections %llu, round trips %llu, bytes to server %llu, to client %llu\n",
                static_cast<unsigned long long>(c.connections), static_cast<unsigned long long>(c.roundTrips),
                static_cast<unsigned long long>(c.bytesToServer), static_cast<unsigned long long>(c.bytesToClient));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_proxy: %s\n", e.what());
    return 1;
  }
}
