// The service's request path against the bare loopback it runs on, in the same run:
// a keep-alive GET "/health" (parsing, routing, the report, JSON, the reply) and a 401
// refusal of a keyed route, each against a plain socket round trip of the same sizes
// served by a trivial thread. The ratios printed at the end show what the server adds
// per request; there is no fixed goal.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "desktop/permissions.h"
#include "http/server.h"
#include "routes/service.h"

namespace {

using vorlane::agent::HttpServer;
using vorlane::agent::Router;

// The router's key is 64 'a' characters; the refusal request below sends "wrong", which never
// matches it.
const std::string kKey(64, 'a');

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect closes the socket and returns -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // TCP_NODELAY stops small requests from waiting to be coalesced, which would add delay to every
  // round trip.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends `request` and reads until `responseSize` bytes came back.
bool roundTrip(int fd, const std::string& request, size_t responseSize) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  char buf[4096];
  size_t got = 0;
  // Bytes are counted, not parsed; if one read brings more than responseSize in total, the final
  // comparison fails the exchange.
  while (got < responseSize) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A closed connection (0) or an error (-1) fails the exchange.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return got == responseSize;
}

// The size of the whole answer to `request`, learned from one exchange.
size_t answerSize(int fd, const std::string& request) {
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Returns 0 if the connection ends before a whole answer arrives.
    if (n <= 0) return 0;
    data.append(buf, static_cast<size_t>(n));
    // Reads until the header end appears, then until the Content-Length body is complete, counting
    // the body as 0 bytes when the header is missing; a 100-byte header block with Content-Length:
    // 42 gives 142.
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    size_t cl = data.find("Content-Length: ");
    // cl + 16 skips the 16 characters of "Content-Length: ", and stoul stops at the carriage
    // return after the digits.
    size_t body = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
    if (data.size() >= end + 4 + body) return end + 4 + body;
  }
}

struct Service {
  Service()
      : router(vorlane::agent::buildRouter(kKey, vorlane::desktop::systemPlatformTools())),
        server(router) {
    // Port 0 lets the system choose a free port, read back later through server.port(); serve()
    // runs on its own thread, started only when listen succeeded.
    if (server.listen("127.0.0.1", 0)) thread = std::thread([this] { (void)server.serve(); });
  }
  ~Service() {
    // The server is stopped before the join, since the thread being joined is inside serve().
    server.stop();
    if (thread.joinable()) thread.join();
  }
  Router router;
  HttpServer server;
  std::thread thread;
};

// A thread that answers every request-sized read with `answer` bytes: the floor of any
// request/answer exchange over loopback.
struct Echo {
  explicit Echo(size_t requestSize, size_t answerSize) {
    // Binding to port 0 on loopback lets the system pick a free port, which getsockname reads back
    // into addr.
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Accepts a single connection and serves it until the client closes it; each pass waits for
    // requestSize bytes, then sends answerSize bytes of 'x'.
    thread = std::thread([this, requestSize, answerSize] {
      int fd = ::accept(listener, nullptr, nullptr);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string answer(answerSize, 'x');
      char buf[4096];
      for (;;) {
        size_t got = 0;
        // Incoming bytes are only counted, never inspected, so the echo side costs no parsing.
        while (got < requestSize) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) {
            ::close(fd);
            return;
          }
          got += static_cast<size_t>(n);
        }
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~Echo() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    // The echo thread leaves its loop when its client closes, which is why the benchmarks close
    // their socket before the Echo goes out of scope.
    thread.join();
  }
  int listener = -1;
  uint16_t port = 0;
  std::thread thread;
};

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: b\r\n\r\n";
// A key other than kKey on a keyed route, so every exchange ends in the 401 refusal.
const std::string kRefused = "GET /info HTTP/1.1\r\nHost: b\r\nX-Vorlane-Agent-Key: wrong\r\n\r\n";

void serviceRequest(benchmark::State& state, const std::string& request) {
  Service service;
  int fd = connectTo(service.server.port());
  // One exchange learns the answer size and warms the connection before timing starts; the loop
  // then reuses the same keep-alive socket.
  size_t size = answerSize(fd, request);
  for (auto _ : state) {
    if (!roundTrip(fd, request, size)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  ::close(fd);
}

void loopbackReference(benchmark::State& state, const std::string& request) {
  size_t size = 0;
  {
    // A real service runs briefly only to learn the exact answer size, so the echo returns the
    // same number of bytes the service would.
    Service service;
    int fd = connectTo(service.server.port());
    size = answerSize(fd, request);
    ::close(fd);
  }
  Echo echo(request.size(), size);
  int fd = connectTo(echo.port);
  for (auto _ : state) {
    if (!roundTrip(fd, request, size)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  ::close(fd);
}

void BM_HealthKeepAlive(benchmark::State& state) { serviceRequest(state, kHealth); }
void BM_HealthLoopbackReference(benchmark::State& state) { loopbackReference(state, kHealth); }
void BM_KeyRefusalKeepAlive(benchmark::State& state) { serviceRequest(state, kRefused); }
void BM_KeyRefusalLoopbackReference(benchmark::State& state) { loopbackReference(state, kRefused); }

// Real time is measured, since most of each exchange is spent waiting on another thread rather
// than using this thread's CPU.
BENCHMARK(BM_HealthLoopbackReference)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HealthKeepAlive)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KeyRefusalLoopbackReference)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KeyRefusalKeepAlive)->Unit(benchmark::kMicrosecond)->UseRealTime();

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Only single runs are kept, and aggregates and failed runs are skipped, so with repetitions
      // the last run of each name is the one that stands.
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

void printRatio(const RatioReporter& r, const std::string& name, const std::string& reference) {
  auto a = r.times.find(name);
  auto b = r.times.find(reference);
  // Nothing is printed unless both names have a time and the reference time is positive.
  if (a == r.times.end() || b == r.times.end() || b->second <= 0) return;
  std::printf("%s / %s: %.2f\n", name.c_str(), reference.c_str(), a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Each ratio divides the service's time by the loopback time for the same request and answer
  // sizes; 30 µs against 20 µs prints 1.50.
  printRatio(reporter, "BM_HealthKeepAlive", "BM_HealthLoopbackReference");
  printRatio(reporter, "BM_KeyRefusalKeepAlive", "BM_KeyRefusalLoopbackReference");
  benchmark::Shutdown();
  return 0;
}
