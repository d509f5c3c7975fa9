/*
 * Exercises FetchManifest, downloadOrCopy and proxyForURL against a loopback HttpServer, scratch
 * files, FIFOs and character devices, and checks both the outcome and the exact error text. Each
 * Fetch test starts with every proxy variable unset through EnvOverride, which puts the
 * environment back when the fixture is destroyed. Every failure is sorted by isEngine(): the
 * engine's own refusals (HTTP status, size limits, validation, device sources) against errors
 * passed up from the HTTP client or the operating system. InjectingFileSystem under a
 * ScopedFileSystem routes file calls through a seam that logs them or fails chosen ones.
 * reportWithin runs a call in a forked child so that a read which blocks fails its case instead of
 * hanging the run.
 */
#include "selfupdate/fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "selfupdate/fs.h"
#include "support/http_server.h"
#include "support/scratch_dir.h"

namespace vorlane::selfupdate {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

// One file with a declared size of 3 and a 64-character hash: the well-formed body most tests
// serve, and the base that the size-limit test pads with spaces.
const std::string kManifest = R"({"version":"0.2.0","channel":"stable","target":"macos-arm64",)"
                              R"("signature":"","files":[{"path":"bin/agent","sha256":")" +
                              std::string(64, 'a') + R"(","url":"https://x/a","size":3}]})";

// Keeps the response's default status; tests that fetch kManifest through it succeed, so that
// default is one FetchManifest accepts.
HttpResponse ok(std::string body) {
  HttpResponse r;
  r.body = std::move(body);
  return r;
}

// The Location may be relative ("/hop"), and the client resolves it against the URL it just
// requested.
HttpResponse redirect(int status, std::string location) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  r.body = "moved";
  return r;
}

// Sets environment variables for one test and restores them afterwards.
class EnvOverride {
 public:
  // Saves a name's value only on its first set, so repeated sets still restore what was there
  // before the test; a nullopt value unsets the variable.
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back every variable touched, unsetting those that did not exist at the first set.
  ~EnvOverride() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // nullopt records that the variable was unset before the test.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The fixture gives each test a clean proxy environment and a scratch directory of its own.
class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxies in the developer's environment must not reach these loopback exchanges.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      // Both spellings are cleared; tests that need a proxy set it through the same env, so it is
      // undone afterwards as well.
      env.set(name, std::nullopt);
    }
  }

  EnvOverride env;
  ScratchDir scratch;
};

// The client sends exactly one GET with the fixed User-Agent and no Cookie header.
TEST_F(Fetch, ManifestOverHTTPWithItsRequestShape) {
  HttpServer server([](const HttpRequest&) { return ok(kManifest); });
  auto m = FetchManifest(server.url("/m.json"), 5s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Version, "0.2.0");
  ASSERT_EQ(m->Files.size(), 1u);
  // True because kManifest carries "size":3.
  EXPECT_TRUE(m->Files[0].SizePresent);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/m.json");
  EXPECT_EQ(requests[0].header("User-Agent"), "vorlane-agent-selfupdate/1");
  EXPECT_EQ(requests[0].header("Cookie"), "");
}

TEST_F(Fetch, ManifestStatusDecodeAndValidationFailures) {
  HttpServer server([](const HttpRequest& req) {
    if (req.target == "/missing") {  // a failure status ends the exchange unread
      HttpResponse r;
      r.status = 404;
      // The 404 comes with a 4 GiB body; the elapsed-time check below, under 5 s against a 20 s
      // limit, shows the body was never drained.
      r.generatedSize = std::size_t{1} << 32;
      r.generate = [](std::size_t, char* out, std::size_t n) { std::fill(out, out + n, 'x'); };
      return r;
    }
    if (req.target == "/empty") {
      HttpResponse r;
      r.status = 204;
      return r;
    }
    if (req.target == "/garbage") return ok("{not json");
    if (req.target == "/array") return ok("[]");
    // The body opens kMaxManifestValues + 1 arrays; the expected message shows that the value
    // count refuses it, not the unbalanced brackets.
    if (req.target == "/dense") return ok("[" + std::string(kMaxManifestValues, '[') + "]");
    // The default answer, which /invalid also receives: valid JSON whose files list is empty.
    return ok(R"({"version":"1","files":[]})");
  });
  const std::string missing = server.url("/missing");
  auto started = std::chrono::steady_clock::now();
  auto notFound = FetchManifest(missing, 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(notFound);
  EXPECT_TRUE(notFound.error().isEngine());
  // The engine's status refusal quotes the full URL it requested.
  EXPECT_EQ(notFound.error().message, "fetch manifest: HTTP 404 from " + missing);

  // A 204 with no body, malformed text and a JSON array where an object belongs all report as
  // invalid JSON.
  for (const char* path : {"/empty", "/garbage", "/array"}) {
    auto bad = FetchManifest(server.url(path), 5s);
    ASSERT_FALSE(bad) << path;
    EXPECT_TRUE(bad.error().isEngine()) << path;
    EXPECT_TRUE(bad.error().message.starts_with("manifest is not valid JSON: "))
        << bad.error().message;
  }
  auto dense = FetchManifest(server.url("/dense"), 5s);
  ASSERT_FALSE(dense);
  EXPECT_TRUE(dense.error().isEngine());
  EXPECT_EQ(dense.error().message, "manifest holds more than 262144 JSON values and keys");
  auto invalid = FetchManifest(server.url("/invalid"), 5s);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().isEngine());
  // /invalid reaches the default handler, so the refusal comes from validation (an empty 'files'
  // list), not from decoding.
  EXPECT_EQ(invalid.error().message, "manifest missing a non-empty 'files' list");
}

