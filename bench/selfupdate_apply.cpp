// Apply and rollback of a staged update against `cp -r` followed by `sync` of the same
// tree, in the same run, for many small files and for one large file.
//
//   bench_selfupdate_apply [--small_files=N] [--large_mib=M] [benchmark flags]
//
// N defaults to 1000 files of 256 bytes in 20 folders, every one replacing a live file.
// M defaults to 32 (a quick run); 256 is the documented full run. Staging (and, for the
// rollback, the apply before it) runs outside the timed region. The engine flushes every
// backup, receipt, rename and folder to stable storage; the counter "fsyncs" is the number
// of flushes one timed operation asked the file-system seam for. `cp -r` flushes nothing
// itself, so its reference ends with one `sync` of the whole system.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/selfupdate/support/scratch_dir.h"
#include "base/process.h"
#include "ratio_reporter.h"
#include "selfupdate/apply.h"
#include "selfupdate/durable.h"
#include "selfupdate/fs.h"
#include "selfupdate/libraries.h"
#include "selfupdate/rollback.h"
#include "selfupdate/signature.h"
#include "selfupdate/staging.h"

namespace {

namespace su = vorlane::selfupdate;
using su::testing::ScratchDir;

int smallFiles = 1000;
int largeMiB = 32;

constexpr const char* kKey = "bench-signing-key";
constexpr const char* kChannel = "stable";
constexpr const char* kTarget = "macos-arm64";

// The real file system, with its flushes counted.
class CountingFileSystem final : public su::FileSystem {
 public:
  std::size_t syncs() const { return syncs_.load(); }
  void resetCount() { syncs_ = 0; }
  // Set-up work (staging, the apply before a rollback) is flushed once, by sync(2), instead.
  void setFlushing(bool on) { flushing_ = on; }

  su::Outcome<su::FileStatus> lstat(const std::string& p) override { return real().lstat(p); }
  su::Outcome<su::FileStatus> stat(const std::string& p) override { return real().stat(p); }
  su::Outcome<su::FileStatus> fstat(const su::File& f) override { return real().fstat(f); }
  su::Outcome<void> mkdir(const std::string& p, mode_t m) override { return real().mkdir(p, m); }
  su::Outcome<su::File> open(const std::string& p, int f, mode_t m) override {
    return real().open(p, f, m);
  }
  su::Outcome<std::size_t> read(const su::File& f, void* b, std::size_t n) override {
    return real().read(f, b, n);
  }
  su::Outcome<void> write(const su::File& f, std::string_view d) override {
    return real().write(f, d);
  }
  su::Outcome<void> sync(const su::File& f) override {
    if (!flushing_) return {};
    ++syncs_;
    return real().sync(f);
  }
  su::Outcome<void> close(su::File& f) override { return real().close(f); }
  su::Outcome<void> rename(const std::string& a, const std::string& b) override {
    return real().rename(a, b);
  }
  su::Outcome<void> unlink(const std::string& p) override { return real().unlink(p); }
  su::Outcome<void> chmod(const std::string& p, mode_t m) override { return real().chmod(p, m); }
  su::Outcome<void> fchmod(const su::File& f, mode_t m) override { return real().fchmod(f, m); }
  su::Outcome<void> rmdir(const std::string& p) override { return real().rmdir(p); }
  su::Outcome<std::string> realpath(const std::string& p) override { return real().realpath(p); }
  su::Outcome<std::string> readlink(const std::string& p) override { return real().readlink(p); }
  su::Outcome<std::vector<su::DirEntry>> readDir(const std::string& p) override {
    return real().readDir(p);
  }
  su::Outcome<std::string> getcwd() override { return real().getcwd(); }
  su::Outcome<void> tryLock(const su::File& f, bool exclusive) override {
    return real().tryLock(f, exclusive);
  }
  int64_t processId() override { return real().processId(); }
  int64_t nowNanoseconds() override { return real().nowNanoseconds(); }

