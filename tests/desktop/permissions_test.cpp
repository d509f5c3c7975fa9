#include "desktop/permissions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/identity.h"
#include "desktop/removable_volumes.h"
#include "fakes/native_fake.h"
#include "recording_runner.h"

namespace vorlane::desktop {
namespace {

using testing::kOpen;
using testing::RecordingRunner;
using testing::toolsFor;

std::vector<std::string> keysOf(const json::Object& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::string paneURL(const std::string& anchor) {
  return "x-apple.systempreferences:com.apple.preference.security?" + anchor;
}

json::Object coreEntry(bool granted) {
  return {{"ok", granted},
          {"granted", granted},
          {"measured", true},
          {"identity", "Vorlane"},
          {"bundle_id", "com.vorlane.desktop"}};
}

class PermissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    removableTCCObservation().store({});
  }
  void TearDown() override {
    fake::reset();
    removableTCCObservation().store({});
  }
  static void grants(bool screen, bool ax) {
    fake::configure([&](fake::NativeState& s) {
      s.screenGranted = screen;
      s.axTrusted = ax;
    });
  }
  // The panes opened so far, by their links.
  std::vector<std::string> panesOpened() const {
    std::vector<std::string> urls;
    for (const ProcessRequest& r : runner_.runsOf(kOpen)) {
      EXPECT_EQ(r.args.size(), 1u);
      EXPECT_FALSE(r.stdinData.has_value());
      EXPECT_TRUE(r.discardStderr);
      EXPECT_TRUE(r.discardStdout);
      if (!r.args.empty()) urls.push_back(r.args[0]);
    }
    return urls;
  }

