// The server on a free loopback port, spoken to over real sockets. The suite name makes
// the TSan stage run it too.
#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <thread>

#include "agent/failing_new.h"
#include "agent/recording_runner.h"
#include "fakes/native_fake.h"
#include "routes/service.h"

namespace vorlane::agent {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  bool ok = false;
};

class Client {
 public:
  // Without `connectNow` the socket is only made, and connect() comes later.
  explicit Client(uint16_t port, bool connectNow = true) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A server that never answers fails the test instead of hanging it.
    timeval patience{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (connectNow) connect();
  }
  ~Client() { ::close(fd_); }
  bool connect() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return connected_;
  }
  [[nodiscard]] bool connected() const { return connected_; }

  // False when the server stopped taking the data (closed or reset the connection).
  bool send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  Reply read(bool headOnly = false) {
    Reply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    r.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    r.status = std::stoi(r.head.substr(9, 3));
    size_t length = 0;
    if (size_t cl = r.head.find("Content-Length: "); cl != std::string::npos) {
      length = std::stoul(r.head.substr(cl + 16));
    }
    if (headOnly) length = 0;
    while (buf_.size() < length) {
      if (!fill()) return r;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    r.ok = true;
    return r;
  }

  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extra = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra;
    if (!body.empty() || method == "POST") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    send(req + "\r\n" + body);
    return read(method == "HEAD");
  }

  // True when the server closed the connection.
  bool closedByPeer() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  uint16_t port_;
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

class ConcurrentHttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    router = buildRouter(kKey, runner.tools());
    router.handle("/throw", [](const HttpRequest&, HttpResponse&) {
      throw std::runtime_error("handler failed");
    });
    // Reads the body, then shows it and the fields the request holds.
    router.handle("/fields", [](const HttpRequest& request, HttpResponse& response) {
      Result<std::string> body = request.body->readAll(1024);
      response.body = (body ? *body : body.error().message) + "|" +
                      request.header("X-Vorlane-Agent-Key").value_or("-") + "|" +
                      request.header("X-Head").value_or("-") + "|" +
                      request.header("X-New").value_or("-") + "|" +
                      std::to_string(request.headers.packedSize());
    });
    // Reads the body while memory runs out: the third allocation on this thread fails.
    router.handle("/short-of-memory", [](const HttpRequest& request, HttpResponse&) {
      struct Disarm {
        Disarm() { testing::allowAllocationFailures(); }
        ~Disarm() {
          testing::failAllocation(0);
          testing::allowAllocationFailures(false);
        }
      } disarm;
      testing::failAllocation(3);
      (void)request.body->readAll(std::numeric_limits<std::size_t>::max());
    });
    server = std::make_unique<HttpServer>(router);
    ASSERT_TRUE(server->listen("127.0.0.1", 0));
    serving = std::thread([this] {
      testing::allowAllocationFailures();
      EXPECT_TRUE(server->serve());
    });
  }
  void TearDown() override {
    server->stop();
    serving.join();
  }
  uint16_t port() const { return server->port(); }

  testing::RecordingRunner runner;
  Router router;
  std::unique_ptr<HttpServer> server;
  std::thread serving;
};

const std::string kKeyHeader = "X-Vorlane-Agent-Key: " + kKey + "\r\n";

