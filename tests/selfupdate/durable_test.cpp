/*
 * Exercises the durable replacement helpers: atomic JSON records, anchored copies made through a
 * temporary folder, removal, directory flushes, file hashing and temporary naming. The Durable
 * fixture resolves a scratch root and fixes the umask, so that modes and logged paths compare
 * exactly. Most tests install an InjectingFileSystem, whose call log and step counter let a test
 * fail or crash at a chosen call, fix the process id and clock behind temporary names, or act
 * between two calls. A failure must leave the destination wholly old or wholly new with no
 * temporary left over; a crash may leave only temporaries named after the destination.
 */
#include "selfupdate/durable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "selfupdate/fs.h"
#include "support/scratch_dir.h"

namespace vorlane::selfupdate {
namespace {

using testing::listDir;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

json::Record record(int n) {
  json::Record r = json::Record::object();
  r["phase"] = "staged";
  r["n"] = n;
  r["note"] = "<&>";
  return r;
}

// The exact bytes a successful write of record(n) leaves on disk, used for whole-content
// comparisons.
std::string encoded(int n) { return *json::encode(record(n)); }

// Names in `dir` other than `keep`: leftovers of an operation.
std::vector<std::string> leftovers(const std::string& dir, const std::vector<std::string>& keep) {
  // Order follows listDir, so an empty result means nothing but the kept names exists in dir.
  std::vector<std::string> out;
  for (const std::string& name : listDir(dir)) {
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

class Durable : public ::testing::Test {
 protected:
  // A fixed umask of 022 makes created modes predictable: parent folders come out 0755, and a
  // requested 0777 also lands as 0755.
  void SetUp() override {
    ::umask(022);
    // The root is canonical so that it equals the paths the engine logs; expectOldOrNew and the
    // order test compare call paths against root by string.
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(scratch.path().c_str(), resolved), nullptr);
    root = resolved;
    copies = root + "/copies";
  }

  // Runs `op` once to count its steps, then again failing step k with EIO for every k,
  // with `prepare` restoring the starting state before each run and `verify` checking it.
  void failEachStep(const std::function<void()>& prepare, const std::function<Outcome<void>()>& op,
                    const std::function<void(std::size_t k, const Outcome<void>&,
                                             const InjectingFileSystem::Call&)>& verify) {
    // One injecting layer serves the counting run and every failing run; reset restarts its step
    // count before each failing run.
    InjectingFileSystem fs;
    ScopedFileSystem use(fs);
    prepare();
    ASSERT_TRUE(op());
    // The clean run's call count bounds k, and its log names the call that step k fails, since a
    // failing run follows the same path up to that call.
    const std::size_t steps = fs.calls();
    const auto log = fs.log();
    // A guard that op really went through the injecting layer, and did more than a trivial number
    // of calls.
    ASSERT_GT(steps, 3u);
    for (std::size_t k = 1; k <= steps; ++k) {
      prepare();
      fs.reset();
      fs.failAt(k, EIO);
      auto result = op();
      // log is 0-based while k counts calls from 1, hence log[k - 1].
      SCOPED_TRACE("step " + std::to_string(k) + " " + log[k - 1].op + " " + log[k - 1].path);
      verify(k, result, log[k - 1]);
    }
  }

  // After a failed step the destination is old, unless the step came after the rename
  // (the directory flush); a step whose failure is ignored (closing a read-only handle) or
  // recovered (a status read that mkdir's EEXIST path re-checks) leaves a success.
  void expectOldOrNew(const Outcome<void>& result, const InjectingFileSystem::Call& c,
                      const std::string& path, const std::string& before,
                      const std::string& after) {
    // Only the directory flush touches the root folder itself (its open and sync come after the
    // rename), so a failure there can be reported while the new content is already in place.
    const bool afterRename = c.path == root && (c.op == "open" || c.op == "sync");
    // A failed close of the folder handle or of the read-only source handle is ignored, so the
    // operation as a whole must still succeed.
    if (c.op == "close" && (c.path == root || c.path.ends_with("/src"))) {
      EXPECT_TRUE(result) << result.error().message;
    }
    if (result || afterRename) {
      EXPECT_EQ(readFile(path), after);
    } else {
      EXPECT_EQ(readFile(path), before) << result.error().message;
    }
  }

  ScratchDir scratch;
  std::string root;
  std::string copies;  // the copies' temporary folder
};

// Both parent folders are missing and must be created; the record itself ends with private bits,
// 0600, regardless of the umask.
TEST_F(Durable, JSONWriteLeavesExactTextWithPrivateBits) {
  const std::string path = root + "/new/dir/.selfupdate-state.json";
  ASSERT_TRUE(writeJSONAtomic(path, record(1)));
  EXPECT_EQ(readFile(path), R"({"phase":"staged","n":1,"note":"\u003c\u0026\u003e"})");
  EXPECT_EQ(testing::permissions(path), 0600u);
  EXPECT_EQ(testing::permissions(root + "/new/dir"), 0755u);
  EXPECT_EQ(leftovers(root + "/new/dir", {".selfupdate-state.json"}), std::vector<std::string>{});
}

TEST_F(Durable, JSONWriteFailureAtEachStepKeepsOldContentAndNoTemporary) {
  const std::string path = root + "/state.json";
  failEachStep([&] { writeFile(path, "old"); }, [&] { return writeJSONAtomic(path, record(2)); },
               [&](std::size_t, const Outcome<void>& result, const InjectingFileSystem::Call& c) {
                 expectOldOrNew(result, c, path, "old", encoded(2));
                 if (!result) {
                   // Failures here come from the file system calls, so they must not be classed as
                   // engine refusals.
                   EXPECT_FALSE(result.error().isEngine()) << result.error().message;
                 }
                 EXPECT_EQ(leftovers(root, {"state.json"}), std::vector<std::string>{});
               });
}

// A temporary name already taken (another writer with the same process id and clock, or a
// thread of this process in the same tick) is left alone; the write goes on under the next
// free suffix.
TEST_F(Durable, TakenTemporaryNamesAreSkippedNeverRemoved) {
  // The source that the copy case reads.
  writeFile(root + "/src", "new");
  struct Case {
    const char* name;
    std::function<Outcome<void>()> op;
    std::string dest, taken, expected;
  };
  const std::string state = root + "/state.json";
  const std::string live = root + "/live";
  // Each taken name is exactly the first temporary the op would choose under identity 4242 and
  // that clock: JSON temporaries sit beside the destination with ".tmp", and copies go in the
  // copies folder as "rollback-tmp".
  const std::vector<Case> cases = {
      {"JSON record", [&] { return writeJSONAtomic(state, record(3)); }, state,
       state + ".tmp-4242-1700000000123456789", encoded(3)},
      {"file copy", [&] { return durableCopyReplace(root, root + "/src", live, 0644, copies); },
       live, copies + "/rollback-tmp-4242-1700000000123456789", "new"},
  };
  // The temporary renamed over the destination.
  auto renamedFrom = [](const InjectingFileSystem& fs) {
    for (const InjectingFileSystem::Call& call : fs.log()) {
      if (call.op == "rename") return call.path;
    }
    return std::string();
  };
  for (const Case& c : cases) {
    InjectingFileSystem fs;
    ScopedFileSystem use(fs);
    // The identity is pinned again after each reset, because the second run below must choose the
    // same base name.
    fs.setIdentity(4242, 1700000000123456789);
    writeFile(c.dest, "old");
    writeFile(c.taken, "theirs");
    auto result = c.op();
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    // With the base name held by another file, the first rename source is the base plus "-2", and
    // that file is skipped, never overwritten.
    EXPECT_EQ(renamedFrom(fs), c.taken + "-2") << c.name << ": the first free suffix is -2";
    // Second run: the base name and "-2" are both taken, so the write must move on to "-3" and
    // leave both squatters' content as it was.
    fs.reset();
    fs.setIdentity(4242, 1700000000123456789);
    writeFile(c.dest, "old");
    writeFile(c.taken + "-2", "theirs too");
    result = c.op();
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    EXPECT_EQ(readFile(c.dest), c.expected) << c.name;
    EXPECT_EQ(readFile(c.taken), "theirs") << c.name;
    EXPECT_EQ(readFile(c.taken + "-2"), "theirs too") << c.name;
    EXPECT_EQ(renamedFrom(fs), c.taken + "-3") << c.name;
    ::unlink(c.taken.c_str());
    ::unlink((c.taken + "-2").c_str());
  }
  // Once the squatters are unlinked, only the destinations, the source and the copies folder
  // remain, and the copies folder is empty.
  EXPECT_EQ(leftovers(root, {"src", "state.json", "live", "copies"}), std::vector<std::string>{});
  EXPECT_EQ(listDir(copies), std::vector<std::string>{});
}

// The step count comes from one clean run; then each step k is crashed in a forked child, so that
// the process really ends mid-write.
TEST_F(Durable, CrashAtEachStepLeavesWholeOldOrWholeNew) {
  const std::string path = root + "/state.json";
  std::size_t steps = 0;
  {
    InjectingFileSystem fs;
    ScopedFileSystem use(fs);
    writeFile(path, encoded(1));
    ASSERT_TRUE(writeJSONAtomic(path, record(2)));
    steps = fs.calls();
  }
  for (std::size_t k = 1; k <= steps; ++k) {
    SCOPED_TRACE("crash at step " + std::to_string(k));
    // The old record is written again each round, because the previous child may have got as far
    // as its rename.
    writeFile(path, encoded(1));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      InjectingFileSystem fs;
      ScopedFileSystem use(fs);
      // crashAt ends the child with status 42 at call k; exit 0 would mean the write finished
      // before reaching k.
      fs.crashAt(k, [] { ::_exit(42); });
      (void)writeJSONAtomic(path, record(2));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    std::string content = readFile(path);
    // Whatever the step, the record is one whole text, never a mix or a truncation.
    EXPECT_TRUE(content == encoded(1) || content == encoded(2)) << content;
    for (const std::string& name : leftovers(root, {"state.json"})) {
      // Only this destination's temporaries may be stranded by a crash; they are removed so the
      // next round starts clean.
      EXPECT_TRUE(name.starts_with("state.json.tmp-")) << name;
      ::unlink((root + "/" + name).c_str());
    }
  }
}

// The anchored write creates the missing staging folders below root, refuses a destination that is
// a symbolic link, and refuses a path whose ".." climbs out of root, each with the engine's own
// message.
TEST_F(Durable, SecureJSONWriteIsAnchored) {
  ASSERT_TRUE(
      writeJSONAtomicSecure(root, root + "/.selfupdate-staging/v1/manifest.json", record(1)));
  EXPECT_EQ(readFile(root + "/.selfupdate-staging/v1/manifest.json"), encoded(1));
  ASSERT_EQ(::symlink("/tmp/elsewhere", (root + "/link.json").c_str()), 0);
  auto refused = writeJSONAtomicSecure(root, root + "/link.json", record(1));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isEngine());
  EXPECT_EQ(refused.error().message,
            "atomic JSON destination final destination is a symlink/reparse point: " + root +
                "/link.json");
  auto escaped = writeJSONAtomicSecure(root, root + "/../x.json", record(1));
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message,
            "path escapes the anchored install root: " + root + "/../x.json");
}

TEST_F(Durable, CopyReplaceCreatesOrReplacesWithTheGivenMode) {
  writeFile(root + "/src", "payload");
  // The copy creates the missing folders a/b and gives the file exactly the requested mode 0755.
  ASSERT_TRUE(durableCopyReplace(root, root + "/src", root + "/a/b/dst", 0755, copies));
  EXPECT_EQ(readFile(root + "/a/b/dst"), "payload");
  EXPECT_EQ(testing::permissions(root + "/a/b/dst"), 0755u);

  writeFile(root + "/old", "previous");
  ::chmod((root + "/old").c_str(), 0600);
  // Replacing an existing 0600 file applies the new mode, not the old one.
  ASSERT_TRUE(durableCopyReplace(root, root + "/src", root + "/old", 0777, copies));
  EXPECT_EQ(readFile(root + "/old"), "payload");
  EXPECT_EQ(testing::permissions(root + "/old"), 0755u);  // 0777 less the umask
  // Nothing but the destination is made beside it; the temporary folder is left empty.
  EXPECT_EQ(leftovers(root, {"src", "a", "old", "copies"}), std::vector<std::string>{});
  EXPECT_EQ(leftovers(root + "/a/b", {"dst"}), std::vector<std::string>{});
  EXPECT_EQ(listDir(copies), std::vector<std::string>{});

  // A link as source and a link as destination are each refused, and the source file stays intact.
  ASSERT_EQ(::symlink((root + "/src").c_str(), (root + "/srclink").c_str()), 0);
  auto fromLink = durableCopyReplace(root, root + "/srclink", root + "/x", 0644, copies);
  ASSERT_FALSE(fromLink);
  EXPECT_EQ(
      fromLink.error().message,
      "durable copy source final destination is a symlink/reparse point: " + root + "/srclink");
  auto ontoLink = durableCopyReplace(root, root + "/old", root + "/srclink", 0644, copies);
  ASSERT_FALSE(ontoLink);
  EXPECT_EQ(ontoLink.error().message,
            "durable copy destination final destination is a symlink/reparse point: " + root +
                "/srclink");
  EXPECT_EQ(readFile(root + "/src"), "payload");
  // A temporary folder that is a link is not followed.
  ASSERT_EQ(::mkdir((root + "/elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (root + "/linked").c_str()), 0);
  // The temporary folder is given as a link to an existing folder; the copy refuses it, and
  // nothing lands in the link's target.
  auto viaLink = durableCopyReplace(root, root + "/src", root + "/old", 0644, root + "/linked");
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().message,
            "durable copy temporary directory contains a symlink/reparse or non-directory "
            "component: " +
                root + "/linked");
  EXPECT_EQ(listDir(root + "/elsewhere"), std::vector<std::string>{});
}

TEST_F(Durable, CopyReplaceFailureAtEachStepKeepsOldContentAndNoTemporary) {
  const std::string src = root + "/src";
  const std::string dst = root + "/live";
  // 600 KiB (614400 bytes) so the copy needs several reads and writes, giving failEachStep more
  // distinct steps to fail.
  writeFile(src, std::string(600 * 1024, 'n'));  // several read and write steps
  failEachStep(
      [&] {
        // Removing the empty copies folder makes every run create it again, so its creation steps
        // are failed too.
        writeFile(dst, "old");
        ::rmdir(copies.c_str());
      },
      [&] { return durableCopyReplace(root, src, dst, 0644, copies); },
      [&](std::size_t, const Outcome<void>& result, const InjectingFileSystem::Call& c) {
        expectOldOrNew(result, c, dst, "old", readFile(src));
        EXPECT_EQ(leftovers(root, {"src", "live", "copies"}), std::vector<std::string>{});
        EXPECT_EQ(listDir(copies), std::vector<std::string>{});
      });
}

// The order that makes a replacement durable, written out here rather than taken from a
// run: the data, a flush of the temporary, its close, the rename over the destination, then
// a flush of the folder (opened for it and closed after).
TEST_F(Durable, ReplacementsFlushTheTemporaryBeforeTheRenameAndTheFolderAfter) {
  // Identity 7 and 9 make the temporary names known in advance: live.tmp-7-9 for the record and
  // copies/rollback-tmp-7-9 for the copy.
  writeFile(root + "/src", "payload");
  const std::string live = root + "/live";
  struct Case {
    const char* name;
    std::function<Outcome<void>()> op;
    std::string tmp;
  };
  const std::vector<Case> cases = {
      {"JSON record", [&] { return writeJSONAtomic(live, record(1)); }, live + ".tmp-7-9"},
      {"file copy", [&] { return durableCopyReplace(root, root + "/src", live, 0644, copies); },
       copies + "/rollback-tmp-7-9"},
  };
  // A single "write tmp" entry expects both small payloads to be written in one call.
  const std::vector<std::string> expected = {"write tmp",        "sync tmp", "close tmp",
                                             "rename tmp->live", "sync dir", "close dir"};
  for (const Case& c : cases) {
    writeFile(live, "old");
    InjectingFileSystem fs;
    fs.setIdentity(7, 9);
    ScopedFileSystem use(fs);
    ASSERT_TRUE(c.op()) << c.name;
    std::vector<std::string> seen;
    for (const InjectingFileSystem::Call& call : fs.log()) {
      const bool durableStep =
          call.op == "write" || call.op == "sync" || call.op == "close" || call.op == "rename";
      // Only write, sync, close and rename calls on the temporary or on the root folder are
      // recorded; source reads and folder creation are filtered out.
      if (!durableStep) continue;
      if (call.path == c.tmp) {
        // The rename's second path must be the live file, so this entry reads "rename tmp->live".
        seen.push_back(call.op + " tmp" + (call.path2 == live ? "->live" : call.path2));
      } else if (call.path == root) {
        seen.push_back(call.op + " dir");
      }
    }
    EXPECT_EQ(seen, expected) << c.name;
  }
}

// A symbolic link planted at the destination while the copy runs must not be replaced: the
// destination is checked again between the copy and the rename.
TEST_F(Durable, CopyReplaceRefusesADestinationTurnedIntoALinkDuringTheCopy) {
  const std::string src = root + "/src";
  const std::string live = root + "/live";
  const std::string elsewhere = root + "/elsewhere";
  writeFile(src, "payload");
  writeFile(live, "old");
  writeFile(elsewhere, "not to be touched");
  InjectingFileSystem fs;
  ScopedFileSystem use(fs);
  bool planted = false;
  fs.failWhere([&](const InjectingFileSystem::Call& c) {
    // On the first write to the copy's temporary, live is swapped for a link to another file;
    // planted is set only if both the unlink and the symlink succeed.
    if (!planted && c.op == "write" && c.path.find("/rollback-tmp-") != std::string::npos) {
      planted = ::unlink(live.c_str()) == 0 && ::symlink(elsewhere.c_str(), live.c_str()) == 0;
    }
    return 0;
  });
  auto r = durableCopyReplace(root, src, live, 0644, copies);
  ASSERT_TRUE(planted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "durable copy destination final destination is a symlink/reparse point: " + live);
  struct stat st {};
  // lstat inspects the link itself, showing that the rename never replaced it.
  ASSERT_EQ(::lstat(live.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link was replaced";
  EXPECT_EQ(readFile(elsewhere), "not to be touched");
  EXPECT_EQ(leftovers(root, {"src", "live", "elsewhere", "copies"}), std::vector<std::string>{});
  EXPECT_EQ(listDir(copies), std::vector<std::string>{});
}

// What copies killed before their rename left in their temporary folder is removed: this
// user's regular files under a copy's own names there, and nothing else, nowhere else.
TEST_F(Durable, LeftoverCopiesInTheTemporaryFolderAreRemovedAndNothingElse) {
  // With no temporary folder yet, the clean-up does nothing and must not create the folder.
  removeLeftoverCopies(root, copies);  // no folder yet: nothing to do
  EXPECT_FALSE(testing::exists(copies));
  // The names removed have the shape rollback-tmp-<pid>-<clock>, optionally with one more -<n>;
  // "12--3" shows that a negative clock value still counts.
  const std::vector<std::string> ours = {"rollback-tmp-4242-1700000000123456789",
                                         "rollback-tmp-4242-1700000000123456789-2",
                                         "rollback-tmp-12--3"};
  // Names that do not fit that shape (a part missing, non-numeric, an extra part or extension, a
  // prefix, a different stem) are kept; the last two fit the shape but become a folder and a link,
  // so they are kept as well.
  std::vector<std::string> kept = {"rollback-tmp-4242",
                                   "rollback-tmp-4242-",
                                   "rollback-tmp-4242-17-x",
                                   "rollback-tmp-4242-17-2-3",
                                   "rollback-tmp-4242-17.bak",
                                   "x.rollback-tmp-4242-17",
                                   "tmp-4242-17",
                                   "rollback-tmp-1-2",
                                   "rollback-tmp-3-4"};
  for (const std::string& name : ours) writeFile(copies + "/" + name, "partial copy");
  // All but the last two kept names are written as plain files; the last two are made below.
  for (std::size_t i = 0; i + 2 < kept.size(); ++i) writeFile(copies + "/" + kept[i], "keep");
  ASSERT_EQ(::mkdir((copies + "/" + kept[kept.size() - 2]).c_str(), 0755), 0);
  ASSERT_EQ(::symlink((copies + "/tmp-4242-17").c_str(), (copies + "/" + kept.back()).c_str()), 0);
  // Only root can hand a file to another owner, so the foreign-owner case runs only under root.
  if (::geteuid() == 0) {
    // Another user's file under a copy's name is not ours to remove.
    const std::string foreign = "rollback-tmp-5-6";
    writeFile(copies + "/" + foreign, "theirs");
    ASSERT_EQ(::lchown((copies + "/" + foreign).c_str(), 4321, 4321), 0);
    kept.push_back(foreign);
  }
  // A product file beside a live file may carry any name.
  const std::string product = root + "/agent.rollback-tmp-4242-1700000000123456789";
  // Outside the temporary folder, so it survives even though its suffix looks like a copy's name.
  writeFile(product, "a product file");
  // The temporary folder reached through a link is not followed.
  writeFile(root + "/elsewhere/rollback-tmp-1-2", "not ours");
  ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (root + "/linked").c_str()), 0);
  // The clean-up is given a link to another folder and must not follow it, so the file behind the
  // link stays.
  removeLeftoverCopies(root, root + "/linked");
  EXPECT_EQ(readFile(root + "/elsewhere/rollback-tmp-1-2"), "not ours");

  removeLeftoverCopies(root, copies);
  // kept is sorted to compare with the listing, which must hold exactly the kept names.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(listDir(copies), kept);
  EXPECT_EQ(readFile(product), "a product file");
}

TEST_F(Durable, RemoveMissingDirectoryAndLink) {
  InjectingFileSystem fs;
  ScopedFileSystem use(fs);
  // Removing a missing file succeeds and does no sync at all, since nothing changed in the folder.
  ASSERT_TRUE(durableRemove(root, root + "/missing"));
  for (const auto& call : fs.log()) EXPECT_NE(call.op, "sync");

  writeFile(root + "/f", "x");
  fs.reset();
  ASSERT_TRUE(durableRemove(root, root + "/f"));
  EXPECT_FALSE(testing::exists(root + "/f"));
  // A real removal flushes the root folder and ends by closing that folder handle.
  EXPECT_EQ(fs.log().back().op, "close");
  bool synced = false;
  for (const auto& call : fs.log()) synced |= call.op == "sync" && call.path == root;
  EXPECT_TRUE(synced);

  ::mkdir((root + "/d").c_str(), 0755);
  // A directory is refused rather than removed, and so is a link, with the engine's own messages.
  EXPECT_EQ(durableRemove(root, root + "/d").error().message,
            "durable remove destination is not a regular file: " + root + "/d");
  ASSERT_EQ(::symlink("f", (root + "/l").c_str()), 0);
  EXPECT_EQ(
      durableRemove(root, root + "/l").error().message,
      "durable remove destination final destination is a symlink/reparse point: " + root + "/l");

  writeFile(root + "/g", "x");
  fs.reset();
  // A denied unlink is reported as a plain file system error, with the path and the system's
  // wording, not as an engine refusal.
  fs.failWhere([](const InjectingFileSystem::Call& c) { return c.op == "unlink" ? EACCES : 0; });
  auto denied = durableRemove(root, root + "/g");
  ASSERT_FALSE(denied);
  EXPECT_FALSE(denied.error().isEngine());
  EXPECT_EQ(denied.error().message, "remove " + root + "/g: permission denied");
}

TEST_F(Durable, SyncDirAndHashes) {
  EXPECT_TRUE(syncDir(root));
  auto missing = syncDir(root + "/nope");
  ASSERT_FALSE(missing);
  // A missing folder fails at its open and reports it with the path.
  EXPECT_EQ(missing.error().message, "open " + root + "/nope: no such file or directory");

  writeFile(root + "/empty", "");
  // Expected values are the fixed hex digests of an empty file and of a three-byte file.
  EXPECT_EQ(*Sha256File(root + "/empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  writeFile(root + "/abc", "abc");
  EXPECT_EQ(*Sha256File(root + "/abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto gone = Sha256File(root + "/gone");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().isEngine());
  EXPECT_EQ(gone.error().message, "open " + root + "/gone: no such file or directory");

  // setSha256File swaps in another hash function and returns the previous one; restoring it brings
  // real digests back.
  auto previous = setSha256File(
      [](const std::string&) -> Outcome<std::string> { return std::string(64, '0'); });
  EXPECT_EQ(*Sha256File(root + "/abc"), std::string(64, '0'));
  setSha256File(previous);
  EXPECT_EQ(Sha256File(root + "/abc")->substr(0, 6), "ba7816");
}

TEST_F(Durable, TemporaryNamesCarryPidAndNanoseconds) {
  InjectingFileSystem fs;
  ScopedFileSystem use(fs);
  // A negative clock is printed with its own sign, which gives the double dash in "12--3".
  fs.setIdentity(12, -3);
  EXPECT_EQ(temporaryName("/r/state.json", ".tmp"), "/r/state.json.tmp-12--3");
  fs.reset();
  // After reset the real process id is used, so only the prefix up to the clock can be checked.
  std::string a = temporaryName("/r/x", ".rollback-tmp");
  EXPECT_TRUE(a.starts_with("/r/x.rollback-tmp-" + std::to_string(::getpid()) + "-")) << a;
}

}  // namespace
}  // namespace vorlane::selfupdate
