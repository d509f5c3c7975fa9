/*
 * Checks that securePath and secureOwnedPath resolve a target under an anchored install root and
 * either return its resolved path or refuse it with a message led by the caller's label, and
 * checks InstallRoot and the lexical path helpers. The fixture reaches the root through a
 * symbolic-linked ancestor, so accepted paths come back resolved while escape refusals repeat the
 * path as it was passed. File system failures, injected through InjectingFileSystem installed by
 * ScopedFileSystem for a scope, come back as non-engine errors rather than as refusals.
 */
#include "selfupdate/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace vorlane::selfupdate {
namespace {

using testing::ScratchDir;
using testing::writeFile;

// An install root reached through a symbolic-linked ancestor: lexical root L/root, real
// root P/root.
class AnchoredPaths : public ::testing::Test {
 protected:
  // root is the lexical form through the link scratch/link, and real is what realpath gives for
  // the same directory, so real matches securePath's results even if the scratch directory itself
  // lies below a link.
  void SetUp() override {
    ::mkdir((scratch / "real").c_str(), 0755);
    ::mkdir((scratch / "real/root").c_str(), 0755);
    ASSERT_EQ(::symlink((scratch / "real").c_str(), (scratch / "link").c_str()), 0);
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath((scratch / "real/root").c_str(), resolved), nullptr);
    real = resolved;
    root = scratch / "link/root";
  }

  // Every call starts from the lexical root joined with rel, so each accepted result also shows
  // the link being resolved; by default nothing is created, the target must be a file and messages
  // are led by apply.
  Outcome<std::string> check(const std::string& rel, bool create = false,
                             FinalType type = FinalType::File, std::string_view label = "apply") {
    return securePath(root, root + "/" + rel, label, create, type);
  }

  // An acceptance becomes a string that fails as a plain mismatch instead of reading error() from
  // a value; refusals must also be engine errors, unlike the passed-up file system failures tested
  // further down.
  static std::string refusal(const Outcome<std::string>& result) {
    if (result) return "accepted: " + *result;
    EXPECT_TRUE(result.error().isEngine()) << result.error().message;
    return result.error().message;
  }

  ScratchDir scratch;
  std::string root;  // lexical, below a symbolic link
  std::string real;  // resolved
};

TEST_F(AnchoredPaths, RootItselfAndItsForms) {
  EXPECT_EQ(*securePath(root, root, "apply", false, FinalType::Dir), real);
  EXPECT_EQ(refusal(securePath(root, root, "apply", false, FinalType::File)),
            "apply is not a regular file: " + real);

  writeFile(real + "/bin/agent", "x");
  EXPECT_EQ(*check("bin/agent"), real + "/bin/agent");
  // The resolved form, a trailing slash on the root, a dot and a doubled slash all land on the
  // same resolved file.
  EXPECT_EQ(*securePath(root, real + "/bin/agent", "apply", false, FinalType::File),
            real + "/bin/agent");
  EXPECT_EQ(*securePath(root + "/", root + "/./bin//agent", "apply", false, FinalType::File),
            real + "/bin/agent");
}

// A root that is a link, even one to a real directory, or a plain file gets one message without a
// path; a missing root passes up the lstat error with the path as given.
TEST_F(AnchoredPaths, InstallRootRefusals) {
  ASSERT_EQ(::symlink(real.c_str(), (scratch / "rootlink").c_str()), 0);
  writeFile(scratch / "plain", "");
  const std::string missing = scratch / "missing";
  EXPECT_EQ(refusal(securePath(scratch / "rootlink", scratch / "rootlink/x", "staging", false,
                               FinalType::File)),
            "staging install root is a symlink/reparse point or not a directory");
  EXPECT_EQ(refusal(securePath(scratch / "plain", scratch / "plain/x", "staging", false,
                               FinalType::File)),
            "staging install root is a symlink/reparse point or not a directory");
  EXPECT_EQ(
      refusal(securePath(missing, missing + "/x", "update state", false, FinalType::File)),
      "update state install root is unavailable: lstat " + missing + ": no such file or directory");
}

// Each escape repeats the path unresolved; link/rootx/y shows that containment is by whole
// component, not by string prefix.
TEST_F(AnchoredPaths, EscapesNameThePathAsPassed) {
  for (const std::string& path : {root + "/../x", root + "/a/../../x", std::string("/etc/passwd"),
                                  root + "/..", scratch / "link/rootx/y"}) {
    EXPECT_EQ(refusal(securePath(root, path, "apply", false, FinalType::File)),
              "path escapes the anchored install root: " + path);
  }
  // ".." as a prefix of a name is an ordinary name that stays inside.
  EXPECT_EQ(*check("..foo", true, FinalType::Dir), real + "/..foo");
  // Passes only because the line before created ..foo as a directory with create set.
  EXPECT_EQ(*check("..foo/..bar"), real + "/..foo/..bar");
}

