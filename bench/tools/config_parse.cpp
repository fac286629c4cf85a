// Reads one configuration document the way applying a profile does (Parse: the raw document,
// then the running configuration, with the real adapters and groups) and prints the time of
// each step, the process's peak memory, and the memory still resident while the parsed
// configuration is held (after returning freed memory to the system).
// usage: config_parse FILE [repeat]

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "common/read_file.h"
#include "config/config.h"
#include "log/log.h"

namespace {

long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

using namespace tessik;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: config_parse FILE [repeat]\n");
    return 2;
  }
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 1;
  log::SetLevel(log::LogLevel::WARNING);
  auto document = ReadSmallFile(argv[1]);
  if (!document) {
    std::fprintf(stderr, "%s\n", document.error().Text().c_str());
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double unmarshal = 1e18, parse = 1e18;
  std::optional<config::Config> held;
  for (int i = 0; i < repeat; ++i) {
    const auto start = Clock::now();
    auto raw = config::UnmarshalRawConfig(*document);
    const auto read = Clock::now();
    if (!raw) {
      std::fprintf(stderr, "%s\n", raw.error().Text().c_str());
      return 1;
    }
    auto config = config::ParseRawConfig(*raw);
    const auto end = Clock::now();
    if (!config) {
      std::fprintf(stderr, "%s\n", config.error().Text().c_str());
      return 1;
    }
    unmarshal = std::min(unmarshal, ms(read - start));
    parse = std::min(parse, ms(end - start));
    held = std::move(*config);
  }
  // Only the parsed configuration stays: the document's text goes before memory is measured.
  document->clear();
  document->shrink_to_fit();
  malloc_trim(0);
  const long retained = ResidentKib();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("unmarshal_ms %.1f\nparse_ms %.1f\npeak_rss_kib %ld\nretained_rss_kib %ld\n",
              unmarshal, parse, usage.ru_maxrss, retained);
  return 0;
}
