/*
 * Tests staging a signed update into a fresh directory under the install root's
 * `.selfupdate-staging`. `sandbox.stage` verifies the manifest, copies each payload, writes
 * `manifest.json` and then a `staged` state record. Most tests check that a refused or failed
 * staging leaves no directory, no record and no change in the live tree. Tests that need to act at
 * a given moment install an `InjectingFileSystem` through `ScopedFileSystem` for one scope. Its
 * `failWhere` hook sees each file operation and returns an errno to fail it, or 0 to let it
 * through.
 */
#include "selfupdate/staging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include "base/text.h"
#include "selfupdate/fs.h"
#include "selfupdate/paths.h"
#include "selfupdate/support/flush_order.h"
#include "selfupdate/support/held_lock.h"
#include "selfupdate/support/http_server.h"
#include "selfupdate/support/quick_sync.h"
#include "selfupdate/support/sandbox_fixture.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate {
namespace {

using testing::Entry;
using testing::readFile;
using testing::UpdateSandbox;

// Uppercases a hex digest so a test can show that digest comparison ignores case. The cast to
// unsigned char keeps `toupper` defined for chars with the high bit set.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Fixture that gives each test a fresh `sandbox` install tree, inherited from `SandboxTest`.
class Staging : public testing::SandboxTest {
 protected:
  // Names of the entries directly under the default staging root, dot entries included. The last
  // test compares the result with a sorted list, so the order returned is relied on.
  std::vector<std::string> stagingDirs() {
    return testing::listDir(sandbox.root() + "/.selfupdate-staging");
  }
};

// The version holds `+` and `/`, which must not reach the directory name unchanged. The path
// `dir/./file` must be reported and stored in normalised form, as `dir/file`.
TEST_F(Staging, StagesVerifiedPayloadsManifestAndState) {
  Manifest m = testing::signedManifest(
      "1.2.3+build/7", {{"bin/agent", "new agent"}, {"dir/./file", "file"}}, sandbox.payloads());
  // Uppercasing the digest and signing again means the only difference left is letter case, which
  // staging must accept.
  m.Files[0].SHA256 = upper(m.Files[0].SHA256);
  m.Signature = *SignManifest(m, testing::kKey);
  auto staged = sandbox.stage(m);
  ASSERT_TRUE(staged) << staged.error().message;

  EXPECT_EQ(staged->Version, "1.2.3+build/7");
  EXPECT_EQ(staged->Files, (std::vector<std::string>{"bin/agent", "dir/file"}));
  // The staged directory is reported under the resolved root, so the prefix is built from
  // `realpath` and not from the sandbox path as given.
  std::string stagingRoot = *realFileSystem().realpath(sandbox.root()) + "/.selfupdate-staging/";
  ASSERT_TRUE(staged->StagingDir.starts_with(stagingRoot)) << staged->StagingDir;
  std::string name = staged->StagingDir.substr(stagingRoot.size());
  // Name format: `v`, then the version with `+` and `/` each turned into `_`, then a 13-digit
  // millisecond time, then this process's pid.
  EXPECT_TRUE(std::regex_match(
      name, std::regex("v1\\.2\\.3_build_7-[0-9]{13}-" + std::to_string(::getpid()))))
      << name;

  EXPECT_EQ(readFile(staged->StagingDir + "/bin/agent"), "new agent");
  EXPECT_EQ(readFile(staged->StagingDir + "/dir/file"), "file");
  // The stored manifest is byte for byte the encoded manifest record, and it is readable by its
  // owner only (mode 0600).
  EXPECT_EQ(readFile(staged->StagingDir + "/manifest.json"), *json::encode(manifestRecord(m)));
  EXPECT_EQ(testing::permissions(staged->StagingDir + "/manifest.json"), 0600u);

  auto s = sandbox.state();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Phase, "staged");
  EXPECT_EQ(s->Version, m.Version);
  EXPECT_EQ(s->Channel, "stable");
  EXPECT_EQ(s->Target, "macos-arm64");
  EXPECT_EQ(s->ManifestSHA256, *ManifestDigest(m));
  EXPECT_EQ(s->StagingDir, staged->StagingDir);
  EXPECT_EQ(s->FileCount, 2);
  EXPECT_EQ(s->BackupDir, "");
  // Staging copies into its own directory only; the live files compare equal to the tree the
  // sandbox started with.
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree()) << "live files untouched";

  // A second staging keeps the first directory; the state names the second.
  auto second = sandbox.stage(sandbox.manifest("1.3.0"));
  ASSERT_TRUE(second) << second.error().message;
  // Both directories remain, the first and the second.
  EXPECT_EQ(stagingDirs().size(), 2u);
  EXPECT_EQ(sandbox.state()->StagingDir, second->StagingDir);
}

