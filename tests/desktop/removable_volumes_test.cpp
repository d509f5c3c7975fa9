/*
 * Tests removable volume detection and the removable-volumes grant request against a per-process
 * temporary Volumes folder and a RecordingRunner whose answers come from FakeTools. Each test
 * creates entries under that folder and registers a diskutil property list for each name. It then
 * calls removableVolumePaths, plistBoolValue or requestRemovableVolumes and checks the result, the
 * recorded process requests and the shared removable observation that tccReport reads. That
 * observation is process-wide, so SetUp and TearDown both clear it, and some tests store an
 * earlier observation first to check how a request replaces it.
 */
#include "desktop/removable_volumes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/identity.h"
#include "desktop/permissions.h"
#include "fakes/native_fake.h"
#include "recording_runner.h"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::kDiskutil;
using testing::kOpen;
using testing::kPlutil;
using testing::RecordingRunner;
using testing::toolsFor;

// Stand-ins for the two tools. diskutil answers with a "property list" per volume name:
// lines "Key=value"; a volume without an answer makes diskutil fail. plutil prints the
// value of the requested key plus a line break, and fails when the key is absent.
class FakeTools {
 public:
  // Keyed by the entry's file name, because answer takes the last component of diskutil's path
  // argument; erasing a name makes diskutil fail for that volume.
  std::map<std::string, std::string> plists;  // volume name -> plist text
  bool missing = false;                       // neither program exists

  Result<std::string> answer(const ProcessRequest& r) const {
    // Checked before the path, so with this set every request fails, including the one to open.
    if (missing) return fail("fork/exec " + r.path + ": no such file or directory");
    if (r.path == kDiskutil) {
      // args.at(2) is the full volume path, so ".../Volumes/My Disk" gives "My Disk"; at() throws
      // if fewer arguments were passed.
      std::string name = fs::path(r.args.at(2)).filename().string();
      auto it = plists.find(name);
      if (it == plists.end()) return fail("exit status 1");
      return it->second;
    }
    if (r.path == kPlutil) {
      std::istringstream lines(r.stdinData.value_or(""));
      // Scans the plist text given on stdin line by line; the first line whose text before '='
      // equals the key in args[1] wins, so key Ejectable on "Ejectable=true" gives "true\n".
      for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (line.substr(0, eq) == r.args.at(1)) return line.substr(eq + 1) + "\n";
      }
      return fail("exit status 1");
    }
    // Any other program, such as open, succeeds with empty output.
    return std::string();
  }
};

class RemovableVolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    // The observation is process-wide; clearing it makes granted_before start as null.
    removableTCCObservation().store({});
    // The pid keeps concurrent test processes apart, and remove_all first clears anything left by
    // an earlier run.
    root_ = fs::temp_directory_path() / ("vorlane-volumes-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    volumes_ = (root_ / "Volumes").string();
    fs::create_directories(volumes_);
  }
  void TearDown() override {
    // Cleared again so a stored observation cannot leak into other tests in the same binary.
    removableTCCObservation().store({});
    fs::remove_all(root_);
  }

  // A listable volume folder with one file in it.
  void mountFolder(const std::string& name, const std::string& plist) {
    fs::create_directories(fs::path(volumes_) / name);
    std::ofstream(fs::path(volumes_) / name / "file.txt") << "x";
    tools_.plists[name] = plist;
  }
  // An entry whose listing fails: a plain file is not a directory.
  void mountUnlistable(const std::string& name, const std::string& plist) {
    // A plain file still shows up in the Volumes listing and gets a diskutil answer, but opening
    // it as a folder fails.
    std::ofstream(fs::path(volumes_) / name) << "x";
    tools_.plists[name] = plist;
  }
  std::string volume(const std::string& name) const { return volumes_ + "/" + name; }

  // Programs resolve under /sim and the temporary folder takes the place of /Volumes.
  json::Object request() { return requestRemovableVolumes(toolsFor(runner_, volumes_)); }

  fs::path root_;
  std::string volumes_;
  FakeTools tools_;
  // Declared after tools_, so tools_ is built first; the lambda reads tools_ on each call, so
  // tests may change or replace it later.
  RecordingRunner runner_{[this](const ProcessRequest& r) { return tools_.answer(r); }};
};

