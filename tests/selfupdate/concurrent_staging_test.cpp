// Stagings that run at the same time, on two threads and in two processes, with the same
// version and, in the forced cases, the same process id and clock: each must end with a
// directory of its own holding exactly its payloads, and a failing staging removes only
// its own directory.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "selfupdate/fs.h"
#include "selfupdate/support/quick_sync.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate {
namespace {

using testing::UpdateSandbox;

constexpr int kRounds = 12;

// A manifest whose content names its writer, so a mixed directory shows; every third one
// of writer 1 carries a wrong checksum for its last file and must fail.
Manifest manifestFor(UpdateSandbox& box, int writer, int round) {
  std::string tag = "w" + std::to_string(writer) + "r" + std::to_string(round);
  Manifest m = testing::signedManifest(
      "4.0.0", {{"agent", "agent " + tag}, {"sub/dir/lib", "lib " + tag}, {"z", "z " + tag}},
      box.payloads() + "/" + tag);
  if (writer == 1 && round % 3 == 0) {
    m.Files.back().SHA256 = std::string(64, 'f');
    m.Signature = *SignManifest(m, testing::kKey);
  }
  return m;
}

// Every staging directory left must be complete and consistent with its own manifest.
void expectWholeDirectories(const std::string& stagingRoot, const std::set<std::string>& wanted) {
  std::set<std::string> found;
  for (const std::string& name : testing::listDir(stagingRoot)) {
    std::string dir = stagingRoot + "/" + name;
    found.insert(dir);
    auto m = decodeManifest(testing::readFile(dir + "/manifest.json"));
    ASSERT_TRUE(m) << dir << " has no readable manifest";
    for (const ManifestFile& f : m->Files) {
      EXPECT_EQ(*sha256Hex(testing::readFile(dir + "/" + f.Path)), f.SHA256)
          << dir << "/" << f.Path;
    }
  }
  EXPECT_EQ(found, wanted);
}

void stageRounds(UpdateSandbox& box, int writer, const std::vector<Manifest>& manifests,
                 std::vector<std::string>& dirs, int& failures) {
  for (int round = 0; round < kRounds; ++round) {
    auto staged = box.stage(manifests[round]);
    if (staged) {
      dirs.push_back(staged->StagingDir);
    } else {
      ++failures;
    }
  }
  (void)writer;
}

class ConcurrentStaging : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrentStaging, TwoThreadsKeepToTheirOwnDirectories) {
  const bool forceSameName = GetParam();
  testing::QuickSyncFileSystem quick;
  InjectingFileSystem fs(quick);
  if (forceSameName) fs.setIdentity(31337, 1'700'000'000'000'000'000);
  ScopedFileSystem scoped(fs);
  UpdateSandbox box;
  std::vector<Manifest> manifests[2];
  for (int w = 0; w < 2; ++w) {
    for (int r = 0; r < kRounds; ++r) manifests[w].push_back(manifestFor(box, w, r));
  }
  std::vector<std::string> dirs[2];
  int failures[2] = {0, 0};
  std::thread a(stageRounds, std::ref(box), 0, std::cref(manifests[0]), std::ref(dirs[0]),
                std::ref(failures[0]));
  std::thread b(stageRounds, std::ref(box), 1, std::cref(manifests[1]), std::ref(dirs[1]),
                std::ref(failures[1]));
  a.join();
  b.join();

  std::set<std::string> wanted(dirs[0].begin(), dirs[0].end());
  wanted.insert(dirs[1].begin(), dirs[1].end());
  EXPECT_EQ(wanted.size(), dirs[0].size() + dirs[1].size()) << "two stagings shared a directory";
  EXPECT_GE(failures[1], kRounds / 3) << "the corrupt payloads must fail";
  expectWholeDirectories(box.root() + "/.selfupdate-staging", wanted);
  auto s = box.state();
  ASSERT_TRUE(s);
  EXPECT_TRUE(wanted.count(s->StagingDir)) << "the state names a staging that did not succeed";
}

INSTANTIATE_TEST_SUITE_P(Names, ConcurrentStaging, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SameNameForced" : "RealClock");
                         });

// Two processes given the same process id and clock, so every name they pick collides.
TEST(StagingProcesses, TwoProcessesKeepToTheirOwnDirectories) {
  testing::QuickSyncFileSystem quick;
  ScopedFileSystem scoped(quick);
  UpdateSandbox box;
  std::vector<Manifest> manifests[2];
  for (int w = 0; w < 2; ++w) {
    for (int r = 0; r < kRounds; ++r) manifests[w].push_back(manifestFor(box, w, r));
  }
  int pipes[2][2];
  pid_t children[2];
  for (int w = 0; w < 2; ++w) {
    ASSERT_EQ(::pipe(pipes[w]), 0);
    children[w] = ::fork();
    if (children[w] == 0) {
      InjectingFileSystem fs(quick);
      fs.setIdentity(4711, 1'700'000'000'000'000'000);
      ScopedFileSystem own(fs);
      std::vector<std::string> dirs;
      int failures = 0;
      stageRounds(box, w, manifests[w], dirs, failures);
      std::string out;
      for (const std::string& d : dirs) out += d + "\n";
      (void)!::write(pipes[w][1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipes[w][1]);
  }
  std::set<std::string> wanted;
  std::size_t total = 0;
  for (int w = 0; w < 2; ++w) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipes[w][0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(pipes[w][0]);
    int status = 0;
    ::waitpid(children[w], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      wanted.insert(text.substr(at, nl - at));
      ++total;
    }
  }
  EXPECT_EQ(wanted.size(), total) << "two stagings shared a directory";
  EXPECT_GE(total, static_cast<std::size_t>(kRounds)) << "most stagings must succeed";
  expectWholeDirectories(box.root() + "/.selfupdate-staging", wanted);
}

}  // namespace
}  // namespace vorlane::selfupdate