// /old answers 302 to /hop, which answers 308 to /final?x=1, so three requests are recorded and
// the last keeps its query.
TEST_F(Fetch, RedirectsAreFollowedButOnlyToHTTP) {
  HttpServer server([](const HttpRequest& req) {
    if (req.target == "/old") return redirect(302, "/hop");
    if (req.target == "/hop") return redirect(308, "/final?x=1");
    // A redirect to another scheme is refused by the HTTP client, so the error is passed up, not
    // the engine's.
    if (req.target == "/to-file") return redirect(301, "file:///etc/passwd");
    // The target redirects to itself until the client gives up after 10 hops.
    if (req.target == "/loop") return redirect(307, "/loop");
    return ok(kManifest);
  });
  auto m = FetchManifest(server.url("/old"), 5s);
  ASSERT_TRUE(m) << m.error().message;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/final?x=1");

  auto toFile = FetchManifest(server.url("/to-file"), 5s);
  ASSERT_FALSE(toFile);
  EXPECT_FALSE(toFile.error().isEngine());
  EXPECT_NE(toFile.error().message.find("unsupported protocol scheme \"file\""), std::string::npos)
      << toFile.error().message;

  auto loop = FetchManifest(server.url("/loop"), 5s);
  ASSERT_FALSE(loop);
  EXPECT_FALSE(loop.error().isEngine());
  EXPECT_NE(loop.error().message.find("stopped after 10 redirects"), std::string::npos);
}

TEST_F(Fetch, OtherSchemesGoToTheHTTPClientAndAreRefused) {
  writeFile(scratch / "m.json", kManifest);
  for (const std::string& source :
       {"FILE://" + scratch.path() + "/m.json", std::string("ftp://127.0.0.1/m.json"),
        std::string("gopher://127.0.0.1/")}) {
    auto m = FetchManifest(source, 2s);
    ASSERT_FALSE(m) << source;
    EXPECT_FALSE(m.error().isEngine()) << source;
    EXPECT_NE(m.error().message.find("unsupported protocol scheme"), std::string::npos)
        << m.error().message;
  }
  // An unclosed IPv6 bracket fails inside the client, so the error is passed up, not the engine's.
  auto malformed = FetchManifest("http://[::1/x", 2s);
  ASSERT_FALSE(malformed);
  EXPECT_FALSE(malformed.error().isEngine());
}

TEST_F(Fetch, SlowServersHitTheWholeExchangeTimeOut) {
  HttpServer server([](const HttpRequest& req) {
    HttpResponse r = ok(kManifest);
    // Three seconds before the status line, against the 1 s limit of the loop below.
    if (req.target == "/slow-head") r.headerDelay = 3000ms;
    if (req.target == "/slow-body") {  // the status line arrives in time, the body does not
      // Eight bytes every 200 ms: the whole manifest would take several seconds.
      r.chunkSize = 8;
      r.chunkDelay = 200ms;
    }
    return r;
  });
  for (const char* path : {"/slow-head", "/slow-body"}) {
    auto started = std::chrono::steady_clock::now();
    auto m = FetchManifest(server.url(path), 1s);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(m) << path;
    EXPECT_FALSE(m.error().isEngine()) << path;
    EXPECT_NE(m.error().message.find("timed out"), std::string::npos) << m.error().message;
    // Staying under 2.5 s with a 1 s limit shows that the limit covers the whole exchange, not
    // each read.
    EXPECT_LT(took, 2500ms) << path;
  }
}

