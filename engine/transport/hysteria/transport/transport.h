#pragma once
// The carrier of a Hysteria version 1 QUIC connection: plain UDP, XPlus-obfuscated UDP or the
// "wechat-video" disguise. The disguises are installed as the QUIC layer's datagram hooks, so
// that they stay on the socket's batch path; both ends of a connection install the same.

#include <memory>
#include <string_view>

#include "common/error.h"
#include "component/quic/quic.h"
#include "transport/hysteria/obfs/obfs.h"

namespace tessik::transport::hysteria::transport {

// "udp" (or empty) and "wechat-video" pass; "faketcp" fails with "faketcp is not supported on
// this platform", any other name with "unsupported protocol: <name>".
Status CheckProtocol(std::string_view protocol);

// Installs the disguise `protocol` calls for; `obfuscator` may be none. "wechat-video" without
// one copies the bytes unchanged behind its header.
void ApplyObfs(quic::Config& config, std::string_view protocol,
               std::shared_ptr<const obfs::Obfuscator> obfuscator);

}  // namespace tessik::transport::hysteria::transport
