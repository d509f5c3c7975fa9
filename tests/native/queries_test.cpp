// Focused application, pointer, main display and the two permissions with and without
// their prompts.
#include <gtest/gtest.h>

#include <functional>

#include "native/macsim/sim_control.h"
#include "native/native.h"
#include "test_support.h"

namespace vorlane::native {
namespace {

class Queries : public testing::SimTest {
 protected:
  static void change(const std::function<void(sim::Desktop&)>& edit) {
    sim::Desktop d = sim::desktop();
    edit(d);
    sim::setDesktop(d);
  }
};

TEST_F(Queries, FocusedApplicationIsTheFocusedProcess) {
  EXPECT_EQ(focused_application_pid(), 501);
  change([](sim::Desktop& d) { d.focusedPid = 77; });
  EXPECT_EQ(focused_application_pid(), 77);
}

TEST_F(Queries, EveryFocusFailureAnswersZero) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
  };
  const Case cases[] = {
      {"not trusted", [] { change([](sim::Desktop& d) { d.accessibilityTrusted = false; }); }},
      {"nothing focused", [] { change([](sim::Desktop& d) { d.focusedPid.reset(); }); }},
      {"value is no element",
       [] { change([](sim::Desktop& d) { d.focusedValueIsElement = false; }); }},
      {"no system-wide element", [] { sim::failCall("AXUIElementCreateSystemWide"); }},
      {"attribute error", [] { sim::failCall("AXUIElementCopyAttributeValue"); }},
      {"no process id", [] { sim::failCall("AXUIElementGetPid"); }},
      {"out of memory", [] { sim::failAllocationAfter(0, -1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    c.setUp();
    EXPECT_EQ(focused_application_pid(), 0);
    EXPECT_EQ(sim::liveObjects(), live_);
  }
  sim::reset();
  EXPECT_TRUE(sim::prompts().empty());
}

// Untrusted, the query stops before the accessibility API: a fault planned for the first
// system-wide element is still waiting for the next, trusted, query.
TEST_F(Queries, UntrustedFocusQueryAsksNothing) {
  change([](sim::Desktop& d) { d.accessibilityTrusted = false; });
  sim::failCall("AXUIElementCreateSystemWide", 0, 1);
  EXPECT_EQ(focused_application_pid(), 0);
  change([](sim::Desktop& d) { d.accessibilityTrusted = true; });
  EXPECT_EQ(focused_application_pid(), 0);
  EXPECT_EQ(focused_application_pid(), 501);
}

TEST_F(Queries, CursorIsWhereTheWindowServerSaysOrTheOriginWhenItSaysNothing) {
  double x = -1, y = -1;
  get_cursor_pos(&x, &y);
  EXPECT_EQ(x, 1280);
  EXPECT_EQ(y, 800);
  change([](sim::Desktop& d) { d.cursor = {12.5, -40}; });
  get_cursor_pos(&x, &y);
  EXPECT_EQ(x, 12.5);
  EXPECT_EQ(y, -40);
  sim::failCall("CGEventCreate");
  get_cursor_pos(&x, &y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
}

TEST_F(Queries, MainDisplaySizeIsTheDisplayModeSize) {
  double w = 0, h = 0;
  get_main_display_size(&w, &h);
  EXPECT_EQ(w, 2560);
  EXPECT_EQ(h, 1600);
  change([](sim::Desktop& d) {
    d.displays = {sim::Display{5, {0, 0, 1440, 900}, 2880, 1800, 5},
                  sim::Display{6, {1440, 0, 800, 600}, 800, 600, 6}};
  });
  get_main_display_size(&w, &h);  // a scaled mode: its points, not the backing pixels
  EXPECT_EQ(w, 1440);
  EXPECT_EQ(h, 900);
  change([](sim::Desktop& d) { d.displays.clear(); });
  get_main_display_size(&w, &h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
}

TEST_F(Queries, ChecksWithoutPromptNeverPrompt) {
  EXPECT_EQ(ax_trusted_no_prompt(), 1);
  EXPECT_EQ(screen_capture_preflight(), 1);
  change([](sim::Desktop& d) {
    d.accessibilityTrusted = false;
    d.screenRecordingGranted = false;
    d.accessibilityPromptGrants = true;
    d.screenRecordingPromptGrants = true;
  });
  EXPECT_EQ(ax_trusted_no_prompt(), 0);
  EXPECT_EQ(screen_capture_preflight(), 0);
  EXPECT_TRUE(sim::prompts().empty());
}

TEST_F(Queries, RequestsPromptOnlyWhenNotGrantedAndAnswerTheOutcome) {
  EXPECT_EQ(ax_trusted_with_prompt(), 1);
  EXPECT_EQ(screen_capture_request(), 1);
  EXPECT_TRUE(sim::prompts().empty());

  change([](sim::Desktop& d) {
    d.accessibilityTrusted = false;
    d.screenRecordingGranted = false;
  });
  EXPECT_EQ(ax_trusted_with_prompt(), 0);
  EXPECT_EQ(screen_capture_request(), 0);
  auto prompts = sim::prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].permission, "accessibility");
  EXPECT_EQ(prompts[1].permission, "screen_recording");

  // The prompt does not hold the call: the answer is the system's when asked, and what the
  // user chooses shows only in later checks.
  change([](sim::Desktop& d) {
    d.accessibilityPromptGrants = true;
    d.screenRecordingPromptGrants = true;
  });
  EXPECT_EQ(ax_trusted_with_prompt(), 0);
  EXPECT_EQ(screen_capture_request(), 0);
  EXPECT_EQ(sim::prompts().size(), 4u);
  EXPECT_EQ(ax_trusted_no_prompt(), 1);
  EXPECT_EQ(screen_capture_preflight(), 1);
}

}  // namespace
}  // namespace vorlane::native
