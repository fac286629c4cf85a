#include "common/net/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/net/read_waiter.h"
#include "common/net/socket_conn.h"

namespace tessik::net {

namespace {

constexpr size_t kSpliceChunk = 65536;

struct Ends {
  Conn* src = nullptr;
  Conn* dst = nullptr;
  std::vector<ByteCounter*> read_counters;
  std::vector<ByteCounter*> write_counters;
  // Some source layer may become replaceable later: ask again after each chunk.
  bool recheck = false;
};

void CountRead(const Ends& e, size_t n) {
  for (auto* c : e.read_counters) c->CountRead(n);
}
void CountWrite(const Ends& e, size_t n) {
  for (auto* c : e.write_counters) c->CountWrite(n);
}

Ends Unwrap(Conn& destination, Conn& source) {
  Ends e;
  e.src = UnwrapReader(&source, &e.read_counters);
  e.dst = UnwrapWriter(&destination, &e.write_counters);
  for (Layer* l = e.src; l != nullptr; l = l->Upstream()) {
    if (auto* p = dynamic_cast<PossiblyReplaceableReader*>(l);
        p && p->ReaderPossiblyReplaceable()) {
      e.recheck = true;
      break;
    }
  }
  return e;
}

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  bool Ok() const { return fds_[0] >= 0; }
  int ReadEnd() const { return fds_[0]; }
  int WriteEnd() const { return fds_[1]; }

 private:
  int fds_[2];
};

Error SpliceError(int err, Conn& conn) {
  // A descriptor gone under us means the other direction closed the connection.
  if (err == EBADF && dynamic_cast<SocketReadiness&>(conn).NativeHandle() < 0) {
    return ErrNetClosing();
  }
  return Error::FromErrno(err);
}

// Socket to pipe to socket; returns the bytes moved or the first error.
Awaitable<Result<int64_t>> SpliceCopy(const Ends& e, TcpConn& src, TcpConn& dst) {
  int64_t total = 0;
  Pipe pipe;
  if (!pipe.Ok()) co_return Fail(Error::FromErrno(errno));
  for (;;) {
    ssize_t in = ::splice(src.NativeHandle(), nullptr, pipe.WriteEnd(), nullptr, kSpliceChunk,
                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in == 0) co_return total;
    if (in < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        if (auto s = co_await src.WaitReadable(); !s) co_return Fail(s.error());
        continue;
      }
      co_return Fail(SpliceError(err, src));
    }
    CountRead(e, static_cast<size_t>(in));
    size_t pending = static_cast<size_t>(in);
    while (pending > 0) {
      ssize_t out = ::splice(pipe.ReadEnd(), nullptr, dst.NativeHandle(), nullptr, pending,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (out < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) {
          if (auto s = co_await dst.WaitWritable(); !s) co_return Fail(s.error());
          continue;
        }
        co_return Fail(SpliceError(err, dst));
      }
      pending -= static_cast<size_t>(out);
      total += out;
      CountWrite(e, static_cast<size_t>(out));
    }
  }
}

// Follows `conn`'s Upstream chain while `replaceable` holds for each layer, collecting the
// ByteCounters of the layers stepped around.
Conn* UnwrapWhile(Conn* conn, bool (Layer::*replaceable)() const,
                  std::vector<ByteCounter*>* counters) {
  while (conn != nullptr && (conn->*replaceable)()) {
    Conn* up = conn->UpstreamConn();
    if (up == nullptr) break;
    if (counters != nullptr) {
      if (auto* c = dynamic_cast<ByteCounter*>(conn)) counters->push_back(c);
    }
    conn = up;
  }
  return conn;
}

}  // namespace

Conn* UnwrapReader(Conn* conn, std::vector<ByteCounter*>* counters) {
  return UnwrapWhile(conn, &Layer::ReaderReplaceable, counters);
}

Conn* UnwrapWriter(Conn* conn, std::vector<ByteCounter*>* counters) {
  return UnwrapWhile(conn, &Layer::WriterReplaceable, counters);
}

Awaitable<Result<int64_t>> Copy(Conn& destination, Conn& source, CopyOptions options) {
  int64_t total = 0;
  for (;;) {
    Ends e = Unwrap(destination, source);

    // Undelivered bytes of the layer where unwrapping stopped go out first; that layer may
    // then become transparent, so unwrap again.
    buf::IOBuffer cached = e.src->ReadCached();
    if (cached.HasStorage() && !cached.IsEmpty()) {
      size_t n = cached.Len();
      CountRead(e, n);
      if (auto s = co_await e.dst->WriteBuffer(std::move(cached)); !s) co_return Fail(s.error());
      CountWrite(e, n);
      total += static_cast<int64_t>(n);
      continue;
    }

    auto* tcp_src = dynamic_cast<TcpConn*>(e.src);
    auto* tcp_dst = dynamic_cast<TcpConn*>(e.dst);
    if (options.allow_splice && tcp_src != nullptr && tcp_dst != nullptr && !e.recheck) {
      auto n = co_await SpliceCopy(e, *tcp_src, *tcp_dst);
      if (!n) co_return Fail(n.error());
      co_return total + *n;
    }

    StreamReadWaiter* waiter = FindStreamReadWaiter(e.src);
    auto* readiness = dynamic_cast<SocketReadiness*>(e.src);
    ReadWaitOptions room = CalculateHeadroom(e.dst);
    if (waiter != nullptr) waiter->InitializeReadWaiter(room);
    for (;;) {
      buf::IOBuffer chunk;
      if (waiter != nullptr) {
        auto r = co_await waiter->WaitReadBuffer();
        if (!r) {
          if (Is(r.error(), ErrEOF())) co_return total;
          co_return Fail(r.error());
        }
        chunk = std::move(*r);
      } else {
        if (readiness != nullptr) {
          if (auto s = co_await readiness->WaitReadable(); !s) co_return Fail(s.error());
        }
        chunk = room.NewBuffer(kStreamChunkSize);
        if (auto s = co_await e.src->ReadBuffer(chunk); !s) {
          if (Is(s.error(), ErrEOF())) co_return total;
          co_return Fail(s.error());
        }
        room.PostReturn(chunk);
      }
      size_t n = chunk.Len();
      if (n > 0) {
        CountRead(e, n);
        if (auto s = co_await e.dst->WriteBuffer(std::move(chunk)); !s) co_return Fail(s.error());
        CountWrite(e, n);
        total += static_cast<int64_t>(n);
      }
      if (e.recheck) {
        Ends again = Unwrap(destination, source);
        if (again.src != e.src || again.dst != e.dst || !again.recheck) break;
      }
    }
  }
}

}  // namespace tessik::net
