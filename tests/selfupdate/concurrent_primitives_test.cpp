// Engine primitives used from several threads at once, as the update loop and request
// threads use them. Suites are prefixed Concurrent so the TSan stage runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "selfupdate/durable.h"
#include "selfupdate/fetch.h"
#include "selfupdate/fs.h"
#include "selfupdate/paths.h"
#include "support/http_server.h"
#include "support/scratch_dir.h"

namespace vorlane::selfupdate {
namespace {

using testing::ScratchDir;
using testing::writeFile;

// Canonical absolute form via realpath, with symbolic links resolved; if realpath fails, the input
// is returned unchanged and the calls below get that path as given.
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

// Writers of one record, on the real clock and with every writer given the same process id
// and clock, so that each temporary name they pick first is taken by another: every write
// succeeds under a name of its own and the record is always one writer's whole text.
TEST(ConcurrentDurable, WritersOfOneRecordEachReplaceItWhole) {
  // The false pass uses the real identity; the true pass pins process id and clock, so all eight
  // threads compute the same first temporary name and must move on to later suffixes.
  for (const bool sameName : {false, true}) {
    SCOPED_TRACE(sameName ? "same process id and clock" : "real clock");
    InjectingFileSystem fs;
    if (sameName) fs.setIdentity(4242, 1'700'000'000'000'000'000);
    ScopedFileSystem scoped(fs);
    ScratchDir scratch;
    const std::string root = resolved(scratch.path());
    const std::string path = root + "/.selfupdate-state.json";
    constexpr int kThreads = 8;
    constexpr int kWrites = 10;
    // Each writer's exact encoded text: the final record must equal one of these eight, never a
    // splice of two 4096-byte pads.
    std::vector<std::string> texts;
    for (int t = 0; t < kThreads; ++t) {
      json::Record r = json::Record::object();
      r["writer"] = t;
      r["pad"] = std::string(4096, static_cast<char>('a' + t));
      texts.push_back(*json::encode(r));
    }
    writeFile(root + "/payload", "payload");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread builds its own record and does ten JSON writes, each followed by a copy of the
      // same payload onto one destination through the shared copies folder.
      threads.emplace_back([&, t] {
        json::Record r = json::Record::object();
        r["writer"] = t;
        r["pad"] = std::string(4096, static_cast<char>('a' + t));
        for (int i = 0; i < kWrites; ++i) {
          if (!writeJSONAtomicSecure(root, path, r)) ++failures;
          if (!durableCopyReplace(root, root + "/payload", root + "/copy", 0644,
                                  root + "/copies")) {
            ++failures;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string content = testing::readFile(path);
    EXPECT_NE(std::find(texts.begin(), texts.end(), content), texts.end());
    EXPECT_EQ(testing::readFile(root + "/copy"), "payload");
    // Only the record, the copies folder, the copy and its source may remain: no writer's
    // temporary survives, and the copies folder ends empty.
    EXPECT_EQ(testing::listDir(root),
              (std::vector<std::string>{".selfupdate-state.json", "copies", "copy", "payload"}));
    EXPECT_EQ(testing::listDir(root + "/copies"), std::vector<std::string>{});
  }
}

// Eight threads each request the same twenty chains, v0/a/b to v19/a/b, under the staging folder,
// so every directory is raced for; each call must succeed even when another thread made a
// component first. Each thread then asks for its own file, f<t>, in that directory.
TEST(ConcurrentAnchoredPaths, TreesCreatedFromManyThreadsAtOnce) {
  ScratchDir scratch;
  const std::string root = resolved(scratch.path());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string dir = root + "/.selfupdate-staging/v" + std::to_string(i) + "/a/b";
        if (!secureOwnedPath(root, root + "/.selfupdate-staging", dir, "staging directory", true,
                             FinalType::Dir)) {
          ++failures;
        }
        if (!securePath(root, dir + "/f" + std::to_string(t), "staged file", true,
                        FinalType::File)) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ConcurrentFetch, OverlappingDownloadsEachGetTheirOwnBytes) {
  using namespace std::chrono_literals;
  // Serves 100000 copies of the last character of the request target, so /p/c returns only 'c';
  // sent in 16384-byte chunks, that is six full chunks and one of 1696 bytes.
  testing::HttpServer server([](const testing::HttpRequest& req) {
    testing::HttpResponse r;
    r.body = std::string(100000, req.target.back());
    r.chunkSize = 16384;
    return r;
  });
  ScratchDir scratch;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const std::string tag(1, static_cast<char>('a' + t));
      // Each thread has its own destination and letter, so any bytes crossed between concurrent
      // downloads show up as a wrong byte in the content check.
      const std::string dest = scratch / ("d" + tag);
      if (!downloadOrCopy(server.url("/p/" + tag), dest, 10s, 100000) ||
          testing::readFile(dest) != std::string(100000, tag[0])) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vorlane::selfupdate
