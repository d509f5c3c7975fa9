// A display capture to PNG (5120x2880 pixels: a 5K display at scale 2) against writing
// the same pixels with libpng directly, in the same run. The capture pays for the
// window-server image, the destination and its PNG encoding; the goal is a ratio within
// 1.10 of the direct write, printed at the end.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "native/macsim/sim_control.h"
#include "native/native.h"

namespace {

// The pixel size of the captured image, twice the 2560x1440 logical bounds of the display below in
// each direction.
constexpr uint32_t kWidth = 5120;
constexpr uint32_t kHeight = 2880;

vorlane::sim::Display fiveK() {
  return vorlane::sim::Display{1, vorlane::sim::Rect{0, 0, 2560, 1440}, kWidth, kHeight, 1};
}

// The process id keeps concurrent runs apart and the name keeps the two benchmarks apart; for
// example pid 4242 and "direct" give /tmp/vorlane-bench-capture-4242-direct.png.
std::string outputPath(const char* name) {
  return "/tmp/vorlane-bench-capture-" + std::to_string(::getpid()) + "-" + name + ".png";
}

bool writeDirect(const std::string& path, const std::vector<uint8_t>& rgba) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by jumping back to this setjmp, including from the later row writes, so
  // every failure ends here with the structs destroyed, the file closed and false returned.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  // Eight bits per channel with alpha and no interlacing, matching the four bytes per pixel of the
  // buffer.
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < kHeight; ++y) {
    // Row y starts y * 5120 * 4 bytes in, so row 1 starts at byte 20480.
    png_write_row(png, &rgba[size_t(y) * kWidth * 4]);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Success rests on fclose, so a failed flush of the last buffered bytes counts as a failed
  // write.
  return std::fclose(file) == 0;
}

void BM_CaptureDisplayPng(benchmark::State& state) {
  vorlane::sim::Desktop desktop = vorlane::sim::defaultDesktop();
  // Replacing the default displays with the single 5K one makes display 0, captured below, that
  // display.
  desktop.displays = {fiveK()};
  vorlane::sim::reset(desktop);
  const std::string path = outputPath("capture");
  for (auto _ : state) {
    char msg[512] = {};
    // Every iteration writes the same path; on failure msg carries the capture's error, which
    // becomes the skip reason and ends the loop.
    if (capture_display_png(0, path.c_str(), msg, 512) != 0) {
      state.SkipWithError(msg);
      break;
    }
  }
  std::remove(path.c_str());
}

void BM_LibpngDirect(benchmark::State& state) {
  const vorlane::sim::Display display = fiveK();
  // The pixels are built once, outside the timed loop, so only encoding and writing are measured.
  std::vector<uint8_t> rgba(size_t(kWidth) * kHeight * 4);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint32_t p = vorlane::sim::displayPixel(display, x, y);
      uint8_t* out = &rgba[(size_t(y) * kWidth + x) * 4];
      // Each 32-bit pixel is split high byte first into the four buffer bytes, so 0x11223344
      // becomes 11, 22, 33, 44.
      out[0] = uint8_t(p >> 24);
      out[1] = uint8_t(p >> 16);
      out[2] = uint8_t(p >> 8);
      out[3] = uint8_t(p);
    }
  }
  const std::string path = outputPath("direct");
  for (auto _ : state) {
    if (!writeDirect(path, rgba)) {
      state.SkipWithError("libpng write failed");
      break;
    }
  }
  std::remove(path.c_str());
}

BENCHMARK(BM_LibpngDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CaptureDisplayPng)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each benchmark's time per iteration so main can print the ratio.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      // With repetitions the mean stands for the benchmark; without, its one run.
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      const std::string& name = run.run_name.function_name;
      // Once a name has a mean, later single runs no longer overwrite its time, so the printed
      // ratio uses the mean.
      if (mean || (run.run_type == Run::RT_Iteration && !means_.contains(name))) {
        times_[name] = run.GetAdjustedRealTime();
      }
      if (mean) {
        means_.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
  std::set<std::string> means_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto capture = reporter.times_.find("BM_CaptureDisplayPng");
  auto direct = reporter.times_.find("BM_LibpngDirect");
  // The ratio is printed only when both benchmarks reported a time and the direct time is
  // positive, so there is never a division by zero.
  if (capture != reporter.times_.end() && direct != reporter.times_.end() && direct->second > 0) {
    const double ratio = capture->second / direct->second;
    std::printf("capture / direct libpng: %.3f (goal: at most 1.10) %s\n", ratio,
                ratio <= 1.10 ? "OK" : "ABOVE GOAL");
  }
  benchmark::Shutdown();
  return 0;
}