TEST_F(Fetch, LocalManifestSources) {
  writeFile(scratch / "m.json", kManifest);
  EXPECT_TRUE(FetchManifest(scratch / "m.json", 1s));
  EXPECT_TRUE(FetchManifest("file://" + scratch.path() + "/m.json", 1s));
  char saved[PATH_MAX];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(scratch.path().c_str()), 0);
  auto relative = FetchManifest("file://m.json", 1s);
  // The old working directory is restored before any check, so a failed expectation cannot leave
  // the process in the scratch directory.
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_TRUE(relative) << relative.error().message;

  auto missing = FetchManifest("file://" + scratch.path() + "/nope.json", 1s);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().isEngine());
  // A missing local manifest is passed up as the open error, with the path it tried.
  EXPECT_EQ(missing.error().message,
            "open " + scratch.path() + "/nope.json: no such file or directory");
  // A directory as a manifest source fails with an error passed up from the system.
  auto directory = FetchManifest(scratch.path(), 1s);
  ASSERT_FALSE(directory);
  EXPECT_FALSE(directory.error().isEngine());
  // A source no file can have shows its first 1024 bytes, then how long it was.
  const std::string endless = "/" + std::string(1 << 20, 'x');
  auto tooLong = FetchManifest(endless, 1s);
  ASSERT_FALSE(tooLong);
  // The path is "/" plus 1 << 20 x's, so 1048577 bytes; the message keeps 1024 of them and gives
  // the full length.
  EXPECT_EQ(tooLong.error().message,
            "open " + endless.substr(0, 1024) + "... (cut from 1048577 bytes): file name too long");
}

