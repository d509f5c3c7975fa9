#include "desktop/input_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/input_trace.h"
#include "desktop/key_tables.h"
#include "fakes/native_fake.h"

namespace vorlane::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::TraceSleeper;

const std::string kIdentity = R"({"bundle_id":"com.vorlane.desktop","display_name":"Vorlane"})";
const std::string kHidDevices = R"({"available":true,"path":"iokit","synthetic":false})";

std::string encoded(const json::Object& value) {
  Result<std::string> text = json::encode(value);
  return text ? *text : "encode failed: " + text.error().message;
}

inputAction act(std::string name) {
  inputAction a;
  a.Action = std::move(name);
  return a;
}
inputAction at(std::string name, double x, double y, std::string button = "") {
  inputAction a = act(std::move(name));
  a.X = x;
  a.Y = y;
  a.Button = std::move(button);
  return a;
}

class InputEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    initKeyTables();
    fake::reset();
  }
  TraceSleeper sleeper;
};

TEST_F(InputEngine, RunsEveryActionAndGoesOnAfterRefusals) {
  std::vector<inputAction> actions;
  actions.push_back(at("move", 10, 20.5));
  actions.push_back(at("click", 1, 2, "side"));
  actions.push_back(at("click", 5, 6, "right"));
  actions.push_back(at("down", 7, 8));
  actions.push_back(at("up", 7, 8, "middle"));
  actions.push_back(act("key_down"));
  actions.back().Keycode = 65592;  // only the low 16 bits reach the key: 56
  actions.push_back(act("key_up"));
  actions.back().Keycode = 56;
  actions.push_back(act("scroll"));
  actions.back().DY = 4294967297;  // low 32 bits: 1
  actions.back().DX = 4294967295;  // low 32 bits as signed: -1
  actions.push_back(act("wait"));
  actions.back().Ms = -5;
  actions.push_back(act("wait"));
  actions.back().Ms = 7;
  actions.push_back(act("hotkey"));
  actions.push_back(act("hotkey"));
  actions.back().Keys = {"cmd", "plus"};
  actions.push_back(act("hotkey"));
  actions.back().Keys = {"ctrl"};
  actions.back().IntervalMs = 2;
  actions.push_back(act("type"));
  actions.back().Text = "a";
  actions.back().IntervalMs = 3;
  actions.push_back(act("Move"));

  json::Object result = runInput(actions, sleeper);

  EXPECT_THAT(sleeper.trace(), ElementsAreArray<std::string>({
                                   "ax_trusted_no_prompt",
                                   "post_mouse_event 5 0 10 20.5",
                                   "get_cursor_pos",
                                   // the click with an unknown button posts nothing
                                   "post_mouse_event 3 1 5 6",
                                   "sleep 30",
                                   "post_mouse_event 4 1 5 6",
                                   "get_cursor_pos",
                                   "post_mouse_event 1 0 7 8",
                                   "get_cursor_pos",
                                   "post_mouse_event 26 2 7 8",
                                   "get_cursor_pos",
                                   "post_key_event 56 1",
                                   "get_cursor_pos",
                                   "post_key_event 56 0",
                                   "get_cursor_pos",
                                   "post_scroll_event 1 -1",
                                   "get_cursor_pos",
                                   "sleep 100",
                                   "get_cursor_pos",
                                   "sleep 7",
                                   "get_cursor_pos",
                                   // both refused hotkeys post nothing
                                   "post_key_event 59 1",
                                   "sleep 2",
                                   "post_key_event 59 0",
                                   "sleep 2",
                                   "post_key_event 55 0",
                                   "post_key_event 59 0",
                                   "post_key_event 58 0",
                                   "post_key_event 56 0",
                                   "get_cursor_pos",
                                   "post_char_key_event 0 1 0",
                                   "post_char_key_event 0 0 0",
                                   "sleep 3",
                                   "post_key_event 55 0",
                                   "post_key_event 59 0",
                                   "post_key_event 58 0",
                                   "post_key_event 56 0",
                                   "get_cursor_pos",
                                   "vorl_hid_start",
                                   "vorl_hid_active",
                                   "get_cursor_pos",
                               }));

  EXPECT_EQ(
      encoded(result),
      R"({"cursor":[7,8],"hid":)" + kHidDevices + R"(,"hid_path":"iokit","identity":)" + kIdentity +
          R"(,"ok":false,"results":[)"
          R"({"action":"move","cursor":[10,20.5],"i":0,"ok":true},)"
          R"({"action":"click","error":"unknown button side","i":1,"ok":false},)"
          R"({"action":"click","cursor":[5,6],"i":2,"ok":true},)"
          R"({"action":"down","cursor":[7,8],"i":3,"ok":true},)"
          R"({"action":"up","cursor":[7,8],"i":4,"ok":true},)"
          R"({"action":"key_down","cursor":[7,8],"i":5,"ok":true},)"
          R"({"action":"key_up","cursor":[7,8],"i":6,"ok":true},)"
          R"({"action":"scroll","cursor":[7,8],"i":7,"ok":true},)"
          R"({"action":"wait","cursor":[7,8],"i":8,"ok":true},)"
          R"({"action":"wait","cursor":[7,8],"i":9,"ok":true},)"
          R"({"action":"hotkey","error":"hotkey requires a non-empty keys list","i":10,"ok":false},)"
          R"({"action":"hotkey","error":"unknown key name: \"plus\"","i":11,"ok":false},)"
          R"({"action":"hotkey","cursor":[7,8],"i":12,"ok":true},)"
          R"({"action":"type","cursor":[7,8],"i":13,"ok":true},)"
          R"({"action":"Move","error":"unknown action Move","i":14,"ok":false}],)"
          R"("synthetic":false})");
}

