// The engine's DNS server as a stand-alone process for the DNS serve benchmark.
//   dns_bench_server <listen host:port> <udp workers> fakeip
//   dns_bench_server <listen host:port> <udp workers> cache <upstream host:port>
// "fakeip" answers A questions from a 198.18.0.0/16 pool; "cache" runs the engine's resolver
// against one plain UDP upstream, so after the first question for a name every answer is a
// cache hit. <udp workers> is the number of workers that receive and answer UDP queries. Runs
// until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/runtime.h"
#include "dns/enhancer.h"
#include "dns/middleware.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "log/log.h"

using namespace tessik;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <listen> <udp workers> fakeip | cache <upstream>\n", argv[0]);
    return 2;
  }
  log::SetLevel(log::LogLevel::WARNING);
  std::string listen = argv[1];
  const size_t udpWorkers = std::strtoul(argv[2], nullptr, 10);
  std::string mode = argv[3];

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  dns::EnhancerOption option;
  dns::QueryResolverPtr resolver;
  dns::Config config;
  if (mode == "fakeip") {
    option.EnhancedMode = constant::DNSMode::FakeIP;
    option.Pool =
        std::move(*fakeip::Pool::New(*fakeip::IpNet::Parse("198.18.0.0/16"), 1000, false));
    option.FakeIPTTL = 1;
  } else if (mode == "cache" && argc >= 5) {
    dns::NameServer upstream;
    upstream.Net = "udp";
    upstream.Addr = argv[4];
    config.Main.push_back(upstream);
    config.IPv6 = true;
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  auto built = dns::NewResolver(config);
  resolver = dns::AsQueryResolver(built.main);
  auto service = dns::NewService(dns::newHandler(resolver, dns::NewEnhancer(option)));
  dns::SetUdpWorkers(udpWorkers == 0 ? 1 : udpWorkers);
  BlockOn(Workers::Default().Next(), dns::ReCreateServer(listen, service));
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  BlockOn(Workers::Default().Next(), dns::ReCreateServer("", nullptr));
  return 0;
}
