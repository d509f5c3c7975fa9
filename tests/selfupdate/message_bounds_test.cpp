// The worst manifests for the size of a failure's message: paths of "<" (six bytes each
// once JSON escapes them) as long as a file system takes, and thousands of files rolled back.
// Every message, written as the error of an answer, stays under 4 KiB.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/json.h"
#include "selfupdate/apply.h"
#include "selfupdate/fs.h"
#include "selfupdate/support/sandbox_fixture.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate {
namespace {

using testing::Entry;
using testing::readFile;
using testing::writeFile;

constexpr std::size_t kBound = 4096;
const std::string kCut = "... (cut from ";

// The answer that carries `message`, as the endpoints and the commands write it.
std::size_t answerSize(const std::string& message) {
  return json::encode(json::Object{{"error", message}, {"ok", false}})->size();
}

// A relative path of "<" of about `bytes` bytes, in components a file system takes.
std::string anglePath(std::size_t bytes) {
  std::string rel;
  while (rel.size() < bytes) rel += (rel.empty() ? "" : "/") + std::string(200, '<');
  return rel;
}

// Where the file's source lies, "file://" or not.
std::string sourceOf(const ManifestFile& f) {
  return f.URL.starts_with("file://") ? f.URL.substr(7) : f.URL;
}

class MessageBounds : public testing::SandboxTest {
 protected:
  Manifest signedWith(std::vector<Entry> entries) {
    return testing::signedManifest("1.2.0", entries, sandbox.payloads());
  }
};

TEST_F(MessageBounds, StagingMismatchesShowABoundedPath) {
  const std::string rel = anglePath(3000);
  for (const std::string mismatch : {"checksum", "size"}) {
    Manifest m = signedWith({{rel, "right"}});
    if (mismatch == "checksum") {
      writeFile(sourceOf(m.Files[0]), "wrong");
    } else {
      m.Files[0].Size = 3;
      m.Signature = *SignManifest(m, testing::kKey);
    }
    auto staged = sandbox.stage(m);
    ASSERT_FALSE(staged) << mismatch;
    const std::string& message = staged.error().message;
    EXPECT_TRUE(message.starts_with(mismatch + " mismatch for " + std::string(42, '<') + kCut +
                                    "3014 bytes): manifest says "))
        << message;
    EXPECT_LT(answerSize(message), kBound) << message;
  }
}

// Files swapped and put back, then a failure on a 3,000-byte path whose live parent is a
// file: the message lists the count and the first three paths, each bounded.
TEST_F(MessageBounds, ApplyFailureAfterManyFiles) {
  std::vector<Entry> entries;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "d/" + std::string(200, '<') + std::to_string(i);
    writeFile(sandbox.root() + "/" + name, "old");
    entries.push_back({name, "new"});
  }
  const std::string last = anglePath(3000);
  const std::string blocker = sandbox.root() + "/" + last.substr(0, 200);
  writeFile(blocker, "a file where a folder would be");
  entries.push_back({last, "new"});
  // Staging refuses the path while the file is there, in a bounded message; the file is
  // put back after a staging without it.
  auto refused = sandbox.stage(signedWith(entries));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "live update destination contains a symlink/reparse or non-directory component: "))
      << refused.error().message;
  EXPECT_LT(answerSize(refused.error().message), kBound) << refused.error().message;
  std::filesystem::remove(blocker);
  ASSERT_NO_FATAL_FAILURE(stage(signedWith(entries)));
  writeFile(blocker, "a file where a folder would be");

  auto applied = sandbox.apply();
  ASSERT_FALSE(applied);
  const std::string& message = applied.error().message;
  EXPECT_TRUE(message.starts_with("apply failed preparing " + std::string(42, '<') + kCut))
      << message;
  const std::string listed = "d/" + std::string(42, '<') + kCut + "203 bytes)";
  EXPECT_TRUE(message.ends_with("; rolled back 200/200: [" + listed + " " + listed + " " + listed +
                                " ... and 197 more]"))
      << message;
  EXPECT_LT(answerSize(message), kBound) << message;
  EXPECT_EQ(readFile(sandbox.root() + "/" + entries[199].path), "old");
}

// However many paths were rolled back, and however long: the first three, bounded.
TEST(MessageBoundsOfLists, TwoThousandLongPathsAreACountWithTheFirstThree) {
  const std::vector<std::string> paths(2000, anglePath(3000));
  const std::string text = pathListText(paths);
  EXPECT_TRUE(text.ends_with(" ... and 1997 more]")) << text;
  EXPECT_LT(answerSize("rolled back 2000/2000: " + text), 1024) << text;
}

TEST_F(MessageBounds, RollbackRefusalShowsABoundedPath) {
  const std::string rel = anglePath(3000);
  ASSERT_NO_FATAL_FAILURE(stage(signedWith({{rel, "new"}})));
  writeFile(sandbox.root() + "/" + rel, "old");
  auto applied = sandbox.apply();
  ASSERT_TRUE(applied) << applied.error().message;
  std::filesystem::remove(applied->BackupDir + "/" + rel);
  auto restored = sandbox.rollback();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message, "rollback backup/absence receipt missing for " +
                                          std::string(42, '<') + kCut + "3014 bytes)");
  EXPECT_LT(answerSize(restored.error().message), kBound);
}

}  // namespace
}  // namespace vorlane::selfupdate