TEST_F(ConcurrentHttpServer, KeepAliveAndRouting) {
  Client c(port());
  ASSERT_TRUE(c.connected());
  Reply health = c.request("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(health.body.find(R"("version":"0.1.3")"), std::string::npos);

  Reply noKey = c.request("GET", "/info");
  EXPECT_EQ(noKey.status, 401);
  EXPECT_EQ(noKey.body, R"({"error":"missing or wrong X-Vorlane-Agent-Key","ok":false})");

  Reply head = c.request("HEAD", "/info", "", kKeyHeader);
  EXPECT_EQ(head.status, 405);
  Reply missing = c.request("GET", "/info/", "", kKeyHeader);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  Reply focus = c.request("POST", "/focus", R"({"app":"Notes"})", kKeyHeader);
  EXPECT_EQ(focus.status, 200);
  ASSERT_EQ(runner.requests().size(), 1u);
  EXPECT_EQ(runner.requests()[0].args, (std::vector<std::string>{"-a", "Notes"}));

  // A refused request with a body leaves the connection in step for the next one.
  Reply refused = c.request("POST", "/input", R"([{"action":"wait"}])");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(c.request("GET", "/health").status, 200);

  Reply status = c.request("PUT", "/update/status", "", kKeyHeader);
  EXPECT_NE(status.status, 401);
  EXPECT_NE(status.status, 405);
}

TEST_F(ConcurrentHttpServer, InputBodyLimitOverTheWire) {
  std::string action = R"([{"action":"move","x":1,"y":1}])";
  std::string exact = action + std::string(1048576 - action.size(), ' ');
  Client c(port());
  Reply ok = c.request("POST", "/input", exact, kKeyHeader);
  EXPECT_EQ(ok.status, 200) << ok.body;
  Reply big = c.request("POST", "/input", exact + " ", kKeyHeader);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, R"({"error":"http: request body too large","ok":false})");

  // A client that sends a far larger body in full before it reads still gets the answer,
  // not a reset.
  Client whole(port());
  EXPECT_TRUE(whole.send("POST /input HTTP/1.1\r\nHost: x\r\n" + kKeyHeader +
                         "Content-Length: 8388608\r\n\r\n" + std::string(8u << 20, ' ')));
  Reply huge = whole.read();
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.body, R"({"error":"http: request body too large","ok":false})");
  EXPECT_TRUE(whole.closedByPeer());

  // The same limit holds for a chunked body whose length is not announced.
  Client chunked(port());
  std::string over(1048577, ' ');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", over.size());
  chunked.send("POST /input HTTP/1.1\r\nHost: x\r\n" + kKeyHeader +
               "Transfer-Encoding: chunked\r\n\r\n" + size + over + "\r\n0\r\n\r\n");
  Reply r = chunked.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"http: request body too large","ok":false})");
}

TEST_F(ConcurrentHttpServer, ExpectContinueOnlyWhenTheBodyIsWanted) {
  const std::string body = R"([{"action":"move","x":1,"y":1}])";
  const std::string head =
      "POST /input HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n";
  Client wanted(port());
  wanted.send(head + kKeyHeader + "\r\n");
  EXPECT_EQ(wanted.read().status, 100);
  wanted.send(body);
  EXPECT_EQ(wanted.read().status, 200);

  // The client waits for word that never comes: the answer says the connection ends, and
  // a body sent after all, with a request behind it, is not taken for the next request.
  Client refused(port());
  refused.send(head + "\r\n");
  Reply r = refused.read();
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos);
  refused.send(body + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(refused.closedByPeer());
}

// A body nobody reads is dropped after the answer, so a client that sends it only once it
// has the answer keeps its connection; one that goes quiet for longer than half a second
// loses it, even within the drop's overall bound of two seconds.
TEST_F(ConcurrentHttpServer, UnreadBodyIsDroppedAfterTheAnswer) {
  const std::string head = "POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  for (auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(1200)}) {
    SCOPED_TRACE(pause.count());
    Client c(port());
    c.send(head + std::string(10, ' '));
    EXPECT_EQ(c.read().status, 401);
    std::this_thread::sleep_for(pause);
    c.send(std::string(90, ' ') + next);
    if (pause.count() == 0) {
      EXPECT_EQ(c.read().status, 200);
    } else {
      EXPECT_TRUE(c.closedByPeer());
    }
  }
}

// Memory runs out while a chunked body is read: the router answers that, and the
// connection is closed instead of the rest of the body being dropped through a reader
// that failed halfway.
TEST_F(ConcurrentHttpServer, BodyReadThatRunsOutOfMemoryCostsItsConnection) {
  std::string chunks;
  for (int i = 0; i < 16; ++i) chunks += "10000\r\n" + std::string(1 << 16, 'b') + "\r\n";
  Client c(port());
  (void)c.send("POST /short-of-memory HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
               chunks + "0\r\n\r\n");
  Reply r = c.read();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kOutOfMemoryBody);
  EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(Client(port()).request("GET", "/health").status, 200);
}