// The same sub/f is accepted from inside real and refused from scratch, so a relative target
// follows the working directory, not the root, and its refusal repeats sub/f as passed.
TEST_F(AnchoredPaths, RelativePathsAreTakenAgainstTheWorkingDirectory) {
  char saved[PATH_MAX];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(real.c_str()), 0);
  auto inside = securePath(root, "sub/f", "apply", true, FinalType::File);
  ASSERT_EQ(::chdir(scratch.path().c_str()), 0);
  auto outside = securePath(root, "sub/f", "apply", true, FinalType::File);
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(*inside, real + "/sub/f");
  EXPECT_EQ(refusal(outside), "path escapes the anchored install root: sub/f");
}

// Without create, the first missing ancestor, real/a, is named for file and directory targets
// alike, and nothing is made.
TEST_F(AnchoredPaths, MissingItemsAndParentCreation) {
  EXPECT_EQ(*check("new-file"), real + "/new-file");  // a missing final file is accepted
  EXPECT_EQ(refusal(check("a/b/f")), "apply parent directory is missing: " + real + "/a");
  EXPECT_EQ(refusal(check("a/b", false, FinalType::Dir)),
            "apply parent directory is missing: " + real + "/a");
  EXPECT_FALSE(testing::exists(real + "/a"));

  ::umask(022);
  EXPECT_EQ(*check("a/b/f", true), real + "/a/b/f");
  // Under the umask of 022 set just above, each created parent comes out as 0755.
  EXPECT_EQ(testing::permissions(real + "/a"), 0755u);
  EXPECT_EQ(testing::permissions(real + "/a/b"), 0755u);
  EXPECT_FALSE(testing::exists(real + "/a/b/f"));  // files are never created
  // For a directory target the target itself counts as the missing parent; create then makes it,
  // which never happens for a file target.
  EXPECT_EQ(refusal(check("a/b/c", false, FinalType::Dir)),
            "apply parent directory is missing: " + real + "/a/b/c");
  EXPECT_EQ(*check("a/b/c", true, FinalType::Dir), real + "/a/b/c");
  EXPECT_TRUE(testing::exists(real + "/a/b/c"));
}

// A link is refused even when it points inside the root, and so is a plain file used as a
// directory; each message names the first offending component in resolved form, not the whole
// target.
TEST_F(AnchoredPaths, SymlinksAndFilesInTheWalkAtEachLevel) {
  ::mkdir((real + "/d").c_str(), 0755);
  ::mkdir((real + "/d/e").c_str(), 0755);
  ::mkdir((real + "/target").c_str(), 0755);
  ASSERT_EQ(::symlink((real + "/target").c_str(), (real + "/top").c_str()), 0);
  ASSERT_EQ(::symlink("../target", (real + "/d/mid").c_str()), 0);  // points inside the root
  writeFile(real + "/d/e/plain", "");
  const std::string symlinkMsg =
      "staged file contains a symlink/reparse or non-directory component: ";
  EXPECT_EQ(refusal(check("top/f", true, FinalType::File, "staged file")),
            symlinkMsg + real + "/top");
  EXPECT_EQ(refusal(check("d/mid/x/f", true, FinalType::File, "staged file")),
            symlinkMsg + real + "/d/mid");
  EXPECT_EQ(refusal(check("d/e/plain/f", true, FinalType::File, "staged file")),
            symlinkMsg + real + "/d/e/plain");
  // A link as the final item of a directory target gets the component message, not the
  // final-destination one that file targets get.
  EXPECT_EQ(refusal(check("d/mid", false, FinalType::Dir, "staged file")),
            symlinkMsg + real + "/d/mid");
  EXPECT_FALSE(testing::exists(real + "/target/x"));  // nothing created through the link
}