 private:
  static su::FileSystem& real() { return su::realFileSystem(); }
  std::atomic<std::size_t> syncs_{0};
  std::atomic<bool> flushing_{true};
};

CountingFileSystem& counting() {
  static CountingFileSystem fs;
  return fs;
}

void writeBytes(const std::string& path, std::size_t size, char seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(1 << 20);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(seed + i * 31);
  for (std::size_t left = size; left > 0;) {
    std::size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::string hashOf(const std::string& path) { return *su::Sha256File(path); }

// An install root with `count` live files of `size` bytes and a staged update replacing
// every one of them; `payloads` holds the new files as a tree of their own.
struct StagedTree {
  ScratchDir dir;
  std::string root = dir / "install";
  std::string payloads = dir / "payloads";

  StagedTree(int count, std::size_t size, bool applyToo = false) {
    su::Manifest m{"9.0.0", kChannel, kTarget, "", {}};
    for (int i = 0; i < count; ++i) {
      std::string rel =
          count == 1 ? "agent.bin" : "lib" + std::to_string(i % 20) + "/f" + std::to_string(i);
      writeBytes(root + "/" + rel, size, 'a');
      std::string src = payloads + "/" + rel;
      writeBytes(src, size, 'b');
      m.Files.push_back(su::ManifestFile{rel, hashOf(src), src, static_cast<int64_t>(size), true});
    }
    m.Signature = *su::SignManifest(m, kKey);
    counting().setFlushing(false);
    auto staged =
        su::StageTrustedUpdate(m, root, "", std::chrono::minutes(10), kKey, kChannel, kTarget);
    if (!staged) std::abort();
    if (applyToo && !su::ApplyStagedUpdate(root, kKey, kChannel, kTarget, "launchd")) std::abort();
    counting().setFlushing(true);
    ::sync();
  }
};

void shape(benchmark::internal::Benchmark* b) {
  b->ArgNames({"large"})
      ->Arg(0)
      ->Arg(1)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

int countOf(const benchmark::State& state) { return state.range(0) ? 1 : smallFiles; }
std::size_t sizeOf(const benchmark::State& state) {
  return state.range(0) ? static_cast<std::size_t>(largeMiB) << 20 : 256;
}

void report(benchmark::State& state, std::size_t syncs) {
  state.counters["files"] = countOf(state);
  state.counters["fsyncs"] = static_cast<double>(syncs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * countOf(state) *
                          static_cast<int64_t>(sizeOf(state)));
}

void BM_Apply(benchmark::State& state) {
  su::ScopedFileSystem scoped(counting());
  std::size_t syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto tree = std::make_unique<StagedTree>(countOf(state), sizeOf(state));
    counting().resetCount();
    state.ResumeTiming();
    auto applied = su::ApplyStagedUpdate(tree->root, kKey, kChannel, kTarget, "launchd");
    state.PauseTiming();
    if (!applied) state.SkipWithError(applied.error().message.c_str());
    syncs += counting().syncs();
    tree.reset();
    state.ResumeTiming();
  }
  report(state, syncs);
}

void BM_Rollback(benchmark::State& state) {
  su::ScopedFileSystem scoped(counting());
  std::size_t syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto tree = std::make_unique<StagedTree>(countOf(state), sizeOf(state), true);
    counting().resetCount();
    state.ResumeTiming();
    auto restored = su::RollbackUpdate(tree->root, kKey, kChannel, kTarget, "launchd");
    state.PauseTiming();
    if (!restored) state.SkipWithError(restored.error().message.c_str());
    syncs += counting().syncs();
    tree.reset();
    state.ResumeTiming();
  }
  report(state, syncs);
}

// The reference: the same new files copied by `cp -r`, then everything flushed by `sync`.
void BM_CopyAndSync(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto tree = std::make_unique<StagedTree>(countOf(state), sizeOf(state));
    state.ResumeTiming();
    auto copied =
        vorlane::runProcess({"/bin/cp", {"-r", tree->payloads, tree->dir / "copy"}, std::nullopt});
    auto synced = vorlane::runProcess({"/bin/sync", {}, std::nullopt});
    state.PauseTiming();
    if (!copied || !synced) state.SkipWithError("cp -r or sync failed");
    tree.reset();
    state.ResumeTiming();
  }
  report(state, 0);
}

BENCHMARK(BM_Apply)->Apply(shape);
BENCHMARK(BM_Rollback)->Apply(shape);
BENCHMARK(BM_CopyAndSync)->Apply(shape);

// Takes our own flags out of argv before the benchmark library sees them.
void parseFlags(int& argc, char** argv) {
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--small_files=")) {
      smallFiles = std::max(1, std::atoi(arg.c_str() + 14));
    } else if (arg.starts_with("--large_mib=")) {
      largeMiB = std::max(1, std::atoi(arg.c_str() + 12));
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto ready = vorlane::selfupdate::SetUpLibraries(); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().message.c_str());
    return 1;
  }
  parseFlags(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("small_files", std::to_string(smallFiles));
  benchmark::AddCustomContext("large_mib", std::to_string(largeMiB));
  vorlane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* arg : {"/large:0", "/large:1"}) {
    const std::string what = arg == std::string("/large:0")
                                 ? std::to_string(smallFiles) + " small files"
                                 : "one " + std::to_string(largeMiB) + " MiB file";
    for (const char* op : {"BM_Apply", "BM_Rollback"}) {
      const double r = reporter.ratio(op + std::string(arg), "BM_CopyAndSync" + std::string(arg));
      if (r <= 0) continue;
      std::printf("%s, %s / (cp -r + sync): %.2f, %.0f fsyncs\n", what.c_str(), op + 3, r,
                  reporter.figures[op + std::string(arg)].counters["fsyncs"]);
    }
  }
  benchmark::Shutdown();
  return 0;
}
