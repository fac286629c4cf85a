#include "common/structure/structure.h"
#include "listener/inbound/anytls_kind.h"
#include "listener/inbound/trusttunnel_kind.h"
#include "listener/inbound/forward_kinds.h"
#include "listener/inbound/mieru_kind.h"
#include "listener/inbound/proxy_kinds.h"
#include "listener/inbound/server_kinds.h"
#include "listener/inbound/sudoku_kind.h"
#include "listener/inbound/tun_kind.h"
#include "listener/inbound/vless_kind.h"
#include "listener/listener.h"

namespace tessik::listener {

namespace {

const structure::Decoder& InboundDecoder() {
  static const structure::Decoder decoder(structure::DecoderSettings{
      .tag = "inbound", .weak = true, .keyRewriter = &structure::DashKeyRewriter});
  return decoder;
}

// Decodes the entry over the kind's defaults, then builds the kind.
template <typename O, typename Make>
Result<InboundListenerPtr> Build(const utils::Value& mapping, O option, Make make) {
  if (auto st = InboundDecoder().Decode(mapping, &option); !st) return Fail(st.error());
  auto listener = make(std::move(option));
  if (!listener) return Fail(listener.error());
  return InboundListenerPtr(std::move(*listener));
}

}  // namespace

Result<InboundListenerPtr> ParseListener(const utils::Value& mapping) {
  auto type = mapping.is_object() ? mapping.find("type") : mapping.end();
  if (type == mapping.end() || !type->is_string()) return Fail("missing type");
  const std::string& kind = type->get_ref<const std::string&>();
  // The defaults hold where the entry lacks the key: "udp" is on unless it says false.
  if (kind == "http") return Build(mapping, inbound::HTTPOption{}, inbound::NewHTTP);
  if (kind == "socks") return Build(mapping, inbound::SocksOption{}, inbound::NewSocks);
  if (kind == "mixed") return Build(mapping, inbound::MixedOption{}, inbound::NewMixed);
  if (kind == "redir") return Build(mapping, inbound::RedirOption{}, inbound::NewRedir);
  if (kind == "tproxy") return Build(mapping, inbound::TProxyOption{}, inbound::NewTProxy);
  if (kind == "tunnel") return Build(mapping, inbound::TunnelOption{}, inbound::NewTunnel);
  if (kind == "shadowsocks") {
    return Build(mapping, inbound::ShadowSocksOption{}, inbound::NewShadowSocks);
  }
  if (kind == "vmess") return Build(mapping, inbound::VmessOption{}, inbound::NewVmess);
  if (kind == "trojan") return Build(mapping, inbound::TrojanOption{}, inbound::NewTrojan);
  if (kind == "vless") return Build(mapping, inbound::VlessOption{}, inbound::NewVless);
  if (kind == "tuic") return Build(mapping, inbound::TuicOption{}, inbound::NewTuic);
  if (kind == "hysteria2") {
    return Build(mapping, inbound::Hysteria2Option{}, inbound::NewHysteria2);
  }
  if (kind == "tun") return Build(mapping, inbound::TunOption{}, inbound::NewTun);
  if (kind == "anytls") return Build(mapping, inbound::AnyTLSOption{}, inbound::NewAnyTLS);
  if (kind == "sudoku") return Build(mapping, inbound::SudokuOption{}, inbound::NewSudoku);
  if (kind == "mieru") return Build(mapping, inbound::MieruOption{}, inbound::NewMieru);
  if (kind == "trusttunnel") {
    return Build(mapping, inbound::TrustTunnelOption{}, inbound::NewTrustTunnel);
  }
  if (auto pending = inbound::NewPending(kind, mapping, InboundDecoder())) {
    if (!*pending) return Fail(pending->error());
    return InboundListenerPtr(std::move(**pending));
  }
  return Fail(Errorf("unsupport proxy type: {}", kind));
}

}  // namespace tessik::listener