// A link is refused before its target is looked at, so dangling and working links read alike; a
// directory or a FIFO is not a regular file, and a file asked for as a directory gets the
// component message.
TEST_F(AnchoredPaths, FinalItemTypes) {
  ASSERT_EQ(::symlink("/nonexistent", (real + "/dangling").c_str()), 0);
  writeFile(real + "/file", "");
  ::mkdir((real + "/dir").c_str(), 0755);
  ASSERT_EQ(::symlink((real + "/file").c_str(), (real + "/filelink").c_str()), 0);
  ASSERT_EQ(::mkfifo((real + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(refusal(check("dangling")),
            "apply final destination is a symlink/reparse point: " + real + "/dangling");
  EXPECT_EQ(refusal(check("filelink")),
            "apply final destination is a symlink/reparse point: " + real + "/filelink");
  EXPECT_EQ(refusal(check("dir")), "apply is not a regular file: " + real + "/dir");
  EXPECT_EQ(refusal(check("fifo")), "apply is not a regular file: " + real + "/fifo");
  EXPECT_EQ(refusal(check("file", false, FinalType::Dir)),
            "apply contains a symlink/reparse or non-directory component: " + real + "/file");
}

// The target must also lie inside the updater-owned root by whole component, so owned plus x is
// outside; the owned root may be the target itself, and create makes it.
TEST_F(AnchoredPaths, OwnedRoots) {
  const std::string owned = root + "/.selfupdate-backup";
  auto self = secureOwnedPath(root, owned, owned, "backup directory", true, FinalType::Dir);
  ASSERT_TRUE(self) << self.error().message;
  EXPECT_EQ(*self, real + "/.selfupdate-backup");
  EXPECT_EQ(
      *secureOwnedPath(root, owned, owned + "/v1/bin/agent", "backup file", true, FinalType::File),
      real + "/.selfupdate-backup/v1/bin/agent");
  EXPECT_EQ(refusal(secureOwnedPath(root, owned, root + "/bin/agent", "backup file", true,
                                    FinalType::File)),
            "backup file is outside its updater-owned root");
  EXPECT_EQ(
      refusal(secureOwnedPath(root, owned, owned + "x/f", "backup file", true, FinalType::File)),
      "backup file is outside its updater-owned root");
  // Without create, a missing owned root is reported under the label followed by root, naming the
  // owned root in resolved form; the link refusal below carries the same suffix.
  EXPECT_EQ(
      refusal(secureOwnedPath(root, root + "/.selfupdate-staging", root + "/.selfupdate-staging/f",
                              "staged manifest", false, FinalType::File)),
      "staged manifest root parent directory is missing: " + real + "/.selfupdate-staging");
  ASSERT_EQ(::symlink(real.c_str(), (real + "/.linked").c_str()), 0);
  EXPECT_EQ(refusal(secureOwnedPath(root, root + "/.linked", root + "/.linked/f", "absence receipt",
                                    false, FinalType::File)),
            "absence receipt root contains a symlink/reparse or non-directory component: " + real +
                "/.linked");
  // An owned root that escapes the install root is refused before the target is looked at,
  // repeated as passed.
  EXPECT_EQ(refusal(secureOwnedPath(root, root + "/../x", root + "/f", "absence receipt", false,
                                    FinalType::File)),
            "path escapes the anchored install root: " + root + "/../x");
}

// The count pins the list at 24 entries; a dangling relative link makes each label hit the same
// final-destination refusal.
TEST_F(AnchoredPaths, EveryLabelLeadsItsMessages) {
  const std::vector<std::string_view> all = {labels::kStaging,
                                             labels::kStagingRoot,
                                             labels::kStagingDirectory,
                                             labels::kStagedFile,
                                             labels::kAtomicJSONDestination,
                                             labels::kUpdateState,
                                             labels::kExternalApply,
                                             labels::kStateStagingDirectory,
                                             labels::kStagedManifest,
                                             labels::kBackupRoot,
                                             labels::kBackupDirectory,
                                             labels::kBackupParent,
                                             labels::kApply,
                                             labels::kLiveUpdateDestination,
                                             labels::kBackupFile,
                                             labels::kExternalRollback,
                                             labels::kStateBackupDirectory,
                                             labels::kAbsenceReceipt,
                                             labels::kRollbackBackupFile,
                                             labels::kRollbackLiveDestination,
                                             labels::kDurableCopySource,
                                             labels::kDurableCopyDestination,
                                             labels::kDurableCopyTemporary,
                                             labels::kDurableRemoveDestination};
  EXPECT_EQ(all.size(), 24u);
  ASSERT_EQ(::symlink("x", (real + "/ln").c_str()), 0);
  for (std::string_view label : all) {
    EXPECT_EQ(
        refusal(check("ln", false, FinalType::File, label)),
        std::string(label) + " final destination is a symlink/reparse point: " + real + "/ln");
  }
}

// The failWhere callback returns the errno to inject for a call or 0 to let it through, and reset
// clears it between rules. A failing realpath or mkdir is passed up naming the path it was called
// with.
TEST_F(AnchoredPaths, FileSystemFailuresArePassedUp) {
  InjectingFileSystem fs;
  ScopedFileSystem use(fs);
  fs.failWhere([](const InjectingFileSystem::Call& c) { return c.op == "realpath" ? EIO : 0; });
  auto r = check("f");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().isEngine());
  EXPECT_EQ(r.error().message, "realpath " + root + ": input/output error");

  fs.reset();
  fs.failWhere([](const InjectingFileSystem::Call& c) { return c.op == "mkdir" ? EACCES : 0; });
  r = check("a/f", true);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().isEngine());
  EXPECT_EQ(r.error().message, "mkdir " + real + "/a: permission denied");

  fs.reset();
  const std::string finalPath = real + "/f";
  fs.failWhere([&](const InjectingFileSystem::Call& c) {
    return c.op == "lstat" && c.path == finalPath ? EACCES : 0;
  });
  r = check("f");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().isEngine());

  // A walked directory that cannot be read for another reason counts as missing.
  fs.reset();
  const std::string walked = real + "/a";
  ::mkdir(walked.c_str(), 0755);
  fs.failWhere([&](const InjectingFileSystem::Call& c) {
    return c.op == "lstat" && c.path == walked ? EACCES : 0;
  });
  // Unlike a failing lstat of the final path, one on a walked directory becomes the engine's
  // missing-parent refusal.
  EXPECT_EQ(refusal(check("a/f")), "apply parent directory is missing: " + walked);
}

