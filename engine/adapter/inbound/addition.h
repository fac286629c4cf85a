#pragma once
// How listeners describe what they accept: additions (one aspect of a connection's metadata,
// set the same way for every connection of a listener) and the metadata builders that every
// listener shares. Builders and additions keep no state; each call works on the metadata it
// is given, in the task that serves one connection or packet.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/addr.h"
#include "common/net/conn.h"
#include "constant/adapters.h"
#include "constant/metadata.h"

namespace tessik::inbound {

// Sets one field (or field pair) of a metadata, always: an empty text is written as empty.
// A plain value; a listener builds its list once and reuses it for every connection.
class Addition {
 public:
  enum class Kind : uint8_t {
    Placeholder,  // changes nothing; reserves a place that a later addition overwrites
    InName,
    InUser,
    SpecialRules,
    SpecialProxy,
    DstAddr,
    SrcAddr,
    InAddr,
  };

  Addition() = default;  // a placeholder
  Addition(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Addition(Kind kind, net::Addr addr) : kind_(kind), addr_(std::move(addr)) {}

  void Apply(constant::Metadata& metadata) const;
  Kind kind() const { return kind_; }
  const std::string& Text() const { return text_; }

 private:
  Kind kind_ = Kind::Placeholder;
  std::string text_;
  net::Addr addr_;
};

using Additions = std::vector<Addition>;

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string rules);
Addition WithSpecialProxy(std::string proxy);
// The destination from an address, as SetRemoteAddr of the metadata reads it; a failure
// leaves what that call had set.
Addition WithDstAddr(net::Addr addr);
// SrcIP/SrcPort (InIP/InPort) from an address; an address that does not parse changes nothing,
// a name gives an empty IP with its port.
Addition WithSrcAddr(net::Addr addr);
Addition WithInAddr(net::Addr addr);
Addition Placeholder();

// Applies the additions in list order: a later one overwrites what an earlier one set.
void ApplyAdditions(constant::Metadata& metadata, std::span<const Addition> additions);

// The two additions of a listener made without any: the in-name "DEFAULT-<KIND>" and empty
// special rules.
Additions DefaultAdditions(std::string_view inName);

// --- metadata builders ---
// `target` holds one SOCKS5 address (type byte, address, big-endian port). A target of
// another type, or one cut short, sets no destination.

// A stream that the HTTP server hands on for a forwarded request or an upgrade: the addresses
// are the client connection's remote and local addresses.
constant::MetadataPtr NewHTTP(std::span<const uint8_t> target, const net::Addr& sourceRemote,
                              const net::Addr& sourceLocal, std::span<const Addition> additions);
// A CONNECT request: the destination comes from the request's URL host ("host:port", the
// host possibly bracketed; no port means 80, whatever the scheme).
constant::MetadataPtr NewHTTPS(std::string_view urlHost, const net::Conn& conn,
                               std::span<const Addition> additions);
// A stream whose destination the protocol delivered; raw addresses stay unset.
constant::MetadataPtr NewSocket(std::span<const uint8_t> target, const net::Conn& conn,
                                constant::Type type, std::span<const Addition> additions);
// One received datagram.
constant::MetadataPtr NewPacket(std::span<const uint8_t> target, const constant::UDPPacket& packet,
                                constant::Type type, std::span<const Addition> additions);

// The destination of a SOCKS5 address into `metadata`; trailing dots of a name are removed and
// an IPv4-mapped address is made plain IPv4.
void ParseSocksAddr(std::span<const uint8_t> target, constant::Metadata& metadata);
// The destination of an HTTP request's URL host into `metadata`.
void ParseHTTPAddr(std::string_view urlHost, constant::Metadata& metadata);

}  // namespace tessik::inbound
