// Cost of building the write URL for a typical address, next to copying the same URL text.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "write/write.h"

namespace {

double g_write_path_ns = 0;
double g_copy_ns = 0;

void BM_GetWritePath(benchmark::State& state) {
  for (auto _ : state) {
    auto r = kdb::write::get_write_path("http://localhost:8181", "db1", std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
}

void BM_CopyUrlText(benchmark::State& state) {
  const std::string text = "http://localhost:8181/api/v3/write_lp?db=db1&precision=nanosecond";
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(BM_GetWritePath);
BENCHMARK(BM_CopyUrlText);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const double ns = run.GetAdjustedRealTime();
      if (run.benchmark_name() == "BM_GetWritePath") g_write_path_ns = ns;
      if (run.benchmark_name() == "BM_CopyUrlText") g_copy_ns = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_copy_ns > 0) {
    std::printf("get_write_path: %.1f ns, copy: %.1f ns\n", g_write_path_ns, g_copy_ns);
    std::printf("get_write_path/copy ratio: %.1f\n", g_write_path_ns / g_copy_ns);
  }
  return 0;
}