// kRemovable sets all three keys to the values that count, while kInternal sets none of them.
const char* kRemovable = "RemovableMedia=true\nEjectable=true\nInternal=false";
const char* kInternal = "RemovableMedia=false\nEjectable=false\nInternal=true";

TEST_F(RemovableVolumesTest, DecidesFromTheThreeKeys) {
  mountFolder("A-usb", "RemovableMedia=true\nEjectable=false\nInternal=true");
  mountFolder("B-ejectable", "RemovableMedia=false\nEjectable=true\nInternal=true");
  mountFolder("C-no-internal-key", "RemovableMedia=false\nEjectable=false");
  mountFolder("D-internal-false", "Internal=false");
  mountFolder("E-startup", kInternal);
  mountFolder("F-spelled-True", "RemovableMedia=True\nEjectable=TRUE\nInternal=yes");
  mountFolder("G-padded", "RemovableMedia=  \t true \r");
  mountFolder("H-empty", "RemovableMedia=\nInternal=");
  mountFolder("I-diskutil-fails", "");
  // Erasing the plist after mounting keeps the folder but makes diskutil fail for it.
  tools_.plists.erase("I-diskutil-fails");

  Result<std::vector<std::string>> paths = removableVolumePaths(toolsFor(runner_, volumes_));
  ASSERT_TRUE(paths.has_value()) << paths.error().message;
  EXPECT_EQ(*paths, (std::vector<std::string>{volume("A-usb"), volume("B-ejectable"),
                                              volume("D-internal-false"), volume("G-padded")}));
  // diskutil once per entry; plutil three times, in key order, per diskutil success.
  EXPECT_EQ(runner_.runsOf(kDiskutil).size(), 9u);
  std::vector<ProcessRequest> plutil = runner_.runsOf(kPlutil);
  // Nine diskutil runs, minus I's failure, leave 8 answers; 8 times 3 keys is 24, so all three
  // keys are queried even when the first already decides, as A shows.
  ASSERT_EQ(plutil.size(), 24u);
  // The final "-" reads the plist from stdin, and "-o -" with raw writes the bare value to stdout.
  EXPECT_EQ(plutil[0].args,
            (std::vector<std::string>{"-extract", "RemovableMedia", "raw", "-o", "-", "-"}));
  EXPECT_EQ(plutil[1].args[1], "Ejectable");
  EXPECT_EQ(plutil[2].args[1], "Internal");
  // The diskutil output is passed to plutil unchanged as its stdin.
  EXPECT_EQ(plutil[0].stdinData, tools_.plists["A-usb"]);
}

TEST_F(RemovableVolumesTest, OddNamesAreWholeAbsoluteArguments) {
  // Names that look like options or hold spaces and shell characters.
  for (std::string name : {"-rf", "--help", "My Disk", ".hidden", "a;b $(x)"}) {
    mountFolder(name, kRemovable);
  }
  Result<std::vector<std::string>> paths = removableVolumePaths(toolsFor(runner_, volumes_));
  ASSERT_TRUE(paths.has_value());
  // Byte order of the names.
  EXPECT_EQ(*paths, (std::vector<std::string>{volume("--help"), volume("-rf"), volume(".hidden"),
                                              volume("My Disk"), volume("a;b $(x)")}));
  // diskutil runs in the same byte order: '-' (0x2D) sorts before '.' (0x2E), then 'M' and 'a',
  // and "--help" precedes "-rf" because '-' < 'r', so index 1 is "-rf".
  std::vector<ProcessRequest> diskutil = runner_.runsOf(kDiskutil);
  ASSERT_EQ(diskutil.size(), 5u);
  // The whole absolute path is one argument, so a name like -rf is never a separate option word;
  // diskutil gets no stdin.
  EXPECT_EQ(diskutil[1].args, (std::vector<std::string>{"info", "-plist", volume("-rf")}));
  EXPECT_FALSE(diskutil[1].stdinData.has_value());
}