TEST_F(ConcurrentHttpServer, ThrowingHandlerCostsOneConnection) {
  Client bystander(port());
  ASSERT_EQ(bystander.request("GET", "/health").status, 200);
  Client c(port());
  Reply r = c.request("GET", "/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternalErrorBody);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(bystander.request("GET", "/health").status, 200);
  EXPECT_EQ(Client(port()).request("GET", "/health").status, 200);
}

// Running out of memory while taking a connection (for the socket, its registration, the
// set of live sockets, the thread) costs that connection at most; the server goes on.
TEST_F(ConcurrentHttpServer, AllocationFailureWhileAcceptingCostsOneConnection) {
  int reached = 0;
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    testing::failAllocation(n);
    for (int i = 0; i < 3 && testing::allocationFailurePending(); ++i) {
      Client c(port());
      Reply r = c.request("GET", "/health");
      EXPECT_TRUE(!r.ok || r.status == 200);
    }
    if (!testing::allocationFailurePending()) ++reached;
    testing::failAllocation(0);
    EXPECT_EQ(Client(port()).request("GET", "/health").status, 200);
  }
  EXPECT_EQ(reached, 6);
}

// While no descriptor can be had, every accept fails at once. The server then pauses
// between tries, longer each time up to 1 s (no spin, and a connection waits 1 s at most
// once descriptors are back), and starts again from a short pause after a connection it
// could take.
TEST_F(ConcurrentHttpServer, AcceptBacksOffWhileNoDescriptorIsLeft) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  auto setDescriptors = [&](bool any) {
    rlimit limit = saved;
    if (!any) limit.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  };
  auto cpuTime = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // Sockets made while descriptors are there; they connect later.
  Client kick1(port(), false), waiter1(port(), false), kick2(port(), false), waiter2(port(), false);
  ASSERT_EQ(Client(port()).request("GET", "/health").status, 200);
  std::this_thread::sleep_for(milliseconds(50));  // for the server to wait in accept()

  // The accept already waiting has its descriptor: it takes `kick`, and the next one fails.
  // Once descriptors are back, `waiter` is answered; how long that took after they were.
  auto starve = [&](Client& kick, Client& waiter, milliseconds span) {
    setDescriptors(false);
    EXPECT_TRUE(kick.connect());
    const auto cpuBefore = cpuTime();
    EXPECT_TRUE(waiter.connect());
    EXPECT_TRUE(waiter.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(span);
    const auto cpu = cpuTime() - cpuBefore;
    setDescriptors(true);
    const auto back = Clock::now();
    EXPECT_EQ(waiter.read().status, 200);
    return std::make_pair(std::chrono::duration_cast<milliseconds>(Clock::now() - back),
                          std::chrono::duration_cast<milliseconds>(cpu));
  };
  // Pauses from 5 ms, doubling: the tries come 1.275 s, 2.275 s, 3.275 s after the first.
  const auto [late1, cpu1] = starve(kick1, waiter1, milliseconds(2600));
  EXPECT_LT(cpu1, milliseconds(300));
  EXPECT_LT(late1, milliseconds(1700));
  // After a good accept the pauses start small again: the try after 0.2 s comes at 0.315 s.
  const auto [late2, cpu2] = starve(kick2, waiter2, milliseconds(200));
  EXPECT_LT(late2, milliseconds(500));
  EXPECT_EQ(Client(port()).request("GET", "/health").status, 200);
}

TEST_F(ConcurrentHttpServer, IdleAndSlowClientsBlockNobody) {
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 32; ++i) {
    idle.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Half a request line, half a header, half a body: each holds only its own thread.
  Client slowLine(port());
  slowLine.send("GET /hea");
  Client slowHeader(port());
  slowHeader.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  Client slowBody(port());
  slowBody.send("POST /input HTTP/1.1\r\nHost: x\r\n" + kKeyHeader +
                "Content-Length: 100\r\n\r\n[{\"action\"");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Client(port()).request("GET", "/health").status, 200);

  // A client that leaves mid-request or before reading its answer changes nothing.
  {
    Client gone(port());
    gone.send("POST /input HTTP/1.1\r\nHost: x\r\n" + kKeyHeader + "Content-Length: 50\r\n\r\n[");
  }
  {
    Client gone(port());
    gone.send("GET /info HTTP/1.1\r\nHost: x\r\n" + kKeyHeader + "\r\n");
  }
  slowLine.send("lth HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(slowLine.read().status, 200);
  EXPECT_EQ(Client(port()).request("GET", "/health").status, 200);
}

