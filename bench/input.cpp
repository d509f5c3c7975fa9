// Input engine costs:
//  - decoding and validating the largest body the HTTP endpoint takes (1 MiB, 256
//    actions), reported as bytes per second;
//  - the engine's own cost per action with the pauses removed, against the same native
//    operations called directly in the same run: the gap between the two is what the
//    engine adds (result objects, key-table lookups, the cursor reads it must do anyway
//    are in both).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/input_action.h"
#include "desktop/input_engine.h"
#include "desktop/input_validation.h"
#include "desktop/key_tables.h"
#include "desktop/sleeper.h"
#include "native/macsim/sim_control.h"
#include "native/native.h"

namespace {

using vorlane::desktop::inputAction;

constexpr std::size_t kMaxBody = 1 << 20;
constexpr int kActions = 256;

class NoPause final : public vorlane::desktop::Sleeper {
 public:
  void sleepMs(int64_t) override {}
};

// 256 actions of every kind, within every limit, with the text of a few "type" actions
// mixing ASCII, accents and characters outside the basic plane; the rest carry a key the
// engine ignores, sized so that the body fills the endpoint's 1 MiB.
std::string largeBody() {
  auto build = [](std::size_t pad) {
    const std::string padding(pad, 'p');
    std::string text;
    while (text.size() < 3000) text += "Hello, w\u00f6rld \U0001F600 ";
    std::string body = "[";
    for (int i = 0; i < kActions; ++i) {
      if (i > 0) body += ',';
      switch (i % 32) {
        case 0:
          body += R"({"action":"type","interval_ms":1,"text":")" + text + "\"}";
          continue;
        case 1:
          body += R"({"action":"click","x":100.5,"y":200,"button":"right")";
          break;
        case 2:
          body += R"({"action":"hotkey","keys":["cmd","shift","4"],"interval_ms":1)";
          break;
        case 3:
          body += R"({"action":"key_down","keycode":56)";
          break;
        case 4:
          body += R"({"action":"key_up","keycode":56)";
          break;
        case 5:
          body += R"({"action":"scroll","dy":-3,"dx":1)";
          break;
        case 6:
          body += R"({"action":"wait","ms":1)";
          break;
        default:
          body += R"({"Action":"move","X":-1200.25,"Y":800)";
          break;
      }
      body += R"(,"note":")" + padding + "\"}";
    }
    return body + "]";
  };
  const std::size_t unpadded = build(0).size();
  const std::size_t padded = kActions - kActions / 32;
  return build((kMaxBody - unpadded) / padded);
}

void BM_DecodeAndValidate1MiB(benchmark::State& state) {
  const std::string body = largeBody();
  for (auto _ : state) {
    auto list = vorlane::desktop::decodeInputActions(body, kActions);
    if (!list || list->count != kActions) {
      state.SkipWithError("the body does not decode");
      return;
    }
    if (auto valid = vorlane::desktop::validateInputActions(list->actions); !valid) {
      state.SkipWithError(valid.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeAndValidate1MiB)->Unit(benchmark::kMillisecond);

// A unit of eight actions repeated to 256.
std::vector<inputAction> engineList() {
  std::vector<inputAction> unit(8);
  unit[0].Action = "move";
  unit[0].X = 10;
  unit[0].Y = 20;
  unit[1].Action = "click";
  unit[1].X = 10;
  unit[1].Y = 20;
  unit[2].Action = "scroll";
  unit[2].DY = -2;
  unit[3].Action = "key_down";
  unit[3].Keycode = 0;
  unit[4].Action = "key_up";
  unit[4].Keycode = 0;
  unit[5].Action = "type";
  unit[5].Text = "aB";
  unit[6].Action = "hotkey";
  unit[6].Keys = {"cmd", "a"};
  unit[7].Action = "wait";
  std::vector<inputAction> list;
  for (int i = 0; i < kActions / 8; ++i) list.insert(list.end(), unit.begin(), unit.end());
  return list;
}

// The native calls the engine makes for engineList(), made directly.
void directUnit() {
  double x = 0;
  double y = 0;
  post_mouse_event(VORL_EVENT_MOUSE_MOVED, 0, 10, 20);
  get_cursor_pos(&x, &y);
  post_mouse_event(VORL_EVENT_LEFT_MOUSE_DOWN, 0, 10, 20);
  post_mouse_event(VORL_EVENT_LEFT_MOUSE_UP, 0, 10, 20);
  get_cursor_pos(&x, &y);
  post_scroll_event(-2, 0);
  get_cursor_pos(&x, &y);
  post_key_event(0, 1);
  get_cursor_pos(&x, &y);
  post_key_event(0, 0);
  get_cursor_pos(&x, &y);
  post_char_key_event(0, 1, 0);  // a
  post_char_key_event(0, 0, 0);
  post_key_event(56, 1);  // B
  post_char_key_event(11, 1, 1);
  post_char_key_event(11, 0, 1);
  post_key_event(56, 0);
  for (uint16_t code : {55, 59, 58, 56}) post_key_event(code, 0);
  get_cursor_pos(&x, &y);
  post_key_event(55, 1);  // cmd+a
  post_key_event(0, 1);
  post_key_event(0, 0);
  post_key_event(55, 0);
  for (uint16_t code : {55, 59, 58, 56}) post_key_event(code, 0);
  get_cursor_pos(&x, &y);
  get_cursor_pos(&x, &y);  // wait
  benchmark::DoNotOptimize(x + y);
}

void prepareDesktop() {
  vorlane::desktop::initKeyTables();
  vorlane::sim::reset();
  (void)vorl_hid_start();
}

void BM_EngineRunInput(benchmark::State& state) {
  prepareDesktop();
  const std::vector<inputAction> list = engineList();
  NoPause noPause;
  for (auto _ : state) {
    auto result = vorlane::desktop::runInput(list, noPause);
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    vorlane::sim::reset(vorlane::sim::desktop());  // keeps the simulation's logs small
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kActions);
}
BENCHMARK(BM_EngineRunInput)->Unit(benchmark::kMicrosecond);

void BM_DirectNativeCalls(benchmark::State& state) {
  prepareDesktop();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ax_trusted_no_prompt());
    for (int i = 0; i < kActions / 8; ++i) directUnit();
    (void)vorl_hid_start();
    benchmark::DoNotOptimize(vorl_hid_active());
    double x = 0;
    double y = 0;
    get_cursor_pos(&x, &y);
    state.PauseTiming();
    vorlane::sim::reset(vorlane::sim::desktop());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kActions);
}
BENCHMARK(BM_DirectNativeCalls)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