// Changing the channel after signing makes the manifest untrusted. The refusal comes before the
// staging root is even created.
TEST_F(Staging, UntrustedManifestTouchesNothing) {
  Manifest m = sandbox.manifest();
  m.Channel = "beta";
  auto staged = sandbox.stage(m);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().isEngine());
  EXPECT_FALSE(testing::exists(sandbox.root() + "/.selfupdate-staging"));
}

// One failing payload case: the entries to sign, an optional edit made before signing again, and
// the exact expected message. A `{dir}` in the message is replaced by the staging directory found
// in the actual error.
struct BadPayload {
  const char* name;
  std::vector<Entry> entries;
  std::function<void(Manifest&)> tamper;
  std::string message;  // with {src} for the first source's path
};

// Every case must fail with its exact message and leave the staging root empty with no state
// record. The root itself may stay.
TEST_F(Staging, FailedStagingLeavesNoDirectoryBehind) {
  // Digest of the real payload content, which the checksum message must quote as the downloaded
  // file's digest.
  const std::string sha = *sha256Hex("real content");
  std::vector<BadPayload> cases = {
      {"checksum",
       {{"a", "real content"}},
       [&](Manifest& m) { m.Files[0].SHA256 = std::string(64, 'A'); },
       "checksum mismatch for a: manifest says " + std::string(64, 'A') + ", downloaded file is " +
           sha + " -- refusing to stage a corrupt/tampered payload"},
      {"declared size too small",
       {{"a", "real content"}},
       [](Manifest& m) { m.Files[0].Size = 3; },
       "size mismatch for a: manifest says 3"},
      {"declared size too large",
       {{"a", "real content"}},
       [](Manifest& m) { m.Files[0].Size = 20; },
       "size mismatch for a: manifest says 20"},
      {"content and size both wrong",
       {{"a", "real content"}},
       [](Manifest& m) {
         // With both content and size wrong, the expected message names the size, so the size
         // mismatch is what gets reported.
         m.Files[0].SHA256 = std::string(64, 'b');
         m.Files[0].Size = 5;
       },
       "size mismatch for a: manifest says 5"},
      {"file then dir",
       {{"a", "x"}, {"a/b", "y"}},
       nullptr,
       "staged file contains a symlink/reparse or non-directory component: {dir}/a"},
      {"dir then file",
       {{"a/b", "x"}, {"a", "y"}},
       nullptr,
       "staged file is not a regular file: {dir}/a"},
      {"missing source",
       {{"a", "x"}},
       [](Manifest& m) { m.Files[0].URL = "/nonexistent/src"; },
       "source file not found: /nonexistent/src"},
  };
  // The two path cases need no edit. Both `a` and `a/b` are requested, so whichever comes second
  // finds the other already in its way inside the staging directory.
  for (const BadPayload& c : cases) {
    Manifest m = testing::signedManifest("1.0.0", c.entries, sandbox.payloads());
    if (c.tamper) c.tamper(m);
    // Signing again after the edit keeps the signature valid, so each failure comes from the
    // payload checks and not from verification.
    m.Signature = *SignManifest(m, testing::kKey);
    auto staged = sandbox.stage(m);
    ASSERT_FALSE(staged) << c.name;
    std::string message = c.message;
    // The 5 passed to replace is the length of `{dir}`.
    if (auto at = message.find("{dir}"); at != std::string::npos) {
      // The directory named in the message is the one that was removed again.
      std::regex dirRe("/[^ ]*/\\.selfupdate-staging/v1\\.0\\.0-[0-9]+-[0-9]+");
      std::smatch found;
      ASSERT_TRUE(std::regex_search(staged.error().message, found, dirRe)) << c.name;
      message.replace(at, 5, found.str());
    }
    EXPECT_EQ(staged.error().message, message) << c.name;
    EXPECT_TRUE(staged.error().isEngine()) << c.name;
    // Even when failure came after the directory was made, it is gone again. Only the parent
    // staging root may stay.
    EXPECT_TRUE(stagingDirs().empty()) << c.name;
    EXPECT_TRUE(testing::exists(sandbox.root() + "/.selfupdate-staging")) << c.name;
    // No record is written for a staging that failed.
    EXPECT_FALSE(sandbox.state()) << c.name;
  }
}

