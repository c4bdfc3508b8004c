// Runs the benchmarks, then prints the time of each case `Name` over that of its partner
// `Name_floor`, which does only the primitive calls of the same work.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed_ = true;
      } else if (run.run_type == Run::RT_Iteration) {
        seconds_[run.run_name.function_name] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
  }

  void PrintRatios() const {
    std::printf("\n%-24s %s\n", "Benchmark", "Ratio to its floor");
    for (const auto& [name, seconds] : seconds_) {
      if (const auto floor = seconds_.find(name + "_floor"); floor != seconds_.end()) {
        std::printf("%-24s %.2f\n", name.c_str(), seconds / floor->second);
      }
    }
  }

  bool failed() const { return failed_; }

 private:
  std::map<std::string, double> seconds_;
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
