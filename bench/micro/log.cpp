// Cost of one log call: with a subscriber being read, with a stalled subscriber (drop path),
// printed to a discarded output, and a debug line that nobody wants.

#include "log/log.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/observable/observable.h"

namespace {

using tessik::log::LogLevel;

struct Quiet {
  Quiet(LogLevel level) {
    sink = std::fopen("/dev/null", "w");
    previous = tessik::log::SetOutput(sink);
    tessik::log::SetLevel(level);
  }
  ~Quiet() {
    tessik::log::SetOutput(previous);
    std::fclose(sink);
    tessik::log::SetLevel(LogLevel::INFO);
  }
  std::FILE* sink;
  std::FILE* previous;
};

void BM_LogOneSubscriber(benchmark::State& state) {
  Quiet quiet(LogLevel::SILENT);
  auto sub = tessik::log::Subscribe();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) sub->PopFor(std::chrono::milliseconds(1));
  });
  int64_t i = 0;
  for (auto _ : state) tessik::log::Infoln("[TCP] 192.0.2.1:{} --> example.test:443", ++i);
  stop.store(true);
  reader.join();
  state.counters["dropped"] = static_cast<double>(sub->Dropped());
  tessik::log::UnSubscribe(sub);
}
BENCHMARK(BM_LogOneSubscriber);

void BM_LogStalledSubscriber(benchmark::State& state) {
  Quiet quiet(LogLevel::SILENT);
  auto sub = tessik::log::Subscribe();
  int64_t i = 0;
  for (auto _ : state) tessik::log::Infoln("[TCP] 192.0.2.1:{} --> example.test:443", ++i);
  tessik::log::UnSubscribe(sub);
}
BENCHMARK(BM_LogStalledSubscriber);

void BM_LogPrinted(benchmark::State& state) {
  Quiet quiet(LogLevel::INFO);
  int64_t i = 0;
  for (auto _ : state) tessik::log::Infoln("[TCP] 192.0.2.1:{} --> example.test:443", ++i);
}
BENCHMARK(BM_LogPrinted);

void BM_DebugNobodyListens(benchmark::State& state) {
  Quiet quiet(LogLevel::INFO);
  int64_t i = 0;
  for (auto _ : state) tessik::log::Debugln("[TCP] 192.0.2.1:{} --> example.test:443", ++i);
}
BENCHMARK(BM_DebugNobodyListens);

}  // namespace
