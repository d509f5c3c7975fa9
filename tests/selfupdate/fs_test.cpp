#include "selfupdate/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace vorlane::selfupdate {
namespace {

using namespace std::string_literals;
using testing::exists;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

// The OS would stop reading a path at its first NUL byte, so "keep\0gone" would act on
// "keep". Every call that hands a path over refuses such a path instead, and the file the
// truncated path names is left exactly as it was.
TEST(RealFileSystem, PathsHoldingANulByteAreRefusedWithEINVAL) {
  ScratchDir scratch;
  const std::string keep = scratch / "keep";
  const std::string nul = keep + "\0gone"s;
  const std::string fresh = scratch / "fresh";
  const std::string freshNul = fresh + "\0x"s;
  writeFile(keep, "original");
  FileSystem& fs = realFileSystem();

  struct Case {
    const char* op;
    std::function<Outcome<void>()> call;
  };
  auto discard = [](auto outcome) -> Outcome<void> {
    if (!outcome) return std::unexpected(outcome.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"lstat", [&] { return discard(fs.lstat(nul)); }},
      {"stat", [&] { return discard(fs.stat(nul)); }},
      {"mkdir", [&] { return fs.mkdir(freshNul, 0755); }},
      {"open", [&] { return discard(fs.open(keep + "\0x"s, O_WRONLY | O_TRUNC, 0)); }},
      {"open", [&] { return discard(fs.open(freshNul, O_WRONLY | O_CREAT, 0644)); }},
      {"rename", [&] { return fs.rename(nul, fresh); }},
      {"rename", [&] { return fs.rename(keep, freshNul); }},
      {"remove", [&] { return fs.unlink(nul); }},
      {"chmod", [&] { return fs.chmod(nul, 0); }},
      {"remove", [&] { return fs.rmdir(scratch.path() + "\0x"s); }},
      {"realpath", [&] { return discard(fs.realpath(nul)); }},
      {"readlink", [&] { return discard(fs.readlink(nul)); }},
      {"open", [&] { return discard(fs.readDir(scratch.path() + "\0x"s)); }},
  };
  for (const Case& c : cases) {
    Outcome<void> result = c.call();
    ASSERT_FALSE(result) << c.op;
    EXPECT_FALSE(result.error().isEngine()) << c.op;
    EXPECT_EQ(result.error().code, EINVAL) << c.op << ": " << result.error().message;
    EXPECT_TRUE(result.error().message.starts_with(std::string(c.op) + " ")) << c.op;
  }
  EXPECT_EQ(readFile(keep), "original");
  EXPECT_EQ(testing::permissions(keep) & 0600, 0600);
  EXPECT_FALSE(exists(fresh));
  EXPECT_TRUE(exists(scratch.path()));

  // The helpers built on these steps inherit the refusal.
  EXPECT_EQ(mkdirAll(scratch / "a\0b"s, 0755).error().code, EINVAL);
  EXPECT_FALSE(exists(scratch / "a"));
  EXPECT_EQ(readRegularFile(nul, "file").error().code, EINVAL);
}

}  // namespace
}  // namespace vorlane::selfupdate