// Payload `b` is served as a gigabyte while the manifest declares 1000 bytes. Staging must stop
// reading soon after passing the declared size instead of fetching it all, so the run ends well
// within 10 seconds.
TEST_F(Staging, DownloadStopsOnceItExceedsTheDeclaredSize) {
  testing::HttpServer server([](const testing::HttpRequest&) {
    testing::HttpResponse r;  // a gigabyte, where the manifest promises a kilobyte
    // 1 << 30 is 1073741824 bytes, produced on demand by `generate` instead of held in memory.
    r.generatedSize = std::size_t{1} << 30;
    r.generate = [](std::size_t, char* out, std::size_t n) { std::fill(out, out + n, 'x'); };
    return r;
  });
  // `a` is an ordinary local payload that would stage fine. Only `b` is redirected to the server,
  // with an empty local body and then a declared size of 1000.
  Manifest m = testing::signedManifest("1.0.0", {{"a", "kept"}, {"b", ""}}, sandbox.payloads());
  m.Files[1].URL = server.url("/b");
  m.Files[1].Size = 1000;
  m.Signature = *SignManifest(m, testing::kKey);
  auto started = std::chrono::steady_clock::now();
  auto staged = sandbox.stage(m);
  ASSERT_FALSE(staged);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(staged.error().message, "size mismatch for b: manifest says 1000");
  EXPECT_TRUE(staged.error().isEngine());
  EXPECT_TRUE(stagingDirs().empty());
  EXPECT_FALSE(sandbox.state());
}

// An explicit staging root must be a strict subdirectory of the install root. The root itself is
// refused, and so is a path that leaves it through `..`, which is reported as given. Nested
// subdirectories of the default root are accepted.
TEST_F(Staging, GivenStagingRootMustLieInsideTheOwnedTree) {
  Manifest m = sandbox.manifest();
  auto same = stageUpdate(m, sandbox.root(), sandbox.root(), std::chrono::seconds(5), true);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message, "staging root is outside its updater-owned root");
  auto escape = stageUpdate(m, sandbox.root(), sandbox.root() + "/../elsewhere",
                            std::chrono::seconds(5), true);
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message,
            "path escapes the anchored install root: " + sandbox.root() + "/../elsewhere");
  auto deflt = stageUpdate(m, sandbox.root(), sandbox.root() + "/.selfupdate-staging",
                           std::chrono::seconds(5), true);
  ASSERT_TRUE(deflt) << deflt.error().message;
  auto nested = stageUpdate(m, sandbox.root(), sandbox.root() + "/.selfupdate-staging/lane/a",
                            std::chrono::seconds(5), true);
  ASSERT_TRUE(nested) << nested.error().message;
  // The nested root is used as given; the versioned directory is made directly inside `lane/a`.
  EXPECT_TRUE(nested->StagingDir.find("/.selfupdate-staging/lane/a/v1.2.0-") != std::string::npos);
}

// Top-level entries naming the state file, backups, staging, temporary state files,
// `manifest.json` or `.absent.json` are refused. Matching ignores case, treats `./` and `x/..` as
// the top level, and folds the long s. Each refusal comes before the staging root exists.
TEST_F(Staging, PathsOnTheUpdatersOwnFilesAreRefused) {
  for (const char* path :
       {".selfupdate-state.json", ".SelfUpdate-State.json", ".selfupdate-backup/backup-1-2/x",
        ".selfupdate-staging/v1/manifest.json", ".selfupdate-state.json.tmp-1-2", "manifest.json",
        "Manifest.JSON", "./manifest.json", ".absent.json", "x/../.absent.json",
        "manife\u017ft.json" /* long s folds to s */}) {
    Manifest m =
        testing::signedManifest("1.0.0", {{"ok.txt", "ok"}, {path, "x"}}, sandbox.payloads());
    auto staged = sandbox.stage(m);
    ASSERT_FALSE(staged) << path;
    EXPECT_EQ(staged.error().message,
              "file entry " + text::quote(path) + " collides with the updater's own files");
    EXPECT_FALSE(testing::exists(sandbox.root() + "/.selfupdate-staging")) << path;
  }
  // The same names deeper down are ordinary files.
  Manifest fine = testing::signedManifest(
      "1.0.0", {{"sub/manifest.json", "m"}, {"sub/.absent.json", "a"}, {"sub/.selfupdate-x", "s"}},
      sandbox.payloads());
  // One level down, the same names are ordinary payload paths and stage normally.
  EXPECT_TRUE(sandbox.stage(fine));
}