  RecordingRunner runner_;
  // An empty volumes folder that does not exist: the removable request finds nothing.
  PlatformTools tools_ = toolsFor(runner_, "/nonexistent-vorlane-volumes");
};

TEST_F(PermissionTest, ReportMeasuresBothCorePermissionsWithoutPrompting) {
  struct Case {
    bool screen, ax, ready;
  };
  for (const Case& c : std::vector<Case>{
           {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}}) {
    SCOPED_TRACE(std::to_string(c.screen) + std::to_string(c.ax));
    fake::reset();
    grants(c.screen, c.ax);
    json::Object report = tccReport();
    EXPECT_EQ(keysOf(report),
              (std::vector<std::string>{"capabilities", "identity", "os", "ready"}));
    EXPECT_EQ(report["os"], "Darwin");
    EXPECT_EQ(report["ready"], c.ready);
    EXPECT_EQ(report["identity"], agentIdentity());
    EXPECT_EQ(report["capabilities"]["screen_recording"], coreEntry(c.screen));
    EXPECT_EQ(report["capabilities"]["accessibility"], coreEntry(c.ax));
    EXPECT_EQ(fake::calls(),
              (std::vector<std::string>{"screen_capture_preflight", "ax_trusted_no_prompt"}));
  }
}

TEST_F(PermissionTest, RemovableEntryShowsTheLastObservation) {
  const json::Object fresh = {{"ok", false},
                              {"granted", nullptr},
                              {"measured", false},
                              {"required_for_ready", false},
                              {"request_requires_mounted_volume", true},
                              {"identity", "Vorlane"},
                              {"bundle_id", "com.vorlane.desktop"}};
  struct Case {
    const char* name;
    RemovableObservation seen;
    json::Object changes;
  };
  const std::vector<Case> cases = {
      {"fresh", {}, json::Object::object()},
      {"no volume",
       {false, false, "", "Connect a removable volume"},
       {{"error", "Connect a removable volume"}}},
      {"listed",
       {true, true, "/Volumes/USB", ""},
       {{"ok", true}, {"granted", true}, {"measured", true}, {"volume", "/Volumes/USB"}}},
      {"refused",
       {true, false, "/Volumes/B", "open /Volumes/B: operation not permitted"},
       {{"granted", false},
        {"measured", true},
        {"volume", "/Volumes/B"},
        {"error", "open /Volumes/B: operation not permitted"}}},
  };
  grants(true, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removableTCCObservation().store(c.seen);
    json::Object expected = fresh;
    expected.update(c.changes);
    json::Object report = tccReport();
    EXPECT_EQ(report["capabilities"]["removable_volumes"], expected);
    // Removable volumes never decide readiness.
    EXPECT_EQ(report["ready"], true);
  }
}

TEST_F(PermissionTest, RequestOfACorePermission) {
  struct Case {
    const char* name;
    std::string which;
    bool granted, promptGrants;
    bool before, api, after;
    const char* anchor;
    const char* systemCall;
  };
  const std::vector<Case> cases = {
      {"already granted", "accessibility", true, false, true, true, true, "Privacy_Accessibility",
       "ax_trusted_with_prompt"},
      {"denied, user away", "screen_recording", false, false, false, false, false,
       "Privacy_ScreenCapture", "screen_capture_request"},
      {"denied, prompt grants", "screen_recording", false, true, false, true, true,
       "Privacy_ScreenCapture", "screen_capture_request"},
      {"ax denied", "accessibility", false, false, false, false, false, "Privacy_Accessibility",
       "ax_trusted_with_prompt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    RecordingRunner runner;
    PlatformTools tools = toolsFor(runner, "/nonexistent");
    fake::configure([&](fake::NativeState& s) {
      s.screenGranted = s.axTrusted = c.granted;
      s.screenRequestGrants = s.axPromptGrants = c.promptGrants;
    });
    json::Object result = requestTCCGrant(c.which, tools);
    json::Object expected = {{"grant", c.which},           {"attempted", true},
                             {"granted_before", c.before}, {"api_returned", c.api},
                             {"granted_after", c.after},   {"changed", c.before != c.after},
                             {"capability_now", c.after},  {"settings_pane_opened", true},
                             {"identity", agentIdentity()}};
    EXPECT_EQ(result, expected);
    // Before, system request, pane, after: in this order.
    std::vector<std::string> measure = {"screen_capture_preflight", "ax_trusted_no_prompt"};
    std::vector<std::string> expectedCalls = measure;
    expectedCalls.push_back(c.systemCall);
    expectedCalls.insert(expectedCalls.end(), measure.begin(), measure.end());
    EXPECT_EQ(fake::calls(), expectedCalls);
    ASSERT_EQ(runner.runs().size(), 1u);
    EXPECT_EQ(runner.runs()[0].nativeCallsBefore, 3u);
    EXPECT_EQ(runner.runs()[0].request.path, kOpen);
    EXPECT_EQ(runner.runs()[0].request.args, std::vector<std::string>{paneURL(c.anchor)});
    EXPECT_TRUE(runner.runs()[0].request.discardStderr);
    EXPECT_TRUE(runner.runs()[0].request.discardStdout);
  }
}

TEST_F(PermissionTest, PaneThatCannotBeOpenedIsReportedNotFailed) {
  RecordingRunner failing(
      [](const ProcessRequest&) -> Result<std::string> { return fail("exit status 1"); });
  json::Object result = requestTCCGrant("accessibility", toolsFor(failing, "/nonexistent"));
  EXPECT_EQ(result["settings_pane_opened"], false);
  EXPECT_EQ(result["settings_pane_error"], "exit status 1");
  EXPECT_EQ(result["attempted"], true);
  EXPECT_EQ(result["capability_now"], true);
  EXPECT_FALSE(result.contains("error"));
}

TEST_F(PermissionTest, UnknownNamesRunNothing) {
  for (std::string name : {"camera", "Accessibility", "", "accessibility "}) {
    SCOPED_TRACE(name);
    fake::reset();
    json::Object result = requestTCCGrant(name, tools_);
    json::Object expected = {
        {"grant", name}, {"attempted", false}, {"error", "unknown permission"}};
    EXPECT_EQ(result, expected);
    EXPECT_EQ(fake::calls(),
              (std::vector<std::string>{"screen_capture_preflight", "ax_trusted_no_prompt"}));
  }
  EXPECT_TRUE(runner_.runs().empty());
  EXPECT_EQ(openTCCPane("camera", tools_).error, "unknown permission");
  EXPECT_FALSE(openTCCPane("camera", tools_).opened);
  EXPECT_TRUE(runner_.runs().empty());
}

TEST_F(PermissionTest, RequestWithoutNamesAsksForAllThreeInOrder) {
  json::Object report = tccRequest({}, tools_);
  EXPECT_EQ(panesOpened(), (std::vector<std::string>{paneURL("Privacy_ScreenCapture"),
                                                     paneURL("Privacy_Accessibility"),
                                                     paneURL("Privacy_FilesAndFolders")}));
  EXPECT_EQ(keysOf(report["request"]),
            (std::vector<std::string>{"accessibility", "removable_volumes", "screen_recording"}));
  EXPECT_EQ(report["request"]["removable_volumes"]["grant"], "removable_volumes");
  EXPECT_FALSE(report.contains("ok"));
  EXPECT_EQ(keysOf(report),
            (std::vector<std::string>{"capabilities", "identity", "os", "ready", "request"}));
}

TEST_F(PermissionTest, RequestReportsUnknownAndRepeatedNames) {
  json::Object report = tccRequest({"accessibility", "camera", "accessibility"}, tools_);
  EXPECT_EQ(panesOpened(), (std::vector<std::string>{paneURL("Privacy_Accessibility"),
                                                     paneURL("Privacy_Accessibility")}));
  EXPECT_EQ(keysOf(report["request"]), (std::vector<std::string>{"accessibility", "camera"}));
  json::Object unknown = {
      {"attempted", false}, {"error", "unknown permission"}, {"grant", "camera"}};
  EXPECT_EQ(report["request"]["camera"], unknown);
  EXPECT_EQ(report["request"]["accessibility"]["attempted"], true);
}

TEST_F(PermissionTest, ReportAfterRequestsIsMeasuredAfterThem) {
  fake::configure([](fake::NativeState& s) {
    s.screenGranted = false;
    s.screenRequestGrants = true;
  });
  json::Object report = tccRequest({"screen_recording"}, tools_);
  EXPECT_EQ(report["ready"], true);
  EXPECT_EQ(report["capabilities"]["screen_recording"], coreEntry(true));
  EXPECT_EQ(report["request"]["screen_recording"]["changed"], true);
}

TEST(BoolStatus, ReadsOnlyBooleans) {
  json::Object status = {{"a", true}, {"b", false}, {"c", 1}, {"d", "true"}};
  EXPECT_TRUE(boolStatus(status, "a"));
  EXPECT_FALSE(boolStatus(status, "b"));
  EXPECT_FALSE(boolStatus(status, "c"));
  EXPECT_FALSE(boolStatus(status, "d"));
  EXPECT_FALSE(boolStatus(status, "missing"));
  EXPECT_FALSE(boolStatus(json::Object::array(), "a"));
}

// Reports read the four observation fields of one request, never a mix of two.
TEST(ConcurrentRemovableObservation, ReportsSeeWholeObservations) {
  fake::reset();
  removableTCCObservation().store({});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      std::string tag = std::to_string(i);
      if (i % 2 == 0) {
        removableTCCObservation().store({true, true, "/Volumes/" + tag, ""});
      } else {
        removableTCCObservation().store({true, false, "/Volumes/" + tag, "failed " + tag});
      }
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> mixedShared{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        json::Object entry = tccReport()["capabilities"]["removable_volumes"];
        if (!entry.contains("volume")) continue;
        std::string tag = entry["volume"].get<std::string>().substr(9);
        bool granted = entry["granted"] == true;
        bool even = std::stoi(tag) % 2 == 0;
        bool consistent =
            granted ? even && !entry.contains("error") : !even && entry["error"] == "failed " + tag;
        if (!consistent) mixedShared.fetch_add(1);
      }
    });
  }
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(mixedShared.load(), 0);
  removableTCCObservation().store({});
  fake::reset();
}

}  // namespace
}  // namespace vorlane::desktop

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;

