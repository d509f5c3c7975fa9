// JSON reading and writing against nlohmann's own parser and dump() on the same data,
// so the figures to compare are the ratios within one run.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"

namespace {

using vorlane::json::Object;
using vorlane::json::Record;

// One input item after binding; fields stay at their defaults unless bind reads a value into them,
// and intervalMs is filled from the "interval_ms" key.
struct Action {
  std::string action;
  double x = 0, y = 0;
  std::string button;
  int64_t keycode = 0, dy = 0, dx = 0, ms = 0, intervalMs = 0;
  std::string text;
  std::vector<std::string> keys;
};

// About 1 MiB of input actions of every kind.
const std::string& actionsText() {
  // The static local is built once, on the first call, which comes before any timed loop.
  // Appending stops at the first item that takes the text past 1u << 20 = 1048576 bytes, so the
  // result ends slightly above 1 MiB.
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i > 0) out += ',';
      // i % 5 cycles through the five kinds, so each kind makes up about a fifth of the items; for
      // example, i = 7 gives a scroll item.
      switch (i % 5) {
        case 0:
          // For i = 2000, this writes "x":80.5 and "y":920.
          out += R"({"action":"move","x":)" + std::to_string(i % 1920) + R"(.5,"y":)" +
                 std::to_string(i % 1080) + "}";
          break;
        case 1:
          out += R"({"action":"click","x":10,"y":20,"button":"left"})";
          break;
        case 2:
          out += R"({"action":"scroll","dy":-3,"dx":0})";
          break;
        case 3:
          out +=
              R"({"action":"type","text":"h\u00e9llo w\u00f6rld \ud83d\ude00 <&>","interval_ms":12})";
          break;
        default:
          out += R"({"action":"hotkey","keys":["cmd","shift","4"],"keycode":21,"ms":50})";
      }
    }
    out += ']';
    return out;
  }();
  return text;
}

// The && chain stops at the first read that returns false, leaving every later field of a at its
// default.
bool bind(const Record& item, Action& a) {
  using namespace vorlane::json;
  return readString(find(item, "action"), "action", a.action) &&
         readDouble(find(item, "x"), "x", a.x) && readDouble(find(item, "y"), "y", a.y) &&
         readString(find(item, "button"), "button", a.button) &&
         readInt64(find(item, "keycode"), "keycode", a.keycode) &&
         readInt64(find(item, "dy"), "dy", a.dy) && readInt64(find(item, "dx"), "dx", a.dx) &&
         readInt64(find(item, "ms"), "ms", a.ms) &&
         readString(find(item, "text"), "text", a.text) &&
         readStringList(find(item, "keys"), "keys", a.keys) &&
         readInt64(find(item, "interval_ms"), "interval_ms", a.intervalMs);
}

void BM_ReadAndBindActions(benchmark::State& state) {
  const std::string& text = actionsText();
  for (auto _ : state) {
    // Parsing sits inside the timed loop, so each iteration parses and binds the whole text.
    auto doc = vorlane::json::parse(text);
    if (!doc) state.SkipWithError(doc.error().message.c_str());
    std::vector<Action> actions;
    // Reserving space up front keeps vector regrowth out of the time measured.
    actions.reserve(doc->size());
    for (const Record& item : *doc) {
      Action a;
      if (!bind(item, a)) state.SkipWithError("bind failed");
      actions.push_back(std::move(a));
    }
    benchmark::DoNotOptimize(actions.data());
  }
  // Bytes processed is iterations times input length. This is the same measure the reference uses,
  // so the two throughputs are directly comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadAndBindActions)->Unit(benchmark::kMillisecond);

void BM_ReadReferenceNlohmann(benchmark::State& state) {
  const std::string& text = actionsText();
  for (auto _ : state) {
    // This only parses, with no binding, so the ratio to BM_ReadAndBindActions also carries the
    // cost of binding.
    auto doc = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadReferenceNlohmann)->Unit(benchmark::kMillisecond);

// A window-list-like result: many entries of numbers and strings under sorted keys.
const Object& bigResult() {
  static const Object result = [] {
    Object windows = Object::array();
    for (int i = 0; i < 5000; ++i) {
      // Entry i has x = i * 1.25 and y = i * 0.5, so i = 4 gives 5 and 2. pid cycles through 400
      // to 449.
      windows.push_back({{"hwnd", 1000 + i},
                         {"pid", 400 + i % 50},
                         {"x", i * 1.25},
                         {"y", i * 0.5},
                         {"width", 800.0},
                         {"height", 600.5},
                         {"owner", "Finder"},
                         {"title", "Document " + std::to_string(i) + " \u2014 <draft> & notes"}});
    }
    return Object{
        {"ok", true},
        {"windows", windows},
        {"identity", {{"display_name", "Vorlane"}, {"bundle_id", "com.vorlane.desktop"}}}};
  }();
  return result;
}

void BM_WriteResult(benchmark::State& state) {
  const Object& value = bigResult();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = vorlane::json::encode(value);
    // Only the last iteration's length is kept. Because value never changes, that length stands
    // for every iteration.
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteResult)->Unit(benchmark::kMillisecond);

void BM_WriteReferenceNlohmann(benchmark::State& state) {
  const Object& value = bigResult();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // dump() with no arguments writes compact output and is timed on the same value as encode.
    std::string text = value.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteReferenceNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
