// Payload download and verification: the engine (streamed download with the size cap,
// flushed to disk, then hashed through Sha256File) against `curl -o` followed by
// `sha256sum`, from the same loopback server in the same run.
//
//   bench_selfupdate_download [--payload_mib=N] [benchmark flags]
//
// N defaults to 64 (a quick run); 256 is the documented full run. Each benchmark is also
// run at 16 MiB so the "peak_rss_growth_MiB" counters show that the engine's resident memory
// does not grow with the payload size (the server streams a generated body, so it does not
// hold the payload either). The engine flushes the file to stable storage; curl -o does
// not, so the engine's ratio includes one fsync per iteration.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/selfupdate/support/http_server.h"
#include "../tests/selfupdate/support/scratch_dir.h"
#include "ratio_reporter.h"
#include "selfupdate/durable.h"
#include "selfupdate/fetch.h"
#include "selfupdate/libraries.h"

namespace {

using vorlane::selfupdate::testing::HttpRequest;
using vorlane::selfupdate::testing::HttpResponse;
using vorlane::selfupdate::testing::HttpServer;
using vorlane::selfupdate::testing::ScratchDir;

int payloadMiB = 64;

void fill(std::size_t offset, char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>(((offset + i) * 2654435761u) >> 13);
  }
}

std::size_t sizeFromPath(const std::string& target) {
  return static_cast<std::size_t>(std::stoull(target.substr(target.rfind('/') + 1)));
}

HttpServer& server() {
  static HttpServer s([](const HttpRequest& req) {
    HttpResponse r;
    r.generatedSize = sizeFromPath(req.target);
    r.generate = fill;
    r.chunkSize = 256 * 1024;
    return r;
  });
  return s;
}

std::string expectedHash(std::size_t size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  for (std::size_t offset = 0; offset < size; offset += buffer.size()) {
    std::size_t n = std::min(buffer.size(), size - offset);
    fill(offset, buffer.data(), n);
    EVP_DigestUpdate(ctx.get(), buffer.data(), n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

// Peak resident set size of this process, in KiB.
long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Runs argv without a shell and returns its standard output.
std::string run(const std::vector<std::string>& args) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::close(pipefd[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

std::size_t benchSize(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0)) << 20;
}

void BM_EngineDownloadAndVerify(benchmark::State& state) {
  const std::size_t size = benchSize(state);
  const std::string want = expectedHash(size);
  const std::string url = server().url("/payload/" + std::to_string(size));
  ScratchDir dir;
  const std::string dest = dir / "stage/bin/agent";
  const long before = peakRssKiB();
  for (auto _ : state) {
    auto got = vorlane::selfupdate::downloadOrCopy(url, dest, std::chrono::seconds(600),
                                                   static_cast<int64_t>(size));
    if (!got) {
      state.SkipWithError(got.error().message.c_str());
      return;
    }
    auto hash = vorlane::selfupdate::Sha256File(dest);
    if (!hash || *hash != want) {
      state.SkipWithError("hash mismatch");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakRssKiB() - before) / 1024.0;
}

void BM_CurlCliAndSha256sum(benchmark::State& state) {
  const std::size_t size = benchSize(state);
  const std::string want = expectedHash(size);
  const std::string url = server().url("/payload/" + std::to_string(size));
  ScratchDir dir;
  const std::string dest = dir / "agent";
  for (auto _ : state) {
    run({"curl", "-s", "-o", dest, url});
    std::string out = run({"sha256sum", dest});
    if (out.substr(0, 64) != want) {
      state.SkipWithError("curl/sha256sum hash mismatch (is curl installed?)");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv) {
  if (auto ready = vorlane::selfupdate::SetUpLibraries(); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().message.c_str());
    return 1;
  }
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--payload_mib=", 14) == 0) {
      payloadMiB = std::max(1, std::atoi(argv[i] + 14));
    } else {
      rest.push_back(argv[i]);
    }
  }
  for (auto* b :
       {benchmark::RegisterBenchmark("EngineDownloadAndVerify", BM_EngineDownloadAndVerify),
        benchmark::RegisterBenchmark("CurlCliAndSha256sum", BM_CurlCliAndSha256sum)}) {
    b->Arg(16)->Arg(payloadMiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  }
  int restc = static_cast<int>(rest.size());
  benchmark::Initialize(&restc, rest.data());
  vorlane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int mib : {16, payloadMiB}) {
    const std::string arg = "/" + std::to_string(mib);
    const double r = reporter.ratio("EngineDownloadAndVerify" + arg, "CurlCliAndSha256sum" + arg);
    if (r <= 0) continue;
    const auto& counters = reporter.figures["EngineDownloadAndVerify" + arg].counters;
    auto rss = counters.find("peak_rss_growth_MiB");
    std::printf(
        "%d MiB: engine / (curl -o + sha256sum): %.2f (goal: at most 1.20) %s;"
        " engine peak RSS growth %.1f MiB\n",
        mib, r, r <= 1.20 ? "OK" : "ABOVE GOAL", rss == counters.end() ? 0.0 : rss->second);
    if (mib == payloadMiB) break;
  }
  benchmark::Shutdown();
  return 0;
}