TEST_F(RemovableVolumesTest, PlistBoolReadsOnlyExactTrueOrFalse) {
  struct Case {
    std::optional<std::string> output;  // nullopt: plutil fails
    PlistBool expected;
  };
  // Output is trimmed of whitespace, and only exact lowercase true or false is known; any other
  // text, or a failed run, gives known false and value false.
  const std::vector<Case> cases = {
      {"true\n", {true, true}},       {"false", {false, true}}, {" \ttrue\r\n", {true, true}},
      {"True", {false, false}},       {"1", {false, false}},    {"", {false, false}},
      {std::nullopt, {false, false}},
  };
  for (const Case& c : cases) {
    // A fresh runner for each case, so runs() holds only this case's single plutil call.
    RecordingRunner runner([&](const ProcessRequest&) -> Result<std::string> {
      if (!c.output) return fail("exit status 1");
      return *c.output;
    });
    PlistBool got = plistBoolValue("<plist/>", "Ejectable", toolsFor(runner, volumes_));
    EXPECT_EQ(got.value, c.expected.value) << c.output.value_or("(fails)");
    EXPECT_EQ(got.known, c.expected.known) << c.output.value_or("(fails)");
    ASSERT_EQ(runner.runs().size(), 1u);
    EXPECT_EQ(runner.runs()[0].request.path, kPlutil);
    EXPECT_EQ(runner.runs()[0].request.stdinData, "<plist/>");
  }
}

TEST_F(RemovableVolumesTest, FirstListableVolumeGrantsAndRepeatingChangesNothing) {
  mountFolder("Backup", kRemovable);
  // granted_before is null because SetUp cleared the observation, so nothing had been measured.
  json::Object first = request();
  json::Object expected = {{"grant", "removable_volumes"}, {"attempted", true},
                           {"granted_before", nullptr},    {"api_returned", true},
                           {"granted_after", true},        {"changed", true},
                           {"capability_now", true},       {"settings_pane_opened", true},
                           {"identity", agentIdentity()},  {"volume", volume("Backup")}};
  EXPECT_EQ(first, expected);

  // The second request measures again; granted_before now reflects the first result, and changed
  // is false because before and after agree.
  json::Object again = request();
  expected["granted_before"] = true;
  expected["changed"] = false;
  EXPECT_EQ(again, expected);

  // The request stores its measurement in the shared observation, which tccReport exposes.
  json::Object entry = tccReport()["capabilities"]["removable_volumes"];
  EXPECT_EQ(entry["measured"], true);
  EXPECT_EQ(entry["granted"], true);
  EXPECT_EQ(entry["volume"], volume("Backup"));
  EXPECT_FALSE(entry.contains("error"));
}

TEST_F(RemovableVolumesTest, RefusingVolumesAreSkippedUntilOneLists) {
  mountUnlistable("A-broken", kRemovable);
  mountFolder("B-good", kRemovable);
  mountFolder("C-unused", kRemovable);
  // A-broken fails to list and is skipped; B-good is the first that lists and becomes the reported
  // volume, with no error.
  json::Object result = request();
  EXPECT_EQ(result["volume"], volume("B-good"));
  EXPECT_EQ(result["capability_now"], true);
  EXPECT_FALSE(result.contains("error"));
  EXPECT_FALSE(result.contains("verdict"));
}