// Feeds a FIFO from a thread until stopped. A spare read-write descriptor keeps a writer
// present from the start, so the reader never sees an early end of file.
class FifoFeeder {
 public:
  // mkfifo, then an O_RDWR open: that open does not block, and it keeps a writer in place even
  // when feed is false, which leaves a FIFO that stalls.
  FifoFeeder(const std::string& path, bool feed) {
    ::mkfifo(path.c_str(), 0600);
    keep_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (!feed) return;
    thread_ = std::thread([this, path] {
      // Non-blocking, so a full pipe returns EAGAIN instead of blocking, and stop_ is checked
      // again.
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      std::string chunk(64 * 1024, ' ');
      while (fd >= 0 && !stop_) {
        // On EAGAIN it waits up to 20 ms for room; any other result loops straight back to
        // writing.
        if (::write(fd, chunk.data(), chunk.size()) < 0 && errno == EAGAIN) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 20);
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  // The thread is joined before keep_ is closed, so the FIFO has a writer for as long as the
  // feeder runs.
  ~FifoFeeder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (keep_ >= 0) ::close(keep_);
  }

 private:
  // The spare read-write descriptor, or -1 if the open failed.
  int keep_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A manifest of exactly the limit is read; one byte more is the engine's own refusal, from
// every kind of source, and the endless ones are cut off there rather than read on.
TEST_F(Fetch, ManifestsPastTheSizeLimitAreRefusedFromEverySource) {
  // Padded with trailing spaces to exactly kMaxManifestBytes; trailing whitespace keeps it valid
  // JSON.
  const std::string atLimit = kManifest + std::string(kMaxManifestBytes - kManifest.size(), ' ');
  writeFile(scratch / "at-limit.json", atLimit);
  // One byte past the limit.
  writeFile(scratch / "over.json", atLimit + " ");
  HttpServer server([&](const HttpRequest& req) {
    if (req.target == "/at-limit") return ok(atLimit);
    HttpResponse r;  // a body that, for the client, never ends
    // A 1 TiB body: reading it to the end would outlast the test.
    r.generatedSize = std::size_t{1} << 40;
    r.generate = [](std::size_t, char* buffer, std::size_t n) { std::memset(buffer, ' ', n); };
    return r;
  });
  // A manifest at exactly the limit is read both from a file and over HTTP.
  for (const std::string& source : {scratch / "at-limit.json", server.url("/at-limit")}) {
    auto m = FetchManifest(source, 20s);
    EXPECT_TRUE(m) << source << ": " << m.error().message;
  }

  // Stays alive until the end of the test, so the endless FIFO keeps being fed while the loop
  // below reads it.
  FifoFeeder fifo(scratch / "endless.fifo", true);
  // The last: a source far longer than a message shows, which is quoted only in part.
  for (const std::string& source :
       {scratch / "over.json", "file://" + scratch.path() + "/over.json", scratch / "endless.fifo",
        server.url("/endless"), server.url("/endless?" + std::string(20'000, 'q'))}) {
    auto started = std::chrono::steady_clock::now();
    auto m = FetchManifest(source, 20s);
    ASSERT_FALSE(m) << source;
    EXPECT_TRUE(m.error().isEngine()) << source;
    // text::clip shortens the 20,000-character query URL, and the next check keeps every message
    // under 400 bytes.
    EXPECT_EQ(m.error().message,
              "fetch manifest: larger than the limit of 16777216 bytes from " + text::clip(source));
    EXPECT_LT(m.error().message.size(), 400u);
    // Ending within 15 s shows that the endless sources were cut off at the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << source;
  }
}

// How an outcome reads in a report: "ok", or the failure's kind and message.
template <class R>
std::string describe(const R& r) {
  // "engine: " marks the engine's own refusals and "passed: " marks errors passed up from
  // elsewhere, so one string shows both the kind and the text.
  if (r) return "ok";
  return (r.error().isEngine() ? "engine: " : "passed: ") + r.error().message;
}

// The path a local source names ("file://" removed).
std::string localPathOf(const std::string& source) {
  return source.starts_with("file://") ? source.substr(7) : source;
}

// Closes this process's descriptor open on `path`; false when there is none.
bool closeDescriptorOf(const std::string& path) {
  // Each entry in /proc/self/fd is a link to what that descriptor has open; the first one that
  // points at `path` is closed.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) {
      // The entry's name is the descriptor number.
      return ::close(std::stoi(entry.path().filename().string())) == 0;
    }
  }
  return false;
}

// Runs `call` in a child process and returns what it reported, or nothing when it had not
// finished within `limit` (the child is then killed): a source read that blocks fails the
// test instead of hanging it.
std::optional<std::string> reportWithin(std::chrono::milliseconds limit,
                                        const std::function<std::string()>& call) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  pid_t child = ::fork();
  // The child writes its report and leaves with _exit, which skips the destructors and exit
  // handlers it shares with the test process.
  if (child == 0) {
    ::close(out[0]);
    const std::string report = call();
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool finished = false;
  while (!finished) {
    // The time left is computed again on each pass and rounded up, so a fraction of a millisecond
    // still waits rather than ending the loop early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // Out of time, or poll timed out: the child is treated as blocked.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) report.append(buffer, static_cast<std::size_t>(n));
    // A read of 0 is end of file, the finished report; a read error just loops back to poll.
    finished = n == 0;
  }
  ::close(out[0]);
  // A blocked child is killed, then reaped by the waitpid either way.
  if (!finished) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!finished) return std::nullopt;
  return report;
}

// Local sources, manifests and payloads alike, get the same whole-exchange limit as HTTP:
// a FIFO whose writer never writes ends at the time-out (passed up like the client's), and
// one with no writer at all never blocks the open; it reads as empty. Each read runs under
// a limit of its own, so one that blocks fails here rather than hanging the run.
TEST_F(Fetch, LocalSourcesAreBoundedInTime) {
  // A writer that never writes: reads wait until the time-out.
  FifoFeeder stalled(scratch / "stalled.fifo", false);
  // No writer at all: the open must not wait for one.
  ASSERT_EQ(::mkfifo((scratch / "unopened.fifo").c_str(), 0600), 0);
  const std::string timedOut =
      "passed: read " + scratch.path() + "/stalled.fifo: time-out of 300 ms exceeded";
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string expected;  // a prefix of the report
    // The stalled cases must take at least their 300 ms limit, showing that they waited it out
    // instead of failing early.
    std::chrono::milliseconds atLeast;
  };
  const std::vector<Case> cases = {
      {"stalled manifest", [&] { return describe(FetchManifest(scratch / "stalled.fifo", 300ms)); },
       timedOut, 300ms},
      {"stalled payload",
       [&] {
         return describe(
             downloadOrCopy("file://" + scratch.path() + "/stalled.fifo", scratch / "d/s", 300ms));
       },
       timedOut, 300ms},
      {"manifest without a writer",
       [&] { return describe(FetchManifest(scratch / "unopened.fifo", 30s)); },
       "engine: manifest is not valid JSON: ", 0ms},
      {"payload without a writer",
       [&] {
         // The payload copies as an empty file; the report "ok ." shows that its content is empty.
         auto copied = downloadOrCopy(scratch / "unopened.fifo", scratch / "d/u", 30s);
         return describe(copied) + (copied ? " " + readFile(scratch / "d/u") + "." : "");
       },
       "ok .", 0ms},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // Each case runs in a child with 5 s to finish.
    std::optional<std::string> report = reportWithin(5s, c.call);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(report) << c.name << " blocked";
    EXPECT_TRUE(report->starts_with(c.expected)) << c.name << ": " << *report;
    EXPECT_GE(took, c.atLeast) << c.name;
  }
}

// A device cannot be waited on with poll() on a Mac (POLLNVAL at once), so a local source
// that is one is refused as it is opened, before a destination exists; a FIFO that
// delivers and ends is copied as before.
TEST_F(Fetch, LocalSourcesThatAreDevicesAreRefusedAtOnce) {
  for (const std::string source : {"/dev/null", "/dev/zero", "file:///dev/zero"}) {
    const auto started = std::chrono::steady_clock::now();
    auto m = FetchManifest(source, 20s);
    EXPECT_EQ(describe(m), "engine: fetch manifest: " + source +
                               " is a character device, not a regular file or a FIFO");
    auto copied = downloadOrCopy(source, scratch / "d/payload", 20s);
    EXPECT_EQ(describe(copied),
              "engine: source file is a character device, not a regular file or a FIFO: " +
                  localPathOf(source));
    // No destination file is left, because the refusal comes as the source is opened.
    EXPECT_FALSE(std::filesystem::exists(scratch / "d/payload")) << source;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << source;
  }

  // The writer is there before the copy opens the FIFO, and leaves once the bytes arrived.
  const std::string fifo = scratch / "delivering.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The O_RDWR open gives a writer at once, and "abc" is already in the pipe before the copy
  // starts.
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "abc", 3), 3);
  const std::string dest = scratch / "d/from-fifo";
  std::string copied;
  // The copy runs on a thread so that this thread can watch its progress and then close the
  // writer, which ends the copy at end of file.
  std::thread copy([&] { copied = describe(downloadOrCopy(fifo, dest, 20s)); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::error_code ec;
  // With ec set, file_size on a destination that does not exist yet returns an error value, not 3,
  // and the loop keeps waiting.
  while (std::filesystem::file_size(dest, ec) != 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ::close(writer);
  copy.join();
  EXPECT_EQ(copied, "ok");
  EXPECT_EQ(readFile(dest), "abc");
}

// A descriptor that poll() calls invalid (as a Mac does for a device) ends the read at once
// instead of spinning until the time-out. Here the source's descriptor is closed behind the
// engine's back after its first read found nothing to read.
TEST_F(Fetch, ASourceThatCannotBeWaitedOnFailsAtOnce) {
  const std::string source = scratch / "m.json";
  writeFile(source, kManifest);
  InjectingFileSystem fs;
  bool closed = false;
  // A rule returns the errno to inject for a call, or 0 to let it through; here only reads of the
  // source fail, with EAGAIN.
  fs.failWhere([&](const InjectingFileSystem::Call& c) {
    if (c.op != "read" || c.path != source) return 0;
    // The real descriptor is closed on the first such read only, so the engine's poll then meets a
    // closed descriptor.
    if (!closed) closed = closeDescriptorOf(source);
    return EAGAIN;
  });
  ScopedFileSystem scoped(fs);
  const auto started = std::chrono::steady_clock::now();
  auto m = FetchManifest(source, 10s);
  EXPECT_TRUE(closed);
  // poll on the closed descriptor ends the read at once with this passed-up error, well within the
  // 10 s limit.
  EXPECT_EQ(describe(m), "passed: poll " + source + ": invalid argument");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(Fetch, ManifestURLsHoldingANulByteAreRefusedNotCutShort) {
  HttpServer server([](const HttpRequest&) { return ok(kManifest); });
  for (const std::string& source :
       {server.url("/m.json") + std::string("\0/evil", 6), scratch / std::string("m\0x", 3)}) {
    auto m = FetchManifest(source, 5s);
    ASSERT_FALSE(m);
    EXPECT_FALSE(m.error().isEngine());
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Fetch, PayloadDownloadStatusAndDestination) {
  HttpServer server([](const HttpRequest& req) {
    if (req.target == "/gone") {
      HttpResponse r;
      r.status = 404;
      return r;
    }
    return ok("payload-bytes");
  });
  ::umask(022);
  // The intermediate directories stage/v1/bin do not exist yet and are created.
  const std::string dest = scratch / "stage/v1/bin/agent";
  ASSERT_TRUE(downloadOrCopy(server.url("/agent"), dest, 5s));
  EXPECT_EQ(readFile(dest), "payload-bytes");
  EXPECT_EQ(testing::permissions(dest), 0644u);
  EXPECT_EQ(testing::permissions(scratch / "stage/v1/bin"), 0755u);

  const std::string gone = server.url("/gone");
  auto notFound = downloadOrCopy(gone, scratch / "other/file", 5s);
  ASSERT_FALSE(notFound);
  EXPECT_TRUE(notFound.error().isEngine());
  EXPECT_EQ(notFound.error().message, "download " + gone + ": HTTP 404");
  EXPECT_FALSE(testing::exists(scratch / "other/file"));
  EXPECT_TRUE(testing::exists(scratch / "other"));  // made before the source was looked at

  // A longer existing file (100 bytes) is replaced whole, with no leftover tail past
  // "payload-bytes".
  writeFile(scratch / "existing", std::string(100, 'z'));
  ASSERT_TRUE(downloadOrCopy(server.url("/agent"), scratch / "existing", 5s));
  EXPECT_EQ(readFile(scratch / "existing"), "payload-bytes");
}

TEST_F(Fetch, PayloadLongerOrShorterThanDeclared) {
  HttpServer server([](const HttpRequest& req) {
    HttpResponse r;
    if (req.target == "/huge") {  // far more than declared: must not be read to the end
      // 1 GiB against a declared size of 1000: the copy must stop once it passes the declared
      // size.
      r.generatedSize = std::size_t{1} << 30;
      r.generate = [](std::size_t, char* out, std::size_t n) { std::fill(out, out + n, 'h'); };
      return r;
    }
    r.body = "0123456789";
    if (req.target == "/cut") r.contentLength = 50;    // the connection ends early
    if (req.target == "/excess") r.contentLength = 4;  // bytes past the length are not body
    return r;
  });
  const std::string huge = server.url("/huge");
  auto started = std::chrono::steady_clock::now();
  // The fourth argument is the declared size the body may not exceed.
  auto tooLong = downloadOrCopy(huge, scratch / "huge", 20s, 1000);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().isEngine());
  EXPECT_EQ(tooLong.error().message,
            "download " + huge + ": larger than the declared size of 1000 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  struct stat st {};
  ASSERT_EQ(::stat((scratch / "huge").c_str(), &st), 0);
  // At most the declared 1000 bytes were written before the refusal.
  EXPECT_LE(st.st_size, 1000);

  // Ten bytes against a declared 10 pass; against 9 the engine refuses them.
  EXPECT_TRUE(downloadOrCopy(server.url("/exact"), scratch / "exact", 5s, 10));
  auto over = downloadOrCopy(server.url("/exact"), scratch / "over", 5s, 9);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().isEngine());

  {
    // A copy cut short is closed but never flushed as if it were whole.
    InjectingFileSystem fs;
    ScopedFileSystem logged(fs);
    auto cut = downloadOrCopy(server.url("/cut"), scratch / "cut", 5s);
    ASSERT_FALSE(cut);
    // A body shorter than its Content-Length is a failure passed up from the client, not the
    // engine's.
    EXPECT_FALSE(cut.error().isEngine());
    auto over = downloadOrCopy(server.url("/exact"), scratch / "over2", 5s, 9);
    ASSERT_FALSE(over);
    for (const char* name : {"cut", "over2"}) {
      const std::string path = scratch / name;
      std::size_t syncs = 0, closes = 0;
      // Counts the seam's sync and close calls per destination: each failed copy is closed once
      // and never synced.
      for (const InjectingFileSystem::Call& c : fs.log()) {
        syncs += c.op == "sync" && c.path == path;
        closes += c.op == "close" && c.path == path;
      }
      EXPECT_EQ(syncs, 0u) << name;
      EXPECT_EQ(closes, 1u) << name;
    }
  }

  ASSERT_TRUE(downloadOrCopy(server.url("/excess"), scratch / "excess", 5s));
  // Content-Length 4 keeps only "0123"; the rest of the body is not written.
  EXPECT_EQ(readFile(scratch / "excess"), "0123");
}

TEST_F(Fetch, ChunkedBodiesWithTrailersArriveWhole) {
  // Trailer fields reach the client after the body; they must neither restart the
  // destination nor add to the content.
  HttpServer server([](const HttpRequest&) {
    HttpResponse r;
    // Chunks of 5 ("first") and 6 ("-later") bytes, 11 in all, followed by an X-Check trailer
    // after the last chunk.
    r.raw =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Check\r\n"
        "Connection: close\r\n\r\n"
        "5\r\nfirst\r\n6\r\n-later\r\n0\r\nX-Check: done\r\n\r\n";
    return r;
  });
  ASSERT_TRUE(downloadOrCopy(server.url("/p"), scratch / "chunked", 5s));
  EXPECT_EQ(readFile(scratch / "chunked"), "first-later");
  // A declared size of exactly 11 accepts the whole body, so the trailer bytes are not counted as
  // content.
  ASSERT_TRUE(downloadOrCopy(server.url("/p"), scratch / "capped", 5s, 11));
  EXPECT_EQ(readFile(scratch / "capped"), "first-later");
}

TEST_F(Fetch, SlowPayloadTimesOut) {
  HttpServer server([](const HttpRequest&) {
    // 64 bytes at 4 bytes per 200 ms takes about 3.2 s, against a 1 s limit.
    HttpResponse r = ok(std::string(64, 'p'));
    r.chunkSize = 4;
    r.chunkDelay = 200ms;
    return r;
  });
  auto slow = downloadOrCopy(server.url("/p"), scratch / "p", 1s);
  ASSERT_FALSE(slow);
  EXPECT_FALSE(slow.error().isEngine());
  EXPECT_NE(slow.error().message.find("timed out"), std::string::npos) << slow.error().message;
}

TEST_F(Fetch, LocalPayloadCopies) {
  writeFile(scratch / "src/agent", "local-bytes");
  writeFile(scratch / "src/empty", "");
  ASSERT_TRUE(downloadOrCopy("file://" + scratch.path() + "/src/agent", scratch / "d/a", 1s));
  EXPECT_EQ(readFile(scratch / "d/a"), "local-bytes");
  // An empty source overwrites the earlier copy and leaves an empty file.
  ASSERT_TRUE(downloadOrCopy(scratch / "src/empty", scratch / "d/a", 1s));
  EXPECT_EQ(readFile(scratch / "d/a"), "");

  const std::string missing = scratch / "src/missing";
  auto notFound = downloadOrCopy("file://" + missing, scratch / "e/f/g", 1s);
  ASSERT_FALSE(notFound);
  EXPECT_TRUE(notFound.error().isEngine());
  EXPECT_EQ(notFound.error().message, "source file not found: " + missing);
  // The destination's parent directories are made before the missing source is noticed.
  EXPECT_TRUE(testing::exists(scratch / "e/f"));

  auto directory = downloadOrCopy(scratch / "src", scratch / "d/dir", 1s);
  ASSERT_FALSE(directory);
  EXPECT_FALSE(directory.error().isEngine());
  // Reading a directory as a source is passed up as the system's read error.
  EXPECT_EQ(directory.error().message, "read " + scratch.path() + "/src: is a directory");

  // "local-bytes" is 11 bytes, past the declared 4.
  auto tooLong = downloadOrCopy(scratch / "src/agent", scratch / "d/short", 1s, 4);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message,
            "download " + scratch.path() + "/src/agent: larger than the declared size of 4 bytes");
}

TEST_F(Fetch, DestinationLinkIsNotFollowed) {
  writeFile(scratch / "src", "new");
  writeFile(scratch / "victim", "keep");
  // The destination is a symlink to victim; the copy must fail rather than write through it.
  ASSERT_EQ(::symlink((scratch / "victim").c_str(), (scratch / "dest").c_str()), 0);
  auto result = downloadOrCopy(scratch / "src", scratch / "dest", 1s);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().isEngine());
  EXPECT_EQ(readFile(scratch / "victim"), "keep");
}

TEST_F(Fetch, DestinationFailuresThroughTheSeamArePassedUp) {
  writeFile(scratch / "src", "data");
  InjectingFileSystem fs;
  ScopedFileSystem use(fs);
  // In turn, write, sync and close on the destination fail with ENOSPC, and each is reported as
  // the operation and path followed by the system's message.
  for (const char* op : {"write", "sync", "close"}) {
    fs.reset();
    fs.failWhere([&](const InjectingFileSystem::Call& c) {
      return c.op == op && c.path == scratch / "dst" ? ENOSPC : 0;
    });
    auto result = downloadOrCopy(scratch / "src", scratch / "dst", 1s);
    ASSERT_FALSE(result) << op;
    EXPECT_FALSE(result.error().isEngine());
    EXPECT_EQ(result.error().message,
              std::string(op) + " " + scratch.path() + "/dst: no space left on device");
  }
}

TEST_F(Fetch, ProxiesFromTheEnvironment) {
  HttpServer proxy([](const HttpRequest& req) {
    // The proxy gets the absolute URL as its request target; any other target gets a body that is
    // not a manifest, so the fetch would fail.
    return ok(req.target == "http://updates.example/m.json" ? kManifest : "unexpected");
  });
  HttpServer direct([](const HttpRequest&) { return ok(kManifest); });
  // A bare host:port with no scheme is accepted as the proxy.
  env.set("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  auto viaProxy = FetchManifest("http://updates.example/m.json", 5s);
  ASSERT_TRUE(viaProxy) << viaProxy.error().message;
  // Loopback never goes through the proxy.
  auto loopback = FetchManifest(direct.url("/m.json"), 5s);
  ASSERT_TRUE(loopback) << loopback.error().message;
  // The proxy saw only the updates.example request; the loopback fetch went straight to its
  // server.
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(direct.requests().size(), 1u);
  // A host named in no_proxy would go direct; that choice is covered by the rules table,
  // since going direct here would mean a name lookup off this machine.
}

// An option libcurl refuses fails the request: left unset, the proxy would be chosen by
// libcurl's own reading of the environment (which here echoes the whole value back).
// libcurl refuses any string option longer than 8,000,000 bytes.
TEST_F(Fetch, OptionTheClientRefusesFailsTheRequest) {
  // A proxy string of over 8,000,000 bytes, which libcurl refuses as an option.
  env.set("http_proxy", "http://" + std::string(8'000'001, 'p') + ":1");
  auto got = FetchManifest("http://updates.example/m.json", 5s);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("cannot set up the HTTP client"), std::string::npos);
  // The error does not echo the huge proxy value.
  EXPECT_LT(got.error().message.size(), 1000u);
}

TEST(ProxyChoice, RulesTable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {{{"http_proxy", "http://p:1"}}, "http://h.example/x", "http://p:1"},
      {{{"HTTP_PROXY", "p:2"}}, "http://h.example/x", "http://p:2"},
      {{{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:1"}},
       "http://h/x",
       "http://lower:1"},
      {{{"http_proxy", "http://p:1"}}, "https://h.example/x", ""},
      {{{"https_proxy", "http://s:3"}}, "https://h.example/x", "http://s:3"},
      {{{"HTTPS_PROXY", "http://s:4"}}, "https://h.example/x", "http://s:4"},
      {{{"https_proxy", "http://s:3"}}, "http://h.example/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://127.0.0.1:8/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://127.9.9.9/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://localhost/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://LOCALHOST:9/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://[::1]:8/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://user@127.0.0.1/x", ""},
      // Loopback in every spelling the connection would resolve to this machine.
      {{{"http_proxy", "http://p:1"}}, "http://[::ffff:127.0.0.1]/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://[::ffff:127.8.9.10]:8/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://[::FFFF:7f00:1]/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://[0:0:0:0:0:ffff:127.0.0.1]/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://[0:0:0:0:0:0:0:1]/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://[::1%25lo]/x", ""},
      {{{"https_proxy", "http://s:3"}}, "https://[::ffff:127.0.0.1]:8443/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://127.1/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://2130706433/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://0x7f.0.0.1/x", ""},
      {{{"http_proxy", "http://p:1"}}, "http://localhost./x", ""},
      // Neighbours of loopback still go through the proxy.
      {{{"http_proxy", "http://p:1"}}, "http://[::ffff:128.0.0.1]/x", "http://p:1"},
      {{{"http_proxy", "http://p:1"}}, "http://[::ffff:10.0.0.1]/x", "http://p:1"},
      {{{"http_proxy", "http://p:1"}}, "http://[::2]/x", "http://p:1"},
      {{{"http_proxy", "http://p:1"}}, "http://[::127.0.0.1]/x", "http://p:1"},
      {{{"http_proxy", "http://p:1"}}, "http://128.0.0.1/x", "http://p:1"},
      {{{"http_proxy", "http://p:1"}}, "http://localhost.example/x", "http://p:1"},
      {{{"http_proxy", "http://p:1"}}, "http://127.0.0.1.example/x", "http://p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, "http://h/x", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, "http://a.example.com/x", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, "http://example.com/x", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.com"}},
       "http://badexample.com/x",
       "http://p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", ".example.com"}},
       "http://example.com/x",
       "http://p:1"},
      {{{"http_proxy", "http://p:1"}, {"NO_PROXY", " Other , .Example.com"}},
       "http://a.example.com/",
       ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://10.2.3.4/x", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}},
       "http://11.2.3.4/x",
       "http://p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "h.example:8080"}},
       "http://h.example:8080/",
       ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "h.example:8080"}},
       "http://h.example/",
       "http://p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "192.168.1.1"}}, "http://192.168.1.1/", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "fd00::/8"}}, "http://[fd00::1]/", ""},
      {{}, "http://h/x", ""},
      {{{"http_proxy", ""}, {"HTTP_PROXY", "http://u:1"}}, "http://h/x", "http://u:1"},
  };
  for (const Case& c : cases) {
    // Lookups see only this case's map, never the real environment; unset names are nullopt.
    EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // An empty result means the request goes direct.
    EXPECT_EQ(proxyForURL(c.url, lookup), c.proxy) << c.url;
  }
}

}  // namespace
}  // namespace vorlane::selfupdate
