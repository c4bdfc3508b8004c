// Runs the benchmarks, then prints the time of each case `Name` over that of its partner
// `Name_floor`, which does only the primitive calls of the same work. A case that runs at several
// sizes, `Name/size`, is paired with `Name_floor/size`, and for each pair of sizes the growth of
// case and floor per tenfold size is printed too: about 10 is linear, above it worse.
//
// Run with repetitions, and interleaved (`make bench` does), each ratio is that of the medians of
// the repetitions: a neighbour that slows the machine for a while then slows a case and its floor
// alike, and a single slow repetition does not move the figure.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// `Name` or `Name/size`, and the size, 0 for none.
struct CaseName {
  std::string base;
  long size = 0;

  std::string text() const { return size == 0 ? base : base + "/" + std::to_string(size); }
  auto operator<=>(const CaseName&) const = default;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed_ = true;
      } else if (run.run_type == Run::RT_Iteration) {
        const std::string& args = run.run_name.args;
        seconds_[{run.run_name.function_name, args.empty() ? 0 : std::atol(args.c_str())}]
            .push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
      }
    }
  }

  void PrintRatios() const {
    std::printf("\n%-34s %-20s %s\n", "Benchmark", "Ratio to its floor", "Repetitions");
    for (const auto& [name, seconds] : seconds_) {
      if (const auto* floor = floorOf(name)) {
        std::printf("%-34s %-20.2f %zu\n", name.text().c_str(), Median(seconds) / Median(*floor),
                    std::min(seconds.size(), floor->size()));
      }
    }

    std::printf("\n%-34s %-14s %s\n", "Growth per tenfold size", "case", "floor");
    const CaseName* previous = nullptr;
    for (const auto& [name, seconds] : seconds_) {
      const auto* floor = floorOf(name);
      if (!floor || name.size == 0) continue;
      if (previous && previous->base == name.base) {
        const double decades =
            std::log10(static_cast<double>(name.size) / static_cast<double>(previous->size));
        const auto growth = [&](const std::vector<double>& small, const std::vector<double>& big) {
          return std::pow(Median(big) / Median(small), 1 / decades);
        };
        const std::string span =
            name.base + " " + std::to_string(previous->size) + "-" + std::to_string(name.size);
        std::printf("%-34s %-14.2f %.2f\n", span.c_str(), growth(seconds_.at(*previous), seconds),
                    growth(*floorOf(*previous), *floor));
      }
      previous = &name;
    }
  }

  bool failed() const { return failed_; }

 private:
  const std::vector<double>* floorOf(const CaseName& name) const {
    const auto floor = seconds_.find({name.base + "_floor", name.size});
    return floor == seconds_.end() ? nullptr : &floor->second;
  }

  std::map<CaseName, std::vector<double>> seconds_;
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
