#include "component/sniffer/dispatcher.h"

#include <algorithm>

#include "common/net/host_port.h"
#include "log/log.h"

namespace tessik::sniffer {

namespace {

// The failure cache's key: the destination address (IPv4-mapped as IPv4) and port.
std::string DestinationKey(const constant::Metadata& m) {
  return net::JoinHostPort(m.DstIP.Unmap().String(), m.DstPort);
}

bool IsIP(std::string_view text) {
  return net::IpAddr::Parse(text).has_value();
}

// Errors of the socket itself, time-outs included, as opposed to the peer ending the stream.
bool IsNetworkOperationError(const Error& err) {
  return err.IsTimeout() || static_cast<bool>(err.Code());
}

}  // namespace

bool IsDomainName(std::string_view s) {
  const size_t l = s.size();
  if (l == 0 || l > 254 || (l == 254 && s.back() != '.')) return false;
  char last = '.';
  bool nonNumeric = false;
  size_t partLen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      ++partLen;
    } else if (c >= '0' && c <= '9') {
      ++partLen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partLen;
      nonNumeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-' || partLen > 63 || partLen == 0) return false;
      partLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || partLen > 63) return false;
  return nonNumeric;
}

Dispatcher::Dispatcher(Config config, DispatcherTiming timing)
    : enable_(config.Enable),
      forceDomain_(std::move(config.ForceDomain)),
      skipSrcAddress_(std::move(config.SkipSrcAddress)),
      skipDstAddress_(std::move(config.SkipDstAddress)),
      skipDomain_(std::move(config.SkipDomain)),
      skipList_(lru::WithSize(kFailureCacheSize), lru::WithAge(kFailureTtlSeconds),
                lru::WithClock(timing.clock)),
      forceDnsMapping_(config.ForceDnsMapping),
      parsePureIp_(config.ParsePureIp),
      peekTimeout_(timing.peekTimeout) {}

Result<std::shared_ptr<Dispatcher>> NewDispatcher(Config config, DispatcherTiming timing) {
  auto sniffers = std::move(config.Sniffers);
  auto dispatcher = std::make_shared<Dispatcher>(std::move(config), std::move(timing));
  for (auto& [kind, snifferConfig] : sniffers) {
    auto sniffer = NewSniffer(kind, snifferConfig.Ports);
    if (!sniffer) {
      log::Errorln("Sniffer name[{}] is error", constant::sniffer::String(kind));
      return Fail(sniffer.error());
    }
    dispatcher->sniffers_.push_back({kind, std::move(*sniffer), std::move(snifferConfig)});
  }
  return dispatcher;
}

bool Dispatcher::ForceDomainMatches(const std::string& host) const {
  return std::any_of(forceDomain_.begin(), forceDomain_.end(),
                     [&](const auto& m) { return m->MatchDomain(host); });
}

bool Dispatcher::ShouldSniff(const constant::Metadata& m) const {
  for (const auto& matcher : skipDstAddress_) {
    if (matcher->MatchIp(m.DstIP)) return false;
  }
  for (const auto& matcher : skipSrcAddress_) {
    if (matcher->MatchIp(m.SrcIP)) return false;
  }
  if (m.Host.empty() && parsePureIp_) return true;
  if (m.DNSMode == constant::DNSMode::Mapping && forceDnsMapping_) return true;
  return ForceDomainMatches(m.Host);
}

bool Dispatcher::MayReplace(const std::string& name, const DomainMatchers& skipDomain) {
  if (name == "." || !IsDomainName(name)) return false;
  return std::none_of(skipDomain.begin(), skipDomain.end(),
                      [&](const auto& m) { return m->MatchDomain(name); });
}

void Dispatcher::ApplyDomain(constant::Metadata& m, const std::string& name, bool override) {
  m.SniffHost = name;
  if (override) {
    log::Debugln("[Sniffer] Sniff {} [{}]-->[{}] success, replace domain [{}]-->[{}]",
                 constant::String(m.NetWork), m.SourceDetail(), m.RemoteAddress(), m.Host, name);
    m.Host = name;
    m.DstIP = net::IpAddr();
  }
  m.DNSMode = constant::DNSMode::Normal;
}

void Dispatcher::CountFailure(const std::string& key) {
  skipList_.Compute(key, [](uint8_t old, bool loaded) {
    const uint8_t count = loaded ? old : 0;
    return std::pair<uint8_t, bool>{std::min<uint8_t>(count + 1, kMaxFailures), false};
  });
}

