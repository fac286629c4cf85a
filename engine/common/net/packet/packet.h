#pragma once
// Packet connection adapters: every packet connection of the engine becomes an
// `EnhancePacketConn`, whose `WaitReadFrom` reads one packet into pooled storage (a
// 16384-byte block of the allocator, or the buffer of the connection's own read waiter)
// and hands it on without a copy; the buffer's release gives the storage back.
//
//   NewEnhancePacketConn   picks the cheapest read for what it is given:
//                          1. a native UDP socket (UdpConn): non-blocking recvfrom into a
//                             pooled block, waiting for readability only on EAGAIN;
//                          2. already an EnhancePacketConn: returned unchanged;
//                          3. an IOBufferPacketConn: its read waiter, or ReadPacket;
//                          4. anything else: ReadFrom into a pooled block.
//   NewRefPacketConn       keeps a referent alive as long as the connection is.
//   NewThreadSafePacketConn  serialises writes (WriteTo / WritePacket) with a coroutine
//                          lock held for the whole write; reads are not locked. It does not
//                          offer WriterReplaceable, so no copy writes around the lock.
// Every adapter owns and closes what it wraps; none adds an error text of its own.

#include <memory>

#include "common/net/conn.h"

namespace tessik::packet {

std::unique_ptr<net::EnhancePacketConn> NewEnhancePacketConn(std::unique_ptr<net::PacketConn> conn);
std::unique_ptr<net::EnhancePacketConn> NewRefPacketConn(std::unique_ptr<net::PacketConn> conn,
                                                         std::shared_ptr<void> ref);
std::unique_ptr<net::EnhancePacketConn> NewThreadSafePacketConn(
    std::unique_ptr<net::PacketConn> conn);

inline constexpr size_t kPacketBufferSize = 16384;

}  // namespace tessik::packet
