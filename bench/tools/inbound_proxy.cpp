// The engine's local proxy ports in front of its tunnel, for benchmarks against other proxies:
//
//   inbound_proxy [--log-info] KIND=LISTEN_HOST:PORT...
//
// KIND is "mixed", "http" or "socks" (the SOCKS port also relays UDP), or
// "ss,METHOD,PASSWORD" for the primary Shadowsocks server (TCP and UDP; a port must be given,
// as its UDP socket takes the same one). Every connection is
// matched by MATCH,DIRECT and dialled by the stand-in DIRECT adapter, as the configuration of
// a core with no proxies would. Prints "KIND ADDRESS" for each port once it accepts (port 0
// picks a free port), then runs until SIGTERM or SIGINT.

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accept_loop.h"
#include "adapter/inbound/access.h"
#include "component/resolver/resolver.h"
#include "listener/http/server.h"
#include "listener/mixed/mixed.h"
#include "listener/shadowsocks/server.h"
#include "listener/socks/server.h"
#include "log/log.h"
#include "testing/engine_tunnel.h"

namespace {

namespace asio = boost::asio;
using namespace tessik;

int Usage() {
  std::fprintf(stderr, "usage: inbound_proxy [--log-info] KIND=LISTEN_HOST:PORT...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool logInfo = false;
  std::vector<std::pair<std::string, std::string>> ports;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--log-info") {
      logInfo = true;
      continue;
    }
    // The last "=": a Shadowsocks key in Base64 ends with its own.
    size_t eq = arg.rfind('=');
    if (eq == std::string_view::npos) return Usage();
    ports.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
  }
  if (ports.empty()) return Usage();

  bench::RaiseDescriptorLimit();
  log::SetLevel(logInfo ? log::LogLevel::INFO : log::LogLevel::WARNING);
  resolver::SetIPv6Disabled(false);
  // The configuration's default: every client may use the ports.
  inbound::SetAllowedIPs({*net::Prefix::Parse("0.0.0.0/0"), *net::Prefix::Parse("::/0")});
  testing::EngineTunnel engine;

  std::vector<std::unique_ptr<listener::http::Listener>> http;
  std::vector<std::unique_ptr<listener::socks::Listener>> socks;
  std::vector<std::unique_ptr<listener::socks::UDPListener>> udp;
  std::vector<std::unique_ptr<listener::mixed::Listener>> mixed;
  std::vector<std::unique_ptr<constant::MultiAddrListener>> ss;
  auto start = [&](const std::string& kind, const std::string& address) -> Result<std::string> {
    listener::config::AuthServer settings;
    settings.Enable = true;
    settings.Listen = address;
    settings.AuthStore = listener::auth::DefaultAuthStore();
    std::string at;
    if (kind.rfind("ss,", 0) == 0) {
      const size_t comma = kind.find(',', 3);
      if (comma == std::string::npos) return Fail("ss needs ss,METHOD,PASSWORD");
      listener::config::ShadowsocksServer config;
      config.Enable = true;
      config.Listen = address;
      config.Cipher = kind.substr(3, comma - 3);
      config.Password = kind.substr(comma + 1);
      config.Udp = true;
      auto l = listener::sing_shadowsocks::New(config, engine.Ptr(), {});
      if (!l) return Fail(l.error());
      ss.push_back(std::move(*l));
      return address;
    }
    if (kind == "http") {
      auto l = listener::http::Listener::NewWithConfig(settings, engine.Ptr());
      if (!l) return Fail(l.error());
      at = (*l)->Address();
      http.push_back(std::move(*l));
      return at;
    }
    if (kind == "mixed") {
      auto l = listener::mixed::Listener::NewWithConfig(settings, engine.Ptr());
      if (!l) return Fail(l.error());
      at = (*l)->Address();
      mixed.push_back(std::move(*l));
    } else if (kind == "socks") {
      auto l = listener::socks::Listener::NewWithConfig(settings, engine.Ptr());
      if (!l) return Fail(l.error());
      at = (*l)->Address();
      socks.push_back(std::move(*l));
    } else {
      return Fail("unknown kind " + kind);
    }
    auto u = listener::socks::UDPListener::NewUDP(at, engine.Ptr());
    if (!u) return Fail(u.error());
    udp.push_back(std::move(*u));
    return at;
  };
  for (const auto& [kind, address] : ports) {
    auto bound = start(kind, address);
    if (!bound) {
      std::fprintf(stderr, "inbound_proxy: %s on %s: %s\n", kind.c_str(), address.c_str(),
                   bound.error().Text().c_str());
      return 1;
    }
    const std::string shown = kind.rfind("ss,", 0) == 0 ? "ss" : kind;
    std::printf("%s %s\n", shown.c_str(), bound->c_str());
  }
  std::fflush(stdout);

  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  io.run();
  std::fflush(stdout);
  // The default workers live for the process; connections still open end with it.
  std::_Exit(0);
}