// What connections keep allocated, per connection, once each has sent `request` and the
// server has had time to take it.
std::ptrdiff_t heldPerConnection(uint16_t port, const std::string& request) {
  constexpr int kConnections = 32;
  const std::ptrdiff_t before = testing::heldBytes();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->send(request);
  }
  // Settled once the count stays put for a while.
  std::ptrdiff_t last = -1;
  for (int i = 0; i < 50 && testing::heldBytes() != last; ++i) {
    last = testing::heldBytes();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::ptrdiff_t held = testing::heldBytes() - before;
  clients.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return held / kConnections;
}

// The read buffer grows with what one element of a request needs (a long head, a long
// chunk line) and is given back once that is read: a request that waits for its body
// after a long head, or a connection idle after a long chunk line, keeps no more than
// the request's own fields.
TEST_F(ConcurrentHttpServer, ReadBufferIsGivenBackAfterALongElement) {
  const std::string longField = "X-Long: " + std::string(70000, 'v') + "\r\n";
  const std::string waiting =
      "POST /input HTTP/1.1\r\nHost: x\r\n" + kKeyHeader + "Content-Length: 100\r\n";
  const std::ptrdiff_t plainWaiting = heldPerConnection(port(), waiting + "\r\n[");
  const std::ptrdiff_t longWaiting = heldPerConnection(port(), waiting + longField + "\r\n[");
  // The fields themselves are kept (70 KB); the buffer that read them (as much again) is not.
  EXPECT_LT(longWaiting - plainWaiting, 90000);

  const std::string refused =
      "POST /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::ptrdiff_t plainIdle = heldPerConnection(port(), refused + "1\r\nx\r\n0\r\n\r\n");
  const std::ptrdiff_t longIdle =
      heldPerConnection(port(), refused + "1;" + std::string(8000, 'e') + "\r\nx\r\n0\r\n\r\n");
  EXPECT_LT(longIdle - plainIdle, 2000);
}

TEST_F(ConcurrentHttpServer, ParallelRequests) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      Client c(port());
      for (int i = 0; i < 20; ++i) {
        good += c.request("GET", i % 2 ? "/health" : "/focus-state", "", kKeyHeader).status == 200;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
}

TEST_F(ConcurrentHttpServer, SecondServerOnTheSamePortFails) {
  HttpServer second(router);
  Status listened = second.listen("127.0.0.1", port());
  ASSERT_FALSE(listened);
  EXPECT_EQ(listened.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(port()) + ": bind: address already in use");
}