// The system tools: real child processes, found under VORLANE_SIM_ROOT off the Mac.
class SystemToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    removableTCCObservation().store({});
    const char* old = std::getenv("VORLANE_SIM_ROOT");
    if (old != nullptr) saved_ = old;
    root_ = fs::temp_directory_path() / ("vorlane-simroot-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "usr/bin");
    fs::create_directories(root_ / "Volumes");
    ::setenv("VORLANE_SIM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("VORLANE_SIM_ROOT", saved_->c_str(), 1);
    } else {
      ::unsetenv("VORLANE_SIM_ROOT");
    }
    fs::remove_all(root_);
    removableTCCObservation().store({});
  }
  // A stand-in "/usr/bin/open" that records its arguments and exits with `status`.
  void installOpen(int status) {
    fs::path script = root_ / "usr/bin/open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '"
                          << (root_ / "open.log").string() << "'\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string openLog() const {
    std::ifstream in(root_ / "open.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  std::optional<std::string> saved_;
};

TEST_F(SystemToolsTest, OpensThePaneThroughTheRealRunner) {
  installOpen(0);
  json::Object report = tccRequest({"accessibility"});
  EXPECT_EQ(report["request"]["accessibility"]["settings_pane_opened"], true);
  EXPECT_EQ(openLog(),
            "x-apple.systempreferences:com.apple.preference.security?"
            "Privacy_Accessibility\n");

  // Without names all three panes open, in request order.
  fs::remove(root_ / "open.log");
  json::Object all = tccRequest({});
  EXPECT_EQ(openLog(),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture\n"
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility\n"
            "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders\n");
  for (std::string_view name : tccGrantNames) {
    EXPECT_EQ(all["request"][std::string(name)]["settings_pane_opened"], true) << name;
  }
}

TEST_F(SystemToolsTest, OpenFailingOrMissingIsReported) {
  installOpen(3);
  json::Object failed = tccRequest({"screen_recording"})["request"]["screen_recording"];
  EXPECT_EQ(failed["settings_pane_opened"], false);
  EXPECT_EQ(failed["settings_pane_error"], "exit status 3");

  fs::remove(root_ / "usr/bin/open");
  json::Object missing = tccRequest({"removable_volumes"})["request"]["removable_volumes"];
  EXPECT_EQ(missing["settings_pane_opened"], false);
  EXPECT_NE(missing["settings_pane_error"].get<std::string>().find("no such file or directory"),
            std::string::npos);
  EXPECT_EQ(missing["error"], std::string(kConnectRemovableVolumeMessage));
}

// Stand-in diskutil and plutil scripts over a volumes tree, through the real runner.
// diskutil records its arguments and answers "Key=value" lines per volume; plutil
// checks its fixed arguments and prints the value of the requested key read from its
// standard input.
TEST_F(SystemToolsTest, ProbesVolumesWithStandInTools) {
  installOpen(0);
  fs::create_directories(root_ / "usr/sbin");
  const fs::path diskutilLog = root_ / "diskutil.log";
  fs::path diskutil = root_ / "usr/sbin/diskutil";
  std::ofstream(diskutil) << "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '"
                          << diskutilLog.string()
                          << "'\n"
                             "echo >> '"
                          << diskutilLog.string()
                          << "'\n"
                             "case \"$3\" in\n"
                             "  */-rf|*/'USB Disk') printf "
                             "'RemovableMedia=true\\nEjectable=true\\nInternal=false\\n' ;;\n"
                             "  */'Macintosh HD') printf "
                             "'RemovableMedia=false\\nEjectable=false\\nInternal=true\\n' ;;\n"
                             "  */Card) printf 'Internal=false\\n' ;;\n"
                             "  *) exit 1 ;;\n"
                             "esac\n";
  fs::permissions(diskutil, fs::perms::owner_all);
  fs::path plutil = root_ / "usr/bin/plutil";
  std::ofstream(plutil) << "#!/bin/sh\n"
                           "[ \"$1|$3|$4|$5|$6|$#\" = '-extract|raw|-o|-|-|6' ] || exit 2\n"
                           "v=$(grep \"^$2=\" | cut -d= -f2-)\n"
                           "[ -n \"$v\" ] || exit 1\n"
                           "printf '%s\\n' \"$v\"\n";
  fs::permissions(plutil, fs::perms::owner_all);

  // "-rf" is removable but a plain file, so its listing fails; "Card" counts by its
  // Internal key alone; "Other" makes diskutil fail.
  const fs::path volumes = root_ / "Volumes";
  std::ofstream(volumes / "-rf") << "x";
  for (const char* dir : {"USB Disk", "Macintosh HD", "Other", "Card"}) {
    fs::create_directories(volumes / dir);
  }
  std::ofstream(volumes / "USB Disk" / "file.txt") << "x";
  auto volume = [&](const char* name) { return (volumes / name).string(); };

  Result<std::vector<std::string>> paths = removableVolumePaths(systemPlatformTools());
  ASSERT_TRUE(paths.has_value()) << paths.error().message;
  EXPECT_EQ(*paths, (std::vector<std::string>{volume("-rf"), volume("Card"), volume("USB Disk")}));
  std::ifstream log(diskutilLog);
  std::string logged(std::istreambuf_iterator<char>(log), {});
  EXPECT_EQ(logged, "[info][-plist][" + volume("-rf") + "]\n[info][-plist][" + volume("Card") +
                        "]\n[info][-plist][" + volume("Macintosh HD") + "]\n[info][-plist][" +
                        volume("Other") + "]\n[info][-plist][" + volume("USB Disk") + "]\n");

  // "Card" is an empty folder: listing it succeeds, so "USB Disk" is never tried.
  json::Object result = tccRequest({"removable_volumes"})["request"]["removable_volumes"];
  EXPECT_EQ(result["attempted"], true);
  EXPECT_EQ(result["granted_after"], true);
  EXPECT_EQ(result["volume"], volume("Card"));
  EXPECT_FALSE(result.contains("error"));
  EXPECT_EQ(result["settings_pane_opened"], true);

  // Without plutil no key can be read, so nothing counts as removable.
  fs::remove(plutil);
  json::Object none = tccRequest({"removable_volumes"})["request"]["removable_volumes"];
  EXPECT_EQ(none["attempted"], false);
  EXPECT_EQ(none["error"], std::string(kConnectRemovableVolumeMessage));
  EXPECT_EQ(none["granted_before"], true);
}

}  // namespace
}  // namespace vorlane::desktop
