#include "transport/sudoku/codec_conn.h"

#include "common/net/socket_conn.h"
#include "common/net/stream_wrappers.h"

namespace tessik::sudoku {

namespace {

// The socket at the end of the pass-through layers below `conn`; `held` set when a layer on the
// way holds bytes of its own now (the socket may be reachable later).
net::TcpConn* walk(net::Conn* conn, bool reading, bool& held) {
  for (net::Conn* c = conn; c != nullptr;) {
    if (auto* tcp = net::LayerCast<net::TcpConn>(c)) return tcp;
    if (auto* p = net::LayerCast<passThrough>(c)) {
      net::Conn* next = reading ? p->readThrough() : p->writeThrough();
      held = next == nullptr;
      c = next;
      continue;
    }
    if (auto* b = net::LayerCast<net::BufferedConn>(c)) {
      if (reading && b->Buffered() > 0) {
        held = true;
        return nullptr;
      }
      c = &b->Inner();
      continue;
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace

net::TcpConn* socketBeneath::reader(net::Conn* conn) {
  if (readerFinal_) return reader_;
  bool held = false;
  reader_ = walk(conn, true, held);
  readerFinal_ = !held;
  return reader_;
}

net::TcpConn* socketBeneath::writer(net::Conn* conn) {
  if (!writerSought_) {
    bool held = false;
    writer_ = walk(conn, false, held);
    writerSought_ = true;
  }
  return writer_;
}

}  // namespace tessik::sudoku