// Each mkdir makes the directory itself and then reports EEXIST, which securePath must count as
// success both for created parents and for a directory target.
TEST_F(AnchoredPaths, DirectoryMadeConcurrentlyIsAccepted) {
  InjectingFileSystem fs;
  ScopedFileSystem use(fs);
  // Another process wins the race between our status read and our mkdir.
  fs.failWhere([](const InjectingFileSystem::Call& c) {
    if (c.op != "mkdir") return 0;
    ::mkdir(c.path.c_str(), 0755);
    return EEXIST;
  });
  EXPECT_EQ(*check("a/b/f", true), real + "/a/b/f");
  EXPECT_EQ(*check("c", true, FinalType::Dir), real + "/c");
}

// The executable path is cleaned lexically and its parent taken: .. folds away without looking at
// links, and a relative path is joined to the working directory.
TEST(InstallRoot, ParentOfTheExecutableWithoutResolvingLinks) {
  EXPECT_EQ(*InstallRoot("/opt/vorlane/../vorlane-agent/bin/vorlane-agent"),
            "/opt/vorlane-agent/bin");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*InstallRoot("bin/agent"), std::string(cwd) + "/bin");

  // An empty path means the running executable; since links stay unresolved, both the result and
  // the parent of /proc/self/exe go through realpath before they are compared.
  auto own = InstallRoot("");
  ASSERT_TRUE(own) << own.error().message;
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  char a[PATH_MAX], b[PATH_MAX];
  ASSERT_NE(::realpath(own->c_str(), a), nullptr);
  ASSERT_NE(::realpath(dirName(exe).c_str(), b), nullptr);
  EXPECT_STREQ(a, b);
}

// relPath works on text alone, climbing with .. where needed and failing on a relative target;
// containedRelative accepts a path under the lexical or the resolved root and rejects /rx, which
// only shares a prefix with /r.
TEST(LexicalPaths, RelAndContainment) {
  EXPECT_EQ(*relPath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*relPath("/a/b", "/a/x"), "../x");
  EXPECT_EQ(*relPath("/a/b", "/a/b"), ".");
  EXPECT_EQ(*relPath("/", "/x"), "x");
  EXPECT_EQ(*relPath("/a/b/c", "/a"), "../..");
  EXPECT_FALSE(relPath("/a", "b"));
  EXPECT_EQ(*containedRelative("/r/x/../y", "/r", "/real/r"), "y");
  EXPECT_EQ(*containedRelative("/real/r/y", "/r", "/real/r"), "y");
  EXPECT_EQ(*containedRelative("/r", "/r", "/real/r"), ".");
  EXPECT_FALSE(containedRelative("/rx", "/r", "/real/r"));
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("a"), ".");
  EXPECT_EQ(baseName("/a/b/"), "b");
}

}  // namespace
}  // namespace vorlane::selfupdate