TEST_F(ConcurrentHttpServer, MalformedRequestsGet400) {
  Client c(port());
  c.send("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(c.read().status, 400);
  Client big(port());
  big.send("GET /health HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n");
  EXPECT_EQ(big.read().status, 431);
  EXPECT_EQ(Client(port()).request("GET", "/health").status, 200);
}

// Hostile clients: each still gets the answer it is owed, at once, and the connection is
// closed whenever what is left of the request is more than the server will drop.
TEST_F(ConcurrentHttpServer, HostileRequestsGetTheirAnswers) {
  const std::string refusal = R"({"error":"missing or wrong X-Vorlane-Agent-Key","ok":false})";
  const std::string framing = R"({"error":"http: chunk line or trailer too long","ok":false})";
  const std::string tooLarge = R"({"error":"http: request body too large","ok":false})";
  const std::string huge = "Content-Length: 1000000000000\r\n\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string endless(1 << 20, 'a');
  // A head of exactly the limit, the blank line that ends it included, and one of as many
  // bytes that has not ended: no byte more can make that a head within the limit.
  const std::string longHead = "GET /health HTTP/1.1\r\nHost: x\r\nX-Long: ";
  const std::string fullHead =
      longHead + std::string(kRequestHeadLimit - longHead.size() - 4, 'v') + "\r\n\r\n";
  const std::string unendedHead = longHead + std::string(kRequestHeadLimit - longHead.size(), 'v');
  // 1,048,000 bytes of head in fields that hold nothing: under the limit.
  std::string emptyFields;
  for (int i = 0; i < 262000; ++i) emptyFields += "A:\r\n";
  // 1.2 MB of head in fields that hold nothing: over the limit.
  std::string manyFields;
  for (int i = 0; i < 300000; ++i) manyFields += "A:\r\n";
  const std::string badRequest = "400 Bad Request";
  // A body that is itself a request: it must never be served.
  const std::string hidden = "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n";
  auto coded = [&](const std::string& fields) {
    return "POST /health HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + hidden;
  };
  auto post = [](const std::string& path, const std::string& key) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + key;
  };
  // What becomes of the connection after the answer: kept; closed, as the answer says; or
  // kept by the answer, then given up when the rest of the body does not come in time.
  enum End { keeps, closes, givesUp };
  struct Case {
    std::string name;
    std::string request;  // sent whole; the client then waits for the answer
    int status;
    std::string body;  // expected exactly, unless empty
    End end;
  };
  const Case cases[] = {
      {"body held back",
       post("/input", "") + "Content-Length: 2097152\r\n\r\n" + std::string(64 << 10, ' '), 401,
       refusal, closes},
      {"short body held back", post("/input", "") + "Content-Length: 100000\r\n\r\n[", 401, refusal,
       givesUp},
      {"body over the drain bound",
       post("/input", "") + "Content-Length: 307200\r\n\r\n" + std::string(300 << 10, ' '), 401,
       refusal, closes},
      {"chunked body over the drain bound",
       post("/input", "") + chunked + "4b000\r\n" + std::string(300 << 10, ' ') + "\r\n0\r\n\r\n",
       401, refusal, givesUp},
      {"huge length, no key", post("/info", "") + huge, 401, refusal, closes},
      {"huge length, unknown path", post("/nowhere", "") + huge, 404, "404 page not found\n",
       closes},
      {"huge length, wrong method", post("/info", kKeyHeader) + huge, 405,
       R"({"error":"GET only","ok":false})", closes},
      {"huge length, body limit", post("/input", kKeyHeader) + huge, 400, tooLarge, closes},
      {"huge length, handler ignores the body", post("/tcc-request", kKeyHeader) + huge, 200, "",
       closes},
      {"huge length, first value sent", post("/focus", kKeyHeader) + huge + R"({"app":"Notes"})",
       200, "", closes},
      {"endless chunk line, no key", post("/input", "") + chunked + "1;" + endless, 401, refusal,
       givesUp},
      {"endless chunk line", post("/input", kKeyHeader) + chunked + "1;" + endless, 400, framing,
       closes},
      {"endless trailer", post("/input", kKeyHeader) + chunked + "0\r\nX-Trailer: " + endless, 400,
       framing, closes},
      {"long header field",
       "GET /health HTTP/1.1\r\nX-Long: " + std::string(70000, 'v') + "\r\n\r\n", 200, "", keeps},
      {"many empty fields, no key", "GET /info HTTP/1.1\r\n" + emptyFields + "\r\n", 401, refusal,
       keeps},
      {"many empty fields, key last",
       "GET /focus-state HTTP/1.1\r\n" + emptyFields + kKeyHeader + "\r\n", 200, "", keeps},
      {"many small fields", "GET /health HTTP/1.1\r\nHost: x\r\n" + manyFields + "\r\n", 431,
       "431 Request Header Fields Too Large", closes},
      {"head of exactly the limit", fullHead, 200, "", keeps},
      {"unended head of exactly the limit", unendedHead, 431, "431 Request Header Fields Too Large",
       closes},
      // Any coding but chunked, alone, leaves the body without an end to find: 400,
      // whatever the order of the fields.
      {"gzip coding", coded("Transfer-Encoding: gzip\r\n"), 400, badRequest, closes},
      {"identity coding", coded("Transfer-Encoding: identity\r\n"), 400, badRequest, closes},
      {"coding after chunked", coded("Transfer-Encoding: chunked, gzip\r\n"), 400, badRequest,
       closes},
      {"coding before chunked", coded("Transfer-Encoding: gzip, chunked\r\n"), 400, badRequest,
       closes},
      {"chunked, then a coding", coded("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
       400, badRequest, closes},
      {"a coding, then chunked", coded("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
       400, badRequest, closes},
      {"a coding, then a length", coded("Transfer-Encoding: gzip\r\nContent-Length: 0\r\n"), 400,
       badRequest, closes},
      {"a length, then a coding", coded("Content-Length: 0\r\nTransfer-Encoding: gzip\r\n"), 400,
       badRequest, closes},
      {"chunked, then no coding", coded("Transfer-Encoding: chunked\r\nTransfer-Encoding: ,\r\n"),
       400, badRequest, closes},
      {"no coding, then chunked", coded("Transfer-Encoding: ,\r\nTransfer-Encoding: chunked\r\n"),
       400, badRequest, closes},
      {"chunked twice", coded("Transfer-Encoding: chunked, chunked\r\n"), 400, badRequest, closes},
      {"chunked twice, then again",
       coded("Transfer-Encoding: chunked, chunked\r\nTransfer-Encoding: chunked\r\n"), 400,
       badRequest, closes},
      {"chunked in capitals", post("/info", "") + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
       401, refusal, keeps},
      {"no coding named", coded("Transfer-Encoding: ,\r\n"), 400, badRequest, closes},
      {"chunked in HTTP/1.0",
       "POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, 400,
       badRequest, closes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    ASSERT_TRUE(client.connected());
    (void)client.send(c.request);
    Reply r = client.read();
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.end != keeps) {
      // Nothing follows the answer; a close decided before it is said in it.
      EXPECT_EQ(r.head.find("Connection: close\r\n") != std::string::npos, c.end == closes);
      EXPECT_TRUE(client.closedByPeer());
    } else {
      EXPECT_EQ(client.request("GET", "/health").status, 200);
    }
    EXPECT_EQ(Client(port()).request("GET", "/health").status, 200);
  }
}

// The library takes each complete field as it arrives, so a head sent in pieces that end
// inside a field never has more than a few bytes waiting: the limit still counts it whole.
TEST_F(ConcurrentHttpServer, HeadLimitCountsAHeadStreamedInPieces) {
  Client c(port());
  ASSERT_TRUE(c.connected());
  std::string piece;
  for (int i = 0; i < 1024; ++i) piece += ":\r\nA";
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\nA"));
  std::thread sender([&] {
    // 4 MiB at most; the server stops taking them once it has answered.
    int i = 0;
    while (i < 1024 && c.send(piece)) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      ++i;
    }
    // A server that took it all gets the end of the head, and answers at once.
    if (i == 1024) (void)c.send("\r\n\r\n");
  });
  Reply r = c.read();
  sender.join();
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(Client(port()).request("GET", "/health").status, 200);
}

// Trailer fields are read with the body and dropped: the request a handler sees keeps the
// head's fields, so a trailer can neither bring a key nor add or replace a field.
TEST_F(ConcurrentHttpServer, TrailerFieldsNeverJoinTheRequest) {
  const std::string head =
      "POST /fields HTTP/1.1\r\nHost: x\r\nX-Head: head\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n";
  const std::string trailer = kKeyHeader + "X-Head: trailer\r\nX-New: new\r\n\r\n";
  Client c(port());
  c.send(head + "\r\n");
  const Reply plain = c.read();
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.substr(0, 13), "abc|-|head|-|");
  c.send(head + trailer);
  Reply r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, plain.body);

  // A key sent only in a trailer does not open a route behind the key check either.
  Client keyed(port());
  keyed.send(
      "POST /focus HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "f\r\n{\"app\":\"Notes\"}\r\n0\r\n" +
      trailer);
  EXPECT_EQ(keyed.read().status, 401);
  EXPECT_TRUE(runner.requests().empty());
}

TEST_F(ConcurrentHttpServer, FocusAnswersOnceItsFirstValueHasArrived) {
  Client c(port());
  c.send("POST /focus HTTP/1.1\r\nHost: x\r\n" + kKeyHeader + "Content-Length: 100\r\n\r\n" +
         R"({"app":"Notes"})");
  Reply r = c.read();
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(runner.requests().size(), 1u);
  EXPECT_EQ(runner.requests()[0].args, (std::vector<std::string>{"-a", "Notes"}));
}

}  // namespace
}  // namespace vorlane::agent
