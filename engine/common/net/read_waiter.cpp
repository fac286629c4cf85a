#include "common/net/read_waiter.h"

namespace tessik::net {

buf::IOBuffer ReadWaitOptions::NewBuffer(size_t default_size) const {
  size_t size = mtu > 0 ? mtu + front_headroom + rear_headroom : default_size;
  buf::IOBuffer buffer = buf::NewSize(size);
  if (front_headroom + rear_headroom >= size) {
    // No free space would be left; let the read fail with a short buffer.
    buffer.Reset(0);
    buffer.Reserve(buffer.Cap());
    return buffer;
  }
  buffer.Reset(front_headroom);
  buffer.Reserve(rear_headroom);
  return buffer;
}

void ReadWaitOptions::PostReturn(buf::IOBuffer& buffer) const {
  size_t held = buffer.RawCap() - buffer.Cap();
  if (held > 0) buffer.OverCap(held);
}

ReadWaitOptions CalculateHeadroom(Layer* destination) {
  ReadWaitOptions options;
  for (Layer* l = destination; l != nullptr; l = l->Upstream()) {
    if (auto* h = LayerCast<Headroom>(l)) {
      options.front_headroom += h->FrontHeadroom();
      options.rear_headroom += h->RearHeadroom();
    }
  }
  return options;
}

StreamReadWaiter* FindStreamReadWaiter(Layer* conn) {
  return LayerCast<StreamReadWaiter>(conn);
}

PacketWaiterHandle CreatePacketReadWaiter(PacketConn* conn) {
  PacketWaiterHandle handle;
  if (auto* w = dynamic_cast<PacketReadWaiter*>(conn)) {
    handle.waiter = w;
    return handle;
  }
  if (auto* creator = dynamic_cast<PacketReadWaitCreator*>(conn)) {
    handle.owned = creator->CreateReadWaiter();
    handle.waiter = handle.owned.get();
  }
  return handle;
}

}  // namespace tessik::net
