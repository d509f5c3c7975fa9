#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"

namespace vorlane {
namespace {

std::string bigText(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  return text;
}

Result<std::string> sh(const std::string& script, std::optional<std::string> input = {}) {
  return runProcess({"/bin/sh", {"-c", script}, std::move(input)});
}

TEST(Process, EchoesLargeInputBothWays) {
  const std::string input = bigText(8u << 20);
  auto out = runProcess({"/bin/cat", {}, input});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->size(), input.size());
  EXPECT_TRUE(*out == input);
}

TEST(Process, PassesArgumentsVerbatimWithoutAShell) {
  auto out = runProcess({"/bin/echo", {"a b", "$HOME", "*", "'q'"}, std::nullopt});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "a b $HOME * 'q'\n");
}

TEST(Process, StdinIsDevNullWithoutData) {
  auto out = runProcess({"/bin/cat", {}, std::nullopt});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  out = runProcess({"/bin/cat", {}, std::string()});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
}

TEST(Process, ChildThatStopsReadingEarly) {
  const std::string input = bigText(8u << 20);
  auto out = runProcess({"/bin/true", {}, input});
  EXPECT_TRUE(out) << out.error().message;
  out = sh("head -c 5", input);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, input.substr(0, 5));
}

TEST(Process, ChildThatWritesMoreThanAPipeHoldsBeforeReading) {
  // Writes 4 MiB before touching its input: the runner must drain while feeding.
  auto out = sh("head -c 4194304 /dev/zero; wc -c", bigText(1u << 20));
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_GT(out->size(), 4194304u);
  EXPECT_EQ(out->substr(4194304), "1048576\n");
}

TEST(Process, ReportsFailures) {
  const struct {
    Result<std::string> result;
    std::string message;
  } cases[] = {
      {sh("echo partial; exit 3"), "exit status 3"},
      {sh("exit 255"), "exit status 255"},
      {sh("kill -KILL $$"), "signal: killed"},
      {sh("kill -TERM $$"), "signal: terminated"},
      {runProcess({"/nonexistent/program", {}, std::nullopt}),
       "fork/exec /nonexistent/program: no such file or directory"},
      {runProcess({"/", {}, std::nullopt}), "fork/exec /: permission denied"},
      {runProcess({"bin/true", {}, std::nullopt}), "fork/exec bin/true: path is not absolute"},
      {runProcess({"/bin/echo", {std::string("a\0b", 3)}, std::nullopt}),
       "fork/exec /bin/echo: invalid argument"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.message;
    EXPECT_EQ(c.result.error().message, c.message);
  }
}

TEST(Process, ChildGetsOnlyStandardDescriptors) {
  // A descriptor that someone opened without close-on-exec must not reach the child.
  // Whatever the test runner itself inherited (descriptors above 2) must not reach the
  // child either. Each descriptor is probed by the shell alone: a listing program or a
  // pipeline would open descriptors of its own while it looks.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto out = sh("for fd in 0 1 2 3 4 5 6 7 8 9 " + std::to_string(leaky) +
                    "; do if [ -e /proc/$$/fd/$fd ]; then printf '%s ' $fd; fi; done",
                std::string("in"));
  ::close(leaky);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "0 1 2 ");
}

TEST(Process, StderrIsInheritedOrTheNullDevice) {
  const std::string script = "readlink /proc/self/fd/2; echo noise >&2";
  const auto ownStderr = [] {
    char target[4096];
    const ssize_t n = ::readlink("/proc/self/fd/2", target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  }();
  ProcessRequest request{"/bin/sh", {"-c", script}, std::nullopt};
  auto out = runProcess(request);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, ownStderr + "\n");
  request.discardStderr = true;
  out = runProcess(request);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "/dev/null\n");
}

// A program may leave something running that still holds its input and output (a
// helper daemon started in the background). The run ends when the program exits, with
// what it wrote, however long the leftover lives: here 30 s against a bound of 10 s.
TEST(Process, EndsWhenTheChildExitsWhateverItLeftRunning) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("process-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string seen = (dir / "seen").string();
  const std::string pid = (dir / "pid").string();
  const struct {
    const char* name;
    bool discardStdout;
    std::optional<std::string> input;
    std::string output;
  } cases[] = {
      {"output discarded", true, std::nullopt, ""},
      {"output discarded, input never read", true, bigText(1u << 20), ""},
      {"output captured", false, std::nullopt, "mine\n"},
      {"output captured, input never read", false, bigText(1u << 20), "mine\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRequest request{"/bin/sh",
                           {"-c", "fd1=$(readlink /proc/$$/fd/1); echo \"$fd1\" > '" + seen +
                                      "'; sleep 30 & echo $! > '" + pid + "'; echo mine"},
                           c.input};
    request.discardStderr = true;  // the leftover must not hold the test's own output either
    request.discardStdout = c.discardStdout;
    const auto start = std::chrono::steady_clock::now();
    auto out = runProcess(request);
    const auto took = std::chrono::steady_clock::now() - start;
    if (pid_t leftover = 0; std::ifstream(pid) >> leftover) ::kill(leftover, SIGKILL);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, c.output);
    EXPECT_LT(took, std::chrono::seconds(10));
    std::string target;
    std::getline(std::ifstream(seen), target);
    EXPECT_EQ(target == "/dev/null", c.discardStdout) << target;
  }
  fs::remove_all(dir);
}

TEST(Process, ChildGetsDefaultSignalHandling) {
  ASSERT_TRUE(runProcess({"/bin/true", {}, std::nullopt}));  // the agent now ignores SIGPIPE
  auto out = runProcess({"/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}, std::nullopt});
  ASSERT_TRUE(out) << out.error().message;
  const auto mask = [&](std::string_view name) {
    const std::size_t at = out->find(name);
    EXPECT_NE(at, std::string::npos) << *out;
    return std::stoull(out->substr(at + name.size()), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk:\t"), 0u);
  EXPECT_EQ(mask("SigIgn:\t") & (1ull << (SIGPIPE - 1)), 0u) << *out;
}

TEST(Process, SystemRunnerRunsPrograms) {
  ProcessRunner& runner = systemProcessRunner();
  EXPECT_EQ(&runner, &systemProcessRunner());
  auto out = runner.run({"/bin/echo", {"hi"}, std::nullopt});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "hi\n");
}

TEST(ConcurrentProcess, ParallelRunsKeepTheirOwnPipes) {
  // A pipe end leaked into a sibling's child would hold the EOF back until that
  // child exits; a slow sibling makes such a leak visible as a wrong pairing or a hang.
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &outputs] {
      const std::string input = "thread " + std::to_string(i) + "\n" + bigText(100000);
      auto out = runProcess({"/bin/cat", {}, input});
      outputs[i] = out && *out == input ? "ok" : "bad";
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outputs) EXPECT_EQ(o, "ok");
}

}  // namespace
}  // namespace vorlane
