#include "agent_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "agent/temp_dir.h"

namespace vorlane::agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(AgentKey, CreatesKeyAndFoldersWithPrivateModes) {
  TempDir dir;
  ::umask(022);
  const std::string path = dir / "a/b/.agent_key";
  Result<std::string> key = loadOrCreateKey(path);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(slurp(path), *key);  // no newline, nothing else
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  // Only the key is left in its folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), fs::directory_iterator()), 1);

  // Reused, unchanged, by the next start; a second start never makes a new key.
  Result<std::string> again = loadOrCreateKey(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  EXPECT_NE(*loadOrCreateKey(dir / "other"), *key);
}

TEST(AgentKey, ExistingFolderKeepsItsMode) {
  TempDir dir;
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  ASSERT_TRUE(loadOrCreateKey(dir / "open/key"));
  EXPECT_EQ(modeOf(dir / "open"), 0755u);
}

TEST(AgentKey, AcceptsTrimmedAndUpperCaseContent) {
  const std::pair<std::string, std::string> cases[] = {
      {kKey, kKey},
      {kKey + "\n", kKey},
      {"  \t" + kKey + " \r\n", kKey},
      {"\u00a0" + kKey + "\u2028", kKey},
      {"0123456789ABCDEF0123456789abcdef0123456789AbCdEf0123456789abcdef", kKey},
  };
  for (const auto& [content, want] : cases) {
    TempDir dir;
    const std::string path = dir / "key";
    spit(path, content);
    ::chmod(path.c_str(), 0644);
    Result<std::string> key = loadOrCreateKey(path);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(*key, want);
    EXPECT_EQ(slurp(path), content);  // never rewritten
    EXPECT_EQ(modeOf(path), 0644u);   // nor its mode changed
  }
}

TEST(AgentKey, RefusesMalformedContentAndLeavesItAlone) {
  const std::string length = "native key must be exactly 64 hex characters";
  const std::string hex = "native key is not a 32-byte hexadecimal value";
  const std::pair<std::string, std::string> cases[] = {
      {kKey.substr(0, 63), length},
      {kKey + "0", length},
      {"", length},
      {"   \n", length},
      {kKey.substr(0, 63) + "g", hex},
      {"0x" + kKey.substr(0, 62), hex},
      {kKey.substr(0, 30) + " " + kKey.substr(0, 33), hex},
  };
  for (const auto& [content, message] : cases) {
    TempDir dir;
    const std::string path = dir / "key";
    spit(path, content);
    Result<std::string> key = loadOrCreateKey(path);
    ASSERT_FALSE(key) << "content=" << content;
    EXPECT_EQ(key.error().message, message);
    EXPECT_EQ(slurp(path), content);
  }
}

TEST(AgentKey, FolderInPlaceOfTheFileIsAReadError) {
  TempDir dir;
  fs::create_directory(dir / "key");
  Result<std::string> key = loadOrCreateKey(dir / "key");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "read " + (dir / "key") + ": is a directory");
  EXPECT_TRUE(fs::is_empty(dir / "key"));
}

size_t entriesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Whatever sits at the path, the start neither waits on it nor reads it without end: a named
// pipe with no writer, a device that never ends, a file far larger than a key. Each fails at
// once with one message, and nothing is made beside it.
TEST(AgentKey, OnlyABoundedRegularFileIsRead) {
  const std::string length = "native key must be exactly 64 hex characters";
  const std::string padded = kKey + std::string(kAgentKeyFileMaxBytes - kKey.size(), ' ');
  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;
    std::string message;  // after "<op> <path>: ", or whole when it is the length message
  };
  const Case cases[] = {
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "read %: a named pipe, not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "read %: a character device, not a regular file"},
      {"link to /dev/null", [](const std::string& p) { fs::create_symlink("/dev/null", p); },
       "read %: a character device, not a regular file"},
      {"1 GiB of zero bytes",
       [](const std::string& p) {
         spit(p, "");
         fs::resize_file(p, std::uintmax_t{1} << 30);  // sparse: no disk used
       },
       length},
      {"one blank past the bound", [&](const std::string& p) { spit(p, padded + " "); },
       "read %: more than 4096 bytes, too large for a key file"},
      {"key after the bound",
       [&](const std::string& p) { spit(p, std::string(kAgentKeyFileMaxBytes, '\n') + kKey); },
       "read %: more than 4096 bytes, too large for a key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "key";
    c.place(path);
    Result<std::string> key = loadOrCreateKey(path);
    ASSERT_FALSE(key) << *key;
    std::string want = c.message;
    if (size_t at = want.find('%'); at != std::string::npos) want.replace(at, 1, path);
    EXPECT_EQ(key.error().message, want);
    EXPECT_EQ(entriesIn(dir.path()), 1u);
  }

  // Up to the bound a file is a key like any other, also behind a symbolic link.
  TempDir dir;
  spit(dir / "key", padded);
  fs::create_symlink(dir / "key", dir / "link");
  for (const char* name : {"key", "link"}) {
    Result<std::string> key = loadOrCreateKey(dir / name);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(*key, kKey);
  }
  EXPECT_EQ(slurp(dir / "key"), padded);
}