TEST_F(RemovableVolumesTest, EveryVolumeRefusingKeepsTheLastFailure) {
  mountUnlistable("A", kRemovable);
  // A dangling link appears in the listing, but opening it fails with no such file or directory.
  fs::create_symlink(root_ / "nowhere", fs::path(volumes_) / "B");  // dangling link
  tools_.plists["B"] = kRemovable;
  // An earlier observation marked as measured and granted, so granted_before reads true and the
  // failed attempt counts as a change.
  removableTCCObservation().store({true, true, "/Volumes/Old", ""});

  json::Object result = request();
  // B sorts after A and is tried last, so its open error is the one reported.
  std::string message = "open " + volume("B") + ": no such file or directory";
  EXPECT_EQ(result["attempted"], true);
  EXPECT_EQ(result["granted_before"], true);
  EXPECT_EQ(result["api_returned"], false);
  EXPECT_EQ(result["granted_after"], false);
  EXPECT_EQ(result["changed"], true);
  EXPECT_EQ(result["capability_now"], false);
  EXPECT_EQ(result["volume"], volume("B"));
  EXPECT_EQ(result["error"], message);
  EXPECT_EQ(result["verdict"], message);

  RemovableObservation seen = removableTCCObservation().read();
  EXPECT_TRUE(seen.measured);
  EXPECT_FALSE(seen.granted);
  EXPECT_EQ(seen.volume, volume("B"));
  EXPECT_EQ(seen.error, message);
}

TEST_F(RemovableVolumesTest, NothingToTryIsNotAnAttempt) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> error;
  };
  // Each case leaves no candidate: only internal keys, diskutil failing, the tools absent, or no
  // Volumes folder, where the folder's own open error is reported instead of the connect message.
  const std::vector<Case> cases = {
      {"only the startup volume", [&] { mountFolder("Macintosh HD", kInternal); },
       [] { return std::string(kConnectRemovableVolumeMessage); }},
      {"diskutil fails",
       [&] {
         mountFolder("USB", "");
         tools_.plists.erase("USB");
       },
       [] { return std::string(kConnectRemovableVolumeMessage); }},
      {"tools missing",
       [&] {
         mountFolder("USB", kRemovable);
         tools_.missing = true;
       },
       [] { return std::string(kConnectRemovableVolumeMessage); }},
      {"no volumes folder", [&] { fs::remove_all(volumes_); },
       [&] { return "open " + volumes_ + ": no such file or directory"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have removed the folder or set missing, so the folder, tools and
    // recordings are reset before arranging.
    fs::remove_all(volumes_);
    fs::create_directories(volumes_);
    tools_ = FakeTools{};
    runner_.clear();
    c.arrange();
    // An earlier request had measured a volume; this one replaces the observation.
    removableTCCObservation().store({true, true, "/Volumes/Old", ""});

    json::Object result = request();
    std::string error = c.error();
    EXPECT_EQ(result["attempted"], false);
    EXPECT_EQ(result["granted_before"], true);
    // Nothing was tried, so api_returned and granted_after are null, while granted_before still
    // comes from the stored observation.
    EXPECT_EQ(result["api_returned"], nullptr);
    EXPECT_EQ(result["granted_after"], nullptr);
    EXPECT_EQ(result["changed"], false);
    EXPECT_EQ(result["capability_now"], false);
    EXPECT_EQ(result["error"], error);
    EXPECT_EQ(result["verdict"], error);
    EXPECT_FALSE(result.contains("volume"));

    // The pane is opened even though nothing was tried (unless open itself is missing).
    std::vector<ProcessRequest> open = runner_.runsOf(kOpen);
    // RecordingRunner records a request before answering, so the open request is counted even when
    // the tools are missing and it fails.
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].args, std::vector<std::string>{"x-apple.systempreferences:"
                                                     "com.apple.preference.security?"
                                                     "Privacy_FilesAndFolders"});
    EXPECT_EQ(result["settings_pane_opened"], !tools_.missing);
    EXPECT_EQ(result.contains("settings_pane_error"), tools_.missing);

    json::Object entry = tccReport()["capabilities"]["removable_volumes"];
    // The stored measured observation is replaced: the entry is no longer measured, granted is
    // null and the error is set.
    EXPECT_EQ(entry["measured"], false);
    EXPECT_EQ(entry["granted"], nullptr);
    EXPECT_EQ(entry["error"], error);
    EXPECT_FALSE(entry.contains("volume"));
  }
}

}  // namespace
}  // namespace vorlane::desktop
