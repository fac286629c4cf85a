#include "adapter/parser.h"

#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "adapter/outbound/anytls.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/dns.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/hysteria.h"
#include "adapter/outbound/hysteria2.h"
#include "adapter/outbound/masque.h"
#include "adapter/outbound/mieru.h"
#include "adapter/outbound/reject.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/shadowsocksr.h"
#include "adapter/outbound/singmux.h"
#include "adapter/outbound/snell.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/ssh.h"
#include "adapter/outbound/sudoku.h"
#include "adapter/outbound/trojan.h"
#include "adapter/outbound/trusttunnel.h"
#include "adapter/outbound/tuic.h"
#include "adapter/outbound/vless.h"
#include "adapter/outbound/vmess.h"
#include "adapter/outbound/wireguard.h"

namespace tessik::adapter {

namespace {

using outbound::ProxyAdapterPtr;

// Decodes the map into the kind's option record (its BasicOption pre-set) and builds it.
template <typename Option, typename Construct>
Result<ProxyAdapterPtr> Build(const utils::Value& mapping, const outbound::BasicOption& basic,
                              Construct construct) {
  Option option;
  option.Basic = basic;
  if (auto st = ProxyDecoder().Decode(mapping, &option); !st) return Fail(st.error());
  if constexpr (std::is_same_v<decltype(construct(option)), Result<ProxyAdapterPtr>>) {
    return construct(option);
  } else {
    auto built = construct(option);
    if (!built) return Fail(built.error());
    return ProxyAdapterPtr(std::move(*built));
  }
}

using Builder = Result<ProxyAdapterPtr> (*)(const utils::Value&, const outbound::BasicOption&);

// The kinds this build constructs; any other "type" is refused.
const std::map<std::string, Builder, std::less<>>& Kinds() {
  static const auto* kinds = new std::map<std::string, Builder, std::less<>>{
      {"anytls",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::AnyTLSOption>(m, b, outbound::NewAnyTLS);
       }},
      {"http",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::HttpOption>(m, b, outbound::NewHttp);
       }},
      {"ss",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::ShadowSocksOption>(m, b, outbound::NewShadowSocks);
       }},
      {"ssr",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::ShadowSocksROption>(m, b, outbound::NewShadowSocksR);
       }},
      {"snell",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::SnellOption>(m, b, outbound::NewSnell);
       }},
      {"hysteria",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::HysteriaOption>(m, b, outbound::NewHysteria);
       }},
      {"hysteria2",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::Hysteria2Option>(m, b, outbound::NewHysteria2);
       }},
      {"socks5",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::Socks5Option>(m, b, outbound::NewSocks5);
       }},
      {"sudoku",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::SudokuOption>(m, b, outbound::NewSudoku);
       }},
      {"trojan",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::TrojanOption>(m, b, outbound::NewTrojan);
       }},
      {"tuic",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::TuicOption>(m, b, outbound::NewTuic);
       }},
      {"masque",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::MasqueOption>(m, b, outbound::NewMasque);
       }},
      {"trusttunnel",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::TrustTunnelOption>(m, b, outbound::NewTrustTunnel);
       }},
      {"vmess",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::VmessOption>(m, b, outbound::NewVmess);
       }},
      {"vless",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::VlessOption>(m, b, outbound::NewVless);
       }},
      {"wireguard",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::WireGuardOption>(m, b, outbound::NewWireGuard);
       }},
      {"direct",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::DirectOption>(m, b, [](const outbound::DirectOption& o) {
           return Result<ProxyAdapterPtr>(outbound::NewDirectWithOption(o));
         });
       }},
      {"reject",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::RejectOption>(m, b, [](const outbound::RejectOption& o) {
           return Result<ProxyAdapterPtr>(outbound::NewRejectWithOption(o));
         });
       }},
      // Answered in-process by the engine's DNS service.
      {"dns",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::DnsOption>(m, b, [](const outbound::DnsOption& o) {
           return Result<ProxyAdapterPtr>(outbound::NewDnsWithOption(o));
         });
       }},
      // Sessions of the mieru protocol, one per connection.
      {"mieru",
       [](const utils::Value& m, const outbound::BasicOption& b) {
         return Build<outbound::MieruOption>(m, b, outbound::NewMieru);
       }},
      // TCP through forwarding channels of one SSH connection.
      {"ssh", [](const utils::Value& m,
                 const outbound::BasicOption&
                     b) { return Build<outbound::SshOption>(m, b, outbound::NewSsh); }},
  };
  return *kinds;
}

}  // namespace

ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

proxyOption applyProxyOptions(const std::vector<ProxyOption>& options) {
  proxyOption out;
  for (const auto& apply : options) {
    if (apply) apply(out);
  }
  return out;
}

const structure::Decoder& ProxyDecoder() {
  static const auto* decoder = new structure::Decoder(
      {.tag = "proxy", .weak = true, .keyRewriter = structure::DashKeyRewriter});
  return *decoder;
}

Result<std::shared_ptr<Proxy>> ParseProxy(const utils::Value& mapping,
                                          const std::vector<ProxyOption>& options) {
  if (!mapping.is_object()) return Fail("missing type");
  auto type = mapping.find("type");
  if (type == mapping.end() || !type->is_string()) return Fail("missing type");
  const proxyOption po = applyProxyOptions(options);
  outbound::BasicOption basic;
  basic.ProviderName = po.ProviderName;

  const std::string& kind = type->get_ref<const std::string&>();
  auto found = Kinds().find(kind);
  if (found == Kinds().end()) return Fail(Errorf("unsupport proxy type: {}", kind));
  auto adapter = found->second(mapping, basic);
  if (!adapter) return Fail(adapter.error());

  if (auto smux = mapping.find("smux"); smux != mapping.end() && smux->is_object()) {
    outbound::SingMuxOption muxOption;
    if (auto st = ProxyDecoder().Decode(*smux, &muxOption); !st) return Fail(st.error());
    if (muxOption.Enabled) {
      auto mux = outbound::NewSingMux(muxOption, *adapter);
      if (!mux) return Fail(mux.error());
      adapter = std::move(*mux);
    }
  }
  return NewProxy(outbound::NewAutoCloseProxyAdapter(std::move(*adapter)));
}

}  // namespace tessik::adapter