TEST_F(InputEngine, EmptyListReportsCursorDevicesAndIdentity) {
  fake::configure([](fake::NativeState& s) {
    s.cursorX = 12.25;
    s.cursorY = -3;
  });
  json::Object result = runInput({}, sleeper);
  EXPECT_EQ(encoded(result), R"({"cursor":[12.25,-3],"hid":)" + kHidDevices +
                                 R"(,"hid_path":"iokit","identity":)" + kIdentity +
                                 R"(,"ok":true,"results":[],"synthetic":false})");
}

TEST_F(InputEngine, WithoutDevicesReportsPostedEvents) {
  fake::configure([](fake::NativeState& s) { s.hidStartResult = 0; });
  json::Object result = runInput({}, sleeper);
  EXPECT_EQ(result["hid"], json::Object::parse(
                               R"({"available":true,"path":"cgevent-hidstate","synthetic":true})"));
  EXPECT_EQ(result["hid_path"], "cgevent-hidstate");
  EXPECT_EQ(result["synthetic"], true);
}

TEST_F(InputEngine, AccessibilityRefusedPostsNothingAndStartsNoDevice) {
  fake::configure([](fake::NativeState& s) { s.axTrusted = false; });
  std::vector<inputAction> actions = {at("click", 1, 1), act("type"), act("bogus")};
  json::Object result = runInput(actions, sleeper);
  EXPECT_EQ(encoded(result),
            R"({"error":"Accessibility is not granted to Vorlane -- injected events would have )"
            R"(no effect. Grant it first (tcc-request, then a human clicks the dialog).",)"
            R"("identity":)" +
                kIdentity + R"(,"ok":false})");
  EXPECT_THAT(sleeper.trace(), ElementsAre("ax_trusted_no_prompt"));
}

TEST_F(InputEngine, ClickHoldsAndDefaultsToTheLeftButton) {
  std::vector<inputAction> actions = {at("click", 3, 4), at("click", 3, 4, "middle")};
  json::Object result = runInput(actions, sleeper);
  EXPECT_EQ(result["ok"], true);
  std::vector<std::string> trace = sleeper.trace();
  EXPECT_THAT(std::vector<std::string>(trace.begin() + 1, trace.begin() + 9),
              ElementsAre("post_mouse_event 1 0 3 4", "sleep 30", "post_mouse_event 2 0 3 4",
                          "get_cursor_pos", "post_mouse_event 25 2 3 4", "sleep 30",
                          "post_mouse_event 26 2 3 4", "get_cursor_pos"));
}

TEST_F(InputEngine, UncheckedWaitsAreCappedAtTheLongestPause) {
  inputAction huge = act("wait");
  huge.Ms = INT64_MAX;
  std::vector<inputAction> actions = {huge};
  json::Object result = runInput(actions, sleeper);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(sleeper.totalMs(), kMaxPauseMs);
}

// Nothing in the engine is shared between calls: two lists at once only interleave.
TEST(ConcurrentInputEngine, TwoListsAtOnce) {
  initKeyTables();
  fake::reset();
  std::vector<inputAction> actions = {at("move", 1, 2), act("type"), act("hotkey")};
  actions[1].Text = "Hi";
  actions[2].Keys = {"cmd", "v"};
  json::Object results[2];
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&r, &actions] {
      TraceSleeper sleeper;
      r = runInput(actions, sleeper);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["results"].size(), 3u);
  }
  // Per list: the check, 3 actions (1 + 10 + 8 events) each with a cursor read, and the
  // device status with the final cursor read.
  EXPECT_EQ(fake::calls().size(), 2u * (1 + 19 + 3 + 3));
}

TEST(InputEngineMouseTypes, ButtonTable) {
  struct Case {
    const char* button;
    bool down;
    uint32_t type, mouse;
    bool ok;
  };
  const Case cases[] = {
      {"", true, 1, 0, true},       {"left", false, 2, 0, true},   {"right", true, 3, 1, true},
      {"right", false, 4, 1, true}, {"middle", true, 25, 2, true}, {"middle", false, 26, 2, true},
      {"Left", true, 0, 0, false},  {"side", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    MouseType m = cgMouseType(c.button, c.down);
    EXPECT_EQ(m.ok, c.ok) << c.button;
    if (c.ok) {
      EXPECT_EQ(m.type, c.type) << c.button << c.down;
      EXPECT_EQ(m.button, c.mouse) << c.button << c.down;
    }
  }
}

}  // namespace
}  // namespace vorlane::desktop