// A link whose target is gone is not a missing key to make: the start says where it leads
// and makes nothing, neither through it nor in its place.
TEST(AgentKey, DanglingLinkNamesItsTarget) {
  TempDir dir;
  const std::string path = dir / "key";
  fs::create_symlink(dir / "gone/key", path);
  Result<std::string> key = loadOrCreateKey(path);
  ASSERT_FALSE(key) << *key;
  EXPECT_EQ(key.error().message, "open " + path + ": symbolic link to \"" + (dir / "gone/key") +
                                     "\": no such file or directory");
  EXPECT_EQ(entriesIn(dir.path()), 1u);
  EXPECT_TRUE(fs::is_symlink(path));
}

// A new key file and its new folders take their modes less the file-creation mask, which the
// owner may set narrower than the agent's own.
TEST(AgentKey, NewModesAreLessTheFileCreationMask) {
  const mode_t saved = ::umask(0377);
  {
    TempDir dir;
    ASSERT_TRUE(loadOrCreateKey(dir / "key"));
    EXPECT_EQ(modeOf(dir / "key"), 0400u);
  }
  ::umask(0477);  // leaves the owner able to make the file in the folder it made
  {
    TempDir dir;
    ASSERT_TRUE(loadOrCreateKey(dir / "new/key"));
    EXPECT_EQ(modeOf(dir / "new"), 0300u);
    EXPECT_EQ(modeOf(dir / "new/key"), 0200u);
  }
  ::umask(saved);
}

// Permission failures come through the seam: CI runs as root, where chmod cannot deny.
struct RecordingOps {
  Status readResult;  // the file is missing unless this is an error
  Status randomResult;
  int creates = 0;
  bool reportExisted = false;
  std::optional<std::string> afterCreate;  // what a second read sees

  KeyFileOps ops() {
    return KeyFileOps{[this](const std::string&, std::optional<std::string>& content) -> Status {
                        content.reset();
                        if (creates > 0 && afterCreate) {
                          content = afterCreate;
                          return {};
                        }
                        return readResult;
                      },
                      [this](std::span<unsigned char> out) -> Status {
                        std::fill(out.begin(), out.end(), 0xab);
                        return randomResult;
                      },
                      [this](const std::string&, std::string_view, bool& existed) -> Status {
                        ++creates;
                        existed = reportExisted;
                        return {};
                      }};
  }
};

TEST(AgentKey, UnreadableFileFailsWithoutCreating) {
  RecordingOps rec;
  rec.readResult = fail("open /k: permission denied");
  Result<std::string> key = loadOrCreateKey("/k", rec.ops());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "open /k: permission denied");
  EXPECT_EQ(rec.creates, 0);
}

TEST(AgentKey, RandomFailureCreatesNothing) {
  RecordingOps rec;
  rec.randomResult = fail("no entropy");
  Result<std::string> key = loadOrCreateKey("/k", rec.ops());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "no entropy");
  EXPECT_EQ(rec.creates, 0);
}

TEST(AgentKey, NewKeyIsLowerHexOfTheRandomBytes) {
  RecordingOps rec;
  Result<std::string> key = loadOrCreateKey("/k", rec.ops());
  ASSERT_TRUE(key);
  std::string want;
  for (int i = 0; i < 32; ++i) want += "ab";
  EXPECT_EQ(*key, want);
  EXPECT_EQ(rec.creates, 1);
}

TEST(AgentKey, FileCreatedMeanwhileIsUsedNotReplaced) {
  RecordingOps rec;
  rec.reportExisted = true;
  rec.afterCreate = " " + kKey + "\n";
  Result<std::string> key = loadOrCreateKey("/k", rec.ops());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kKey);

  // The real writer refuses to replace a file that appeared between read and write.
  TempDir dir;
  spit(dir / "key", "theirs");
  bool existed = false;
  ASSERT_TRUE(systemKeyFileOps().createFile(dir / "key", kKey, existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(slurp(dir / "key"), "theirs");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Another writer won the race, but its file is gone by the time it is read: the key in force is
// unknown, so the start fails rather than use a key that no file holds and no client can learn.
TEST(AgentKey, WinnerFileGoneByTheReadFails) {
  RecordingOps gone;
  gone.reportExisted = true;
  Result<std::string> key = loadOrCreateKey("/k", gone.ops());
  ASSERT_FALSE(key) << *key;
  EXPECT_EQ(key.error().message.rfind("open /k", 0), 0u) << key.error().message;
  EXPECT_EQ(gone.creates, 1);
}

TEST(AgentKey, FolderThatCannotBeMadeFails) {
  TempDir dir;
  spit(dir / "file", "x");
  Result<std::string> key = loadOrCreateKey(dir / "file/sub/key");
  // A file where a folder should be: the path cannot exist, and nothing is made.
  ASSERT_FALSE(key);
  EXPECT_EQ(slurp(dir / "file"), "x");
}

}  // namespace
}  // namespace vorlane::agent
