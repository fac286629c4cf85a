// Queries per second of one encrypted upstream client (DNS over TLS or over HTTPS) against a
// local server: `concurrency` tasks spread over the workers, each sending its next query as
// soon as the last one was answered, for `seconds`. Certificates are not verified (the bench
// servers use a throw-away one). Prints "queries/s <n> cpu-us/query <n> failed <n> first-error
// <text>"; the CPU time per query (the process's user and system time over the measured span)
// stays comparable when other work shares the machine.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "common/runtime.h"
#include "common/sync/latch.h"
#include "dns/doh.h"
#include "dns/dot.h"
#include "log/log.h"

using namespace tessik;

namespace {

struct Counters {
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> failed{0};
  std::mutex mu;  // guards firstError
  std::string firstError;
};

Task<void> Worker(dns::dnsClientPtr client, std::shared_ptr<Counters> counters, int index,
                  std::chrono::steady_clock::time_point end, std::shared_ptr<sync::Latch> done) {
  for (uint64_t n = 0; std::chrono::steady_clock::now() < end; ++n) {
    dns::Msg query;
    query.SetQuestion("host" + std::to_string((index + n) % 100) + ".bench.example.",
                      dnsmsg::TypeA);
    auto reply = co_await client->ExchangeContext(context::Background(), query);
    if (reply) {
      counters->ok.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    counters->failed.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(counters->mu);
    if (counters->firstError.empty()) counters->firstError = reply.error().Text();
  }
  done->CountDown();
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s tls|https <host:port|url> <concurrency> <seconds>\n", argv[0]);
    return 2;
  }
  log::SetLevel(log::LogLevel::ERROR);
  std::string kind = argv[1];
  std::map<std::string, std::string> params = {{"skip-cert-verify", "true"}};
  dns::dnsClientPtr client;
  if (kind == "tls") {
    client = dns::newDoTClient(argv[2], nullptr, params, nullptr, "");
  } else if (kind == "https") {
    client = dns::newDoHClient(argv[2], nullptr, false, params, nullptr, "");
  }
  if (!client) {
    std::fprintf(stderr, "no client for %s %s\n", argv[1], argv[2]);
    return 2;
  }
  int concurrency = std::max(1, std::atoi(argv[3]));
  double seconds = std::max(0.1, std::atof(argv[4]));

  // One query first, so that connection set-up is not part of the measurement.
  dns::Msg warm;
  warm.SetQuestion("host0.bench.example.", dnsmsg::TypeA);
  auto first =
      BlockOn(Workers::Default().Next(), client->ExchangeContext(context::Background(), warm));
  if (!first) {
    std::fprintf(stderr, "first query failed: %s\n", first.error().Text().c_str());
    return 1;
  }

  auto counters = std::make_shared<Counters>();
  auto done = std::make_shared<sync::Latch>(concurrency);
  double cpuStart = CpuSeconds();
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  for (int i = 0; i < concurrency; ++i) {
    Spawn(Workers::Default().Next(), Worker(client, counters, i, end, done));
  }
  auto wait = [done]() -> Task<void> { co_await done->Wait(); };
  BlockOn(Workers::Default().Next(), wait());
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = CpuSeconds() - cpuStart;
  uint64_t answered = counters->ok.load();
  std::printf("queries/s %.0f cpu-us/query %.1f failed %llu first-error %s\n", answered / elapsed,
              answered ? cpu * 1e6 / double(answered) : 0.0,
              static_cast<unsigned long long>(counters->failed.load()),
              counters->firstError.empty() ? "-" : counters->firstError.c_str());
  return 0;
}
