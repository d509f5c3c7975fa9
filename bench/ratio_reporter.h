// A console reporter that also keeps each benchmark's real time per iteration and its
// counters, keyed by "Function/args" (for example "EngineDownloadAndVerify/64" or
// "BM_Apply/large:1"), so a benchmark's main() can print ratios against the reference
// measured in the same run. With repetitions, the mean stands for the benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vorlane::bench {

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double realTime = 0;  // per iteration, in the benchmark's display unit
    std::map<std::string, double> counters;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      std::string key = run.run_name.function_name;
      if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
      if (mean || (run.run_type == Run::RT_Iteration && !means_.contains(key))) {
        Figures& f = figures[key];
        f.realTime = run.GetAdjustedRealTime();
        for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
      }
      if (mean) means_.insert(key);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The ratio of two benchmarks' times, or 0 when either is missing.
  double ratio(const std::string& measured, const std::string& reference) const {
    auto a = figures.find(measured);
    auto b = figures.find(reference);
    if (a == figures.end() || b == figures.end() || b->second.realTime <= 0) return 0;
    return a->second.realTime / b->second.realTime;
  }

  std::map<std::string, Figures> figures;

 private:
  std::set<std::string> means_;
};

}  // namespace vorlane::bench
