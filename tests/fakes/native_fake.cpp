#include "fakes/native_fake.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "native/native.h"

namespace vorlane::fake {
namespace {

std::mutex g_mu;
NativeState g_state;
std::vector<std::string> g_calls;
int g_liveListings = 0;

std::string fmt(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

template <class... Args>
std::string line(const char* name, Args... args) {
  std::ostringstream out;
  out << name;
  ((out << ' ' << args), ...);
  return out.str();
}

// Records the call and returns a copy of the state to answer from.
NativeState record(const std::string& call) {
  std::function<void(const std::string&)> hook;
  NativeState snapshot;
  {
    std::lock_guard lock(g_mu);
    g_calls.push_back(call);
    hook = g_state.onCall;
    snapshot = g_state;
  }
  if (hook) hook(call);
  return snapshot;
}

void writeMessage(char* buf, int len, const std::string& msg) {
  if (buf == nullptr || len <= 0) return;
  std::size_t n = std::min<std::size_t>(msg.size(), static_cast<std::size_t>(len - 1));
  std::memcpy(buf, msg.data(), n);
  buf[n] = '\0';
}

int capture(const std::string& call, const char* path, char* msgBuf, int msgBufLen) {
  NativeState s = record(call);
  if (s.captureCode < 0) {
    writeMessage(msgBuf, msgBufLen, s.captureMessage);
    return s.captureCode;
  }
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    writeMessage(msgBuf, msgBufLen, std::string("CGImageDestinationCreateWithURL failed for path ") + path);
    return -4;
  }
  std::fwrite(fakePng().data(), 1, fakePng().size(), f);
  std::fclose(f);
  return s.captureCode;
}

char* dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

void reset() {
  std::lock_guard lock(g_mu);
  g_state = NativeState{};
  g_calls.clear();
  g_liveListings = 0;
}

void configure(const std::function<void(NativeState&)>& change) {
  std::lock_guard lock(g_mu);
  change(g_state);
}

std::vector<std::string> calls() {
  std::lock_guard lock(g_mu);
  return g_calls;
}

int liveListings() {
  std::lock_guard lock(g_mu);
  return g_liveListings;
}

const std::vector<uint8_t>& fakePng() {
  // A 1x1 opaque black PNG.
  static const std::vector<uint8_t> png = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
      0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90,
      0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0x60,
      0x60, 0x60, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x27, 0x34, 0x27, 0x0a, 0x00, 0x00, 0x00,
      0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return png;
}

}  // namespace vorlane::fake

using vorlane::fake::fmt;
using vorlane::fake::line;
using vorlane::fake::record;

extern "C" {

int vorl_hid_start(void) {
  auto s = record("vorl_hid_start");
  if (s.hidStartResult == 1) {
    std::lock_guard lock(vorlane::fake::g_mu);
    vorlane::fake::g_state.hidActive = true;
  }
  return s.hidStartResult;
}

int vorl_hid_active(void) { return record("vorl_hid_active").hidActive ? 1 : 0; }

uint8_t ax_trusted_no_prompt(void) { return record("ax_trusted_no_prompt").axTrusted ? 1 : 0; }

uint8_t ax_trusted_with_prompt(void) {
  auto s = record("ax_trusted_with_prompt");
  if (!s.axTrusted && s.axPromptGrants) {
    std::lock_guard lock(vorlane::fake::g_mu);
    vorlane::fake::g_state.axTrusted = true;
  }
  return s.axTrusted ? 1 : 0;
}

uint8_t screen_capture_preflight(void) {
  return record("screen_capture_preflight").screenGranted ? 1 : 0;
}

uint8_t screen_capture_request(void) {
  auto s = record("screen_capture_request");
  if (!s.screenGranted && s.screenRequestGrants) {
    std::lock_guard lock(vorlane::fake::g_mu);
    vorlane::fake::g_state.screenGranted = true;
    return 1;
  }
  return s.screenGranted ? 1 : 0;
}

int32_t focused_application_pid(void) { return record("focused_application_pid").focusedPid; }

void get_cursor_pos(double* x, double* y) {
  auto s = record("get_cursor_pos");
  *x = s.cursorX;
  *y = s.cursorY;
}

void get_main_display_size(double* w, double* h) {
  auto s = record("get_main_display_size");
  *w = s.displayWidth;
  *h = s.displayHeight;
}

void post_key_event(uint16_t keycode, uint8_t keyDown) {
  record(line("post_key_event", keycode, int(keyDown != 0)));
}

void post_char_key_event(uint16_t keycode, uint8_t keyDown, uint8_t shift) {
  record(line("post_char_key_event", keycode, int(keyDown != 0), int(shift != 0)));
}

void post_unicode_char(uint16_t ch, uint8_t keyDown) {
  record(line("post_unicode_char", ch, int(keyDown != 0)));
}

void post_mouse_event(uint32_t type, uint32_t button, double x, double y) {
  auto s = record(line("post_mouse_event", type, button, fmt(x), fmt(y)));
  (void)s;
  std::lock_guard lock(vorlane::fake::g_mu);
  vorlane::fake::g_state.cursorX = x;
  vorlane::fake::g_state.cursorY = y;
}

void post_scroll_event(int32_t dy, int32_t dx) { record(line("post_scroll_event", dy, dx)); }

int capture_display_png(uint32_t displayIndex, const char* path, char* msgBuf, int msgBufLen) {
  return vorlane::fake::capture(line("capture_display_png", displayIndex, path), path, msgBuf,
                                msgBufLen);
}

int capture_rect_png(double x, double y, double width, double height, const char* path,
                     char* msgBuf, int msgBufLen) {
  return vorlane::fake::capture(
      line("capture_rect_png", fmt(x), fmt(y), fmt(width), fmt(height), path), path, msgBuf,
      msgBufLen);
}

int capture_window_png(uint32_t windowID, const char* path, char* msgBuf, int msgBufLen) {
  return vorlane::fake::capture(line("capture_window_png", windowID, path), path, msgBuf,
                                msgBufLen);
}

int copy_window_info(vorl_window_info** out, char* msgBuf, int msgBufLen) {
  *out = nullptr;
  auto s = record("copy_window_info");
  if (s.windowListCode < 0) {
    vorlane::fake::writeMessage(msgBuf, msgBufLen, s.windowListMessage);
    return s.windowListCode;
  }
  std::size_t n = s.windows.size();
  auto* items = static_cast<vorl_window_info*>(std::calloc(n == 0 ? 1 : n, sizeof(vorl_window_info)));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& w = s.windows[i];
    items[i] = vorl_window_info{w.windowId, w.pid, w.x, w.y, w.width, w.height,
                                vorlane::fake::dup(w.owner), vorlane::fake::dup(w.name)};
  }
  {
    std::lock_guard lock(vorlane::fake::g_mu);
    ++vorlane::fake::g_liveListings;
  }
  *out = items;
  return static_cast<int>(n);
}

void free_window_info(vorl_window_info* items, int count) {
  record(line("free_window_info", count));
  if (items == nullptr) return;
  for (int i = 0; i < count; ++i) {
    std::free(items[i].owner);
    std::free(items[i].name);
  }
  std::free(items);
  std::lock_guard lock(vorlane::fake::g_mu);
  --vorlane::fake::g_liveListings;
}

}  // extern "C"