Task<bool> Dispatcher::TCPSniff(net::BufferedConn& conn, constant::Metadata& metadata) {
  if (!ShouldSniff(metadata)) co_return false;
  const Entry* picked = nullptr;
  for (const Entry& e : sniffers_) {
    const auto network = e.sniffer->SupportNetwork();
    if ((network == constant::NetWork::TCP || network == constant::NetWork::ALLNet) &&
        e.sniffer->SupportPort(metadata.DstPort)) {
      picked = &e;
      break;
    }
  }
  if (picked == nullptr) co_return false;
  const bool override = picked->config.OverrideDest;
  const bool forced = ForceDomainMatches(metadata.Host);
  const std::string key = DestinationKey(metadata);
  if (!forced) {
    if (auto [count, found] = skipList_.Get(key); found && count > 5) {
      log::Debugln("[Sniffer] Skip sniffing[{}] due to multiple failures", key);
      co_return false;
    }
  }

  auto name = co_await SniffDomain(conn, metadata);
  if (!name) {
    if (!forced) CountFailure(key);
    const std::string to = !metadata.Host.empty()     ? metadata.Host
                           : metadata.DstIP.IsValid() ? metadata.DstIP.String()
                                                      : std::string("<nil>");
    log::Debugln("[Sniffer] All sniffing sniff failed with from [{}:{}] to [{}:{}]",
                 metadata.SrcIP.String(), metadata.SrcPort, to, metadata.DstPort);
    co_return false;
  }
  if (MayReplace(*name, skipDomain_)) {
    skipList_.Delete(key);
    ApplyDomain(metadata, *name, override);
    co_return true;
  }
  log::Debugln("[Sniffer] Skip sni[{}]", *name);
  co_return false;
}

Task<Result<std::string>> Dispatcher::SniffDomain(net::BufferedConn& conn,
                                                  constant::Metadata& metadata) {
  const std::string destination = metadata.DstIP.String();
  for (const Entry& e : sniffers_) {
    if (e.sniffer->SupportNetwork() != constant::NetWork::TCP ||
        !e.sniffer->SupportPort(metadata.DstPort)) {
      continue;
    }
    (void)conn.SetReadDeadline(net::DeadlineAfter(peekTimeout_));
    auto first = co_await conn.Peek(1);
    (void)conn.SetReadDeadline(net::kNoDeadline);
    if (!first) {
      if (IsNetworkOperationError(first.error())) {
        CountFailure(DestinationKey(metadata));
        log::Errorln("[Sniffer] [{}] [{}] may not have any sent data, Consider adding skip",
                     destination, e.sniffer->Protocol());
        (void)conn.Close();
      }
      co_return Fail(first.error());
    }
    auto buffered = co_await conn.Peek(conn.Buffered());
    if (!buffered) {
      log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", destination,
                   e.sniffer->Protocol(), buffered.error());
      continue;
    }
    SniffResult sniffed = e.sniffer->SniffData(*buffered);
    if (!sniffed && sniffed.error().needAtLeast > 0) {
      (void)conn.SetReadDeadline(net::DeadlineAfter(peekTimeout_));
      auto more = co_await conn.Peek(sniffed.error().needAtLeast);
      (void)conn.SetReadDeadline(net::kNoDeadline);
      if (!more) {
        log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", destination,
                     e.sniffer->Protocol(), more.error());
        // A reset is reported to this read alone: the relay would read a clean end in its
        // place and only half-close the far end. Closed, the client ends the relay as the
        // reset would.
        if (!more.error().IsTimeout() && more.error().Code()) {
          (void)conn.Close();
          co_return Fail(more.error());
        }
        continue;
      }
      sniffed = e.sniffer->SniffData(*more);
    }
    if (sniffed && !IsIP(*sniffed)) co_return std::move(*sniffed);
  }
  co_return Fail("all sniffer failed");
}

constant::PacketSenderPtr Dispatcher::UDPSniff(const constant::PacketAdapter& packet,
                                               constant::PacketSenderPtr sender) {
  constant::Metadata& metadata = *packet.Metadata();
  if (!ShouldSniff(metadata)) return sender;
  for (const Entry& e : sniffers_) {
    const auto network = e.sniffer->SupportNetwork();
    if ((network != constant::NetWork::UDP && network != constant::NetWork::ALLNet) ||
        !e.sniffer->SupportPort(metadata.DstPort)) {
      continue;
    }
    const bool override = e.config.OverrideDest;
    // The flow's sender may outlive this dispatcher (a reload replaces it), so the callback
    // keeps what it needs by value.
    sniffer::ReplaceDomain replace = [skipDomain = skipDomain_, override](constant::Metadata& m,
                                                                          const std::string& name) {
      if (MayReplace(name, skipDomain)) {
        ApplyDomain(m, name, override);
      } else {
        log::Debugln("[Sniffer] Skip sni[{}]", name);
      }
    };
    if (const auto* multi = dynamic_cast<const MultiPacketSniffer*>(e.sniffer.get())) {
      return multi->WrapperSender(std::move(sender), std::move(replace));
    }
    auto name = e.sniffer->SniffData(packet.Data());
    if (!name) continue;
    replace(metadata, *name);
    return sender;
  }
  return sender;
}

}  // namespace tessik::sniffer