// A record in `applying` or `apply_failed` blocks staging, and the backup path it names must
// survive the refusal. The four phases in the second loop let staging go ahead.
TEST_F(Staging, NeverReplacesARecordOfAnUnresolvedApply) {
  for (const char* phase : {"applying", "apply_failed"}) {
    State s;
    s.Phase = phase;
    s.BackupDir = "/the/way/back";
    ASSERT_TRUE(writeState(sandbox.root(), s));
    auto staged = sandbox.stage(sandbox.manifest());
    ASSERT_FALSE(staged) << phase;
    EXPECT_EQ(staged.error().message, std::string("unresolved prior update state ") + phase);
    EXPECT_EQ(sandbox.state()->BackupDir, "/the/way/back");
    EXPECT_FALSE(testing::exists(sandbox.root() + "/.selfupdate-staging"));
  }
  for (const char* phase :
       {"staged", "applied_restart_required", "rolled_back_restart_required", "idle"}) {
    State s;
    s.Phase = phase;
    ASSERT_TRUE(writeState(sandbox.root(), s));
    EXPECT_TRUE(sandbox.stage(sandbox.manifest())) << phase;
  }
}

// An apply that begins in another process while the payloads download, seen either by its
// "applying" record or, before it wrote one, by the lock it holds: the check made again
// before the record is written refuses, and the staging directory goes again.
TEST_F(Staging, ApplyBegunDuringTheDownloadIsNeverOverwritten) {
  // The shared state record that the simulated competing apply writes into.
  const std::string statePath = sandbox.root() + "/.selfupdate-state.json";
  const std::string theirs = R"({"phase":"applying","backup_dir":"/the/way/back"})";
  const std::string busy = "another update apply, rollback or staging is in progress (" +
                           *realFileSystem().realpath(sandbox.root()) +
                           "/.selfupdate-lock is locked)";
  // The first pass simulates the competitor by its record, the second by the lock it holds without
  // having written a record yet.
  for (const bool byLock : {false, true}) {
    SCOPED_TRACE(byLock ? "lock held" : "record written");
    testing::writeFile(statePath, R"({"phase":"idle"})");
    // When the lock is held, nothing writes the record, so it must still be the idle one written
    // just above. Otherwise it must be the competitor's `applying` record.
    const std::string before = byLock ? readFile(statePath) : theirs;
    bool began = false;
    std::optional<testing::HeldLock> apply;
    InjectingFileSystem fs(quick);
    // The first open inside a versioned staging directory marks the start of the download, and the
    // competitor acts once at that point. Returning 0 lets every operation go through.
    fs.failWhere([&](const InjectingFileSystem::Call& c) {
      const bool download =
          c.op == "open" && c.path.find("/.selfupdate-staging/v") != std::string::npos;
      if (download && !began) {
        began = true;
        if (byLock) {
          // `HeldLock` takes the install root's lock exclusively and keeps it until `apply` is
          // reset or destroyed, so staging's later check finds the lock taken.
          apply.emplace(sandbox.root(), LOCK_EX);
        } else {
          testing::writeFile(statePath, theirs);
        }
      }
      return 0;
    });
    ScopedFileSystem hooked(fs);
    auto staged = sandbox.stage(sandbox.manifest());
    // Guards the test itself: the competitor must really have acted during the download.
    ASSERT_TRUE(began);
    if (byLock) {
      ASSERT_TRUE(apply->held());
    }
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message, byLock ? busy : "unresolved prior update state applying");
    // Staging wrote no record of its own, so the competitor's state is what remains.
    EXPECT_EQ(readFile(statePath), before);
    // The half-staged directory has been removed again.
    EXPECT_EQ(stagingDirs(), std::vector<std::string>{});
  }
}

