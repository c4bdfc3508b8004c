// Runs the benchmarks, then prints the time of each case `Name` over that of its partner
// `Name_floor`, which does only the primitive calls of the same work.
//
// Run with repetitions, and interleaved (`make bench` does), each ratio is that of the medians of
// the repetitions: a neighbour that slows the machine for a while then slows a case and its floor
// alike, and a single slow repetition does not move the figure.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed_ = true;
      } else if (run.run_type == Run::RT_Iteration) {
        seconds_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                       static_cast<double>(run.iterations));
      }
    }
  }

  void PrintRatios() const {
    std::printf("\n%-24s %-20s %s\n", "Benchmark", "Ratio to its floor", "Repetitions");
    for (const auto& [name, seconds] : seconds_) {
      if (const auto floor = seconds_.find(name + "_floor"); floor != seconds_.end()) {
        std::printf("%-24s %-20.2f %zu\n", name.c_str(), Median(seconds) / Median(floor->second),
                    std::min(seconds.size(), floor->second.size()));
      }
    }
  }

  bool failed() const { return failed_; }

 private:
  std::map<std::string, std::vector<double>> seconds_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintRatios();
  return reporter.failed() ? 1 : 0;
}
