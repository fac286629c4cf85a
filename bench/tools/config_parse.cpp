// Reads one configuration document the way applying a profile does (Parse: the raw document,
// then the running configuration) and prints the time of each step and the process's peak
// memory. usage: config_parse FILE [repeat]
//
// Proxies are built by the real adapters. Until the group package is part of the engine,
// groups are built as named stand-ins from their decoded maps (the members looked up by
// name), so the rest of the parse runs on the whole profile.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/read_file.h"
#include "config/config.h"
#include "config/proxy_kinds.h"
#include "log/log.h"

namespace {

using namespace tessik;

Result<constant::ProxyPtr> BuildGroup(const utils::Value& mapping,
                                      const tunnel::ProxyMap& proxies) {
  static const structure::Decoder decoder({.tag = "group", .weak = true});
  config::GroupCommonOption option;
  if (auto st = decoder.Decode(mapping, &option); !st) return Fail(st.error());
  std::vector<constant::ProxyPtr> members;
  for (const std::string& name : option.Proxies) {
    auto it = proxies.find(name);
    if (it == proxies.end()) return Fail(Errorf("'{}' not found", name));
    members.push_back(it->second);
  }
  return config::NewStandInProxy(option.Name, constant::AdapterType::Selector, std::move(members));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: config_parse FILE [repeat]\n");
    return 2;
  }
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 1;
  log::SetLevel(log::LogLevel::WARNING);
  config::SetProxyBuilders(nullptr, &BuildGroup);
  auto document = ReadSmallFile(argv[1]);
  if (!document) {
    std::fprintf(stderr, "%s\n", document.error().Text().c_str());
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double unmarshal = 1e18, parse = 1e18;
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
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("unmarshal_ms %.1f\nparse_ms %.1f\npeak_rss_kib %ld\n", unmarshal, parse,
              usage.ru_maxrss);
  return 0;
}