// A live path that apply would refuse (through a link or a file, or onto a link or a
// folder) could only end in "apply_failed": staging refuses it with apply's own check and
// leaves no staging directory, no record and no new folder behind.
TEST_F(Staging, LivePathsApplyWouldRefuseAreRefusedBeforeAnything) {
  namespace fs = std::filesystem;
  // The live tree gets a link to a folder, a link to a file, a link leaving the tree and a
  // dangling link. `keep.txt` and `lib` are taken to be an existing file and folder of the sandbox
  // tree, as the expected messages show.
  const std::string R = sandbox.root();
  fs::create_directory_symlink("lib", R + "/lib2");
  fs::create_symlink("lib/core.dylib", R + "/cfg.dat");
  fs::create_directory_symlink(sandbox.outside(), R + "/away");
  fs::create_symlink("nowhere", R + "/dangling");
  const std::string real = *realFileSystem().realpath(R);
  // The messages name the live path under the resolved root, so `real` is used and not `R`.
  const std::string component =
      "live update destination contains a symlink/reparse or "
      "non-directory component: " +
      real;
  const std::string finalLink =
      "live update destination final destination is a symlink/reparse point: " + real;
  const struct {
    const char* path;
    std::string message;
  } cases[] = {
      {"lib2/core.dylib", component + "/lib2"},
      {"lib2/new/deeper.bin", component + "/lib2"},
      {"away/neighbour.txt", component + "/away"},
      {"keep.txt/x", component + "/keep.txt"},
      {"cfg.dat", finalLink + "/cfg.dat"},
      {"dangling", finalLink + "/dangling"},
      {"lib", "live update destination is not a regular file: " + real + "/lib"},
  };
  // Snapshots taken before any staging, so the end of the test can show that neither the live tree
  // nor the outside folder changed.
  const testing::TreeImage before = testing::snapshot(R, true);
  const testing::TreeImage outside = testing::snapshot(sandbox.outside(), false);
  for (const auto& c : cases) {
    // Each manifest pairs a harmless new path with the bad one. This shows that the check runs
    // over all entries before any folder is made for the harmless one.
    Manifest m = testing::signedManifest("1.0.0", {{"fresh/ok.txt", "ok"}, {c.path, "x"}},
                                         sandbox.payloads());
    auto staged = sandbox.stage(m);
    ASSERT_FALSE(staged) << c.path;
    EXPECT_TRUE(staged.error().isEngine()) << c.path;
    EXPECT_EQ(staged.error().message, c.message) << c.path;
    EXPECT_FALSE(testing::exists(R + "/.selfupdate-staging")) << c.path;
    EXPECT_FALSE(testing::exists(R + "/fresh")) << c.path;
    EXPECT_FALSE(sandbox.state()) << c.path;
  }
  EXPECT_EQ(testing::snapshot(R, true), before);
  EXPECT_EQ(testing::snapshot(sandbox.outside(), false), outside);

  // New folders are apply's to make: staging makes none of them in the live tree.
  ASSERT_TRUE(sandbox.stage(testing::signedManifest(
      "1.0.0", {{"fresh/deeper/new.bin", "n"}, {"lib/core.dylib", "c"}}, sandbox.payloads())));
  EXPECT_FALSE(testing::exists(R + "/fresh"));
}

// Staging clears only the folders failed stagings left under their discarded name; what
// else begins with a dot in the staging root is not its own.
TEST_F(Staging, ForeignDotEntriesOfTheStagingRootSurvive) {
  // Only the `.discarded-` folder is cleared; `.DS_Store` and `.keep` under the same root must
  // survive.
  const std::string stagingRoot = sandbox.root() + "/.selfupdate-staging";
  testing::writeFile(stagingRoot + "/.DS_Store", "finder");
  testing::writeFile(stagingRoot + "/.keep/note", "kept");
  testing::writeFile(stagingRoot + "/.discarded-v1.0.0-1-1/a", "left by a failed staging");
  ASSERT_TRUE(sandbox.stage(sandbox.manifest()));
  EXPECT_EQ(readFile(stagingRoot + "/.DS_Store"), "finder");
  EXPECT_EQ(readFile(stagingRoot + "/.keep/note"), "kept");
  EXPECT_FALSE(testing::exists(stagingRoot + "/.discarded-v1.0.0-1-1"));
}

// A fixed pid of 4242 and a fixed clock give two stagings the same name. The clock, truncated to
// milliseconds, is 1700000000123. The second staging must get the same name with `-2` added, not
// reuse the first one's directory.
TEST_F(Staging, SameNameInTheSameMillisecondGetsADirectoryOfItsOwn) {
  InjectingFileSystem fs(quick);
  fs.setIdentity(4242, 1'700'000'000'123'456'789);
  ScopedFileSystem fixed(fs);
  // Separate payload folders keep the two sources apart, so the read-back below can tell which
  // content landed where.
  Manifest one = testing::signedManifest("1.0.0", {{"a", "first"}}, sandbox.payloads() + "/1");
  Manifest two = testing::signedManifest("1.0.0", {{"a", "second"}}, sandbox.payloads() + "/2");
  auto first = sandbox.stage(one);
  auto second = sandbox.stage(two);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->StagingDir.ends_with("/v1.0.0-1700000000123-4242"));
  EXPECT_EQ(second->StagingDir, first->StagingDir + "-2");
  EXPECT_EQ(readFile(first->StagingDir + "/a"), "first");
  EXPECT_EQ(readFile(second->StagingDir + "/a"), "second");
}

// When the final flush fails after the record's rename succeeded, staging reports a non-engine
// failure. The record on disk still names a complete staging that apply can use.
TEST_F(Staging, StateNamingTheDirectoryKeepsItWhenTheWriteReportsFailure) {
  // The rename of the state succeeds, the flush of its directory fails.
  InjectingFileSystem fs(quick);
  bool renamed = false;
  fs.failWhere([&](const InjectingFileSystem::Call& c) {
    if (c.op == "rename" && c.path2.ends_with("/.selfupdate-state.json")) renamed = true;
    // Once the rename onto the state file has been seen, every later sync fails with EIO.
    return renamed && c.op == "sync" ? EIO : 0;
  });
  {
    ScopedFileSystem failing(fs);
    auto staged = sandbox.stage(sandbox.manifest());
    ASSERT_FALSE(staged);
    EXPECT_FALSE(staged.error().isEngine());
  }
  auto s = sandbox.state();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Phase, "staged");
  EXPECT_TRUE(testing::exists(s->StagingDir + "/manifest.json"));
  EXPECT_TRUE(sandbox.apply()) << "the recorded staging is still complete and applicable";
}

// The log of file operations must show each newly made directory flushed into its parent.
TEST_F(Staging, NewDirectoriesAreFlushedIntoTheirParents) {
  InjectingFileSystem fs(quick);
  ScopedFileSystem logged(fs);
  ASSERT_TRUE(sandbox.stage(sandbox.manifest()));
  testing::expectNewDirectoriesFlushed(fs.log(), 2);
}

// A staging removes the discarded folders that failed stagings of this user left, and
// nothing else under such a name: not a link (nor what it leads to), not a file, not
// another user's folder.
TEST_F(Staging, RemovesOnlyThisUsersDiscardedFolders) {
  const std::string owned = sandbox.root() + "/.selfupdate-staging";
  testing::writeFile(owned + "/.discarded-v1-1-1/payload", "partial");
  testing::writeFile(owned + "/.discarded-file", "not a folder");
  testing::writeFile(sandbox.outside() + "/kept/file", "elsewhere");
  ASSERT_EQ(::symlink((sandbox.outside() + "/kept").c_str(), (owned + "/.discarded-link").c_str()),
            0);
  std::vector<std::string> kept = {".discarded-file", ".discarded-link"};
  // Changing a folder's owner needs root, so the foreign-owned case runs only when the test runs
  // as root.
  if (::geteuid() == 0) {
    testing::writeFile(owned + "/.discarded-theirs/file", "theirs");
    ASSERT_EQ(::lchown((owned + "/.discarded-theirs").c_str(), 4321, 4321), 0);
    kept.push_back(".discarded-theirs");
  }
  StageResult staged;
  // The fixture's `stage` helper fills `staged`. Wrapping it in `ASSERT_NO_FATAL_FAILURE` stops
  // the test if an assertion inside the helper failed.
  ASSERT_NO_FATAL_FAILURE(stage(sandbox.manifest(), &staged));
  // Adds the new staging directory's own name, which is all that is left after the basename is
  // taken.
  kept.push_back(staged.StagingDir.substr(staged.StagingDir.rfind('/') + 1));
  std::sort(kept.begin(), kept.end());
  // Only `.discarded-v1-1-1` is gone. Every other entry, plus the new directory, remains.
  EXPECT_EQ(stagingDirs(), kept);
  EXPECT_EQ(readFile(sandbox.outside() + "/kept/file"), "elsewhere");
}

}  // namespace
}  // namespace vorlane::selfupdate
