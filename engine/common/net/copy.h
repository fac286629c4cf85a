#pragma once
// The stream copy under `Relay`: moves bytes from one connection to another until the
// source ends or something fails.
//
//   Awaitable<Result<int64_t>> Copy(Conn& destination, Conn& source, CopyOptions = {});
//
// - Returns the number of bytes written once `source` reports end of stream (ErrEOF() is
//   not an error here); any other read error or any write error is returned as it is. The
//   copy neither closes nor half-closes anything: that is the caller's (Relay's) business.
// - Bytes a wrapper on the source side still holds (`ReadCached`) are written out first.
// - Wrappers are stepped around where the wrapper contract allows (ReaderReplaceable on the
//   source side, WriterReplaceable on the destination side); the `ByteCounter`s of the
//   layers stepped around still see every byte (CountRead for source-side layers,
//   CountWrite for destination-side ones). Layers that are not stepped around count
//   themselves in their own Read / Write. A layer that may become replaceable later
//   (PossiblyReplaceableReader on the source side, PossiblyReplaceableWriter on the
//   destination side) is asked again after each chunk, and the copy steps around it once it is.
// - Buffers are 32768-byte blocks of the pool, with the front and rear room that the
//   destination asks for (`Headroom`). A buffer is taken only once the source is readable
//   (when the source's socket can tell) and goes back after each write, so an idle
//   connection holds no copy buffer.
// - On Linux, when both ends unwrap to plain TCP sockets, bytes move with splice(2) through
//   a pipe and never enter user space (or, when the caller asks, partly through a 65536-byte
//   block of the pool taken as above: CopyOptions::copy_through_memory). The pipe is taken once
//   the source is readable and, when the direction runs dry, goes back to a small pool of the
//   worker, so an idle relay holds no pipe and a busy worker rarely creates one. What a full
//   destination cannot take from a block waits in the pipe, so a stalled direction holds no
//   block either. A direction that keeps filling its 64 KiB chunks grows its pipe to 256 KiB,
//   so that each side wakes the other less often, within a process-wide budget of pipe pages
//   (an eighth of the user's limit, which other programs of the user share); the pipe shrinks
//   back before it goes to the pool, and where the budget is spent or the kernel refuses, the
//   direction goes on with 64 KiB.
// - A destination socket is kept from queueing much unsent: a near one (its peer's quickest
//   round trip within a worker's spin) holds at most 16 KiB once the copy has read 64 KiB, so
//   that its receiver's thread does not send our bytes for us; a far one 256 KiB once it has
//   refused bytes with a megabyte queued. A destination on this host (loopback, or the socket's
//   own address) then also gets a congestion control that does not pace (reno): pacing there
//   protects no queue and costs the copy a timer every few segments.
// Both connections must belong to the calling coroutine's worker; one Copy per direction.

#include <chrono>
#include <cstdint>

#include "common/net/conn.h"

namespace tessik::net {

// A wrapper that is not writer-replaceable yet but may become so (a flow that moves its writes
// to the stream beneath once a handshake it carries has ended): a copy into it asks again after
// each chunk while this is true. The source side's counterpart is PossiblyReplaceableReader.
class PossiblyReplaceableWriter {
 public:
  virtual ~PossiblyReplaceableWriter() = default;
  virtual bool WriterPossiblyReplaceable() const = 0;
};

struct CopyOptions {
  // Allow the splice path (tests and benchmarks turn it off to exercise the buffered path).
  bool allow_splice = true;
  // The caller half-closes or closes the destination as soon as the copy ends cleanly. Bytes
  // read just before the source's end may then wait for that FIN and leave in its segment.
  bool closes_destination_at_end = false;
  // The source most likely has nothing to read yet (a connection just dialled, whose peer waits
  // for a request): the splice path waits for readiness before its first splice instead of
  // trying one that would fail.
  bool source_idle_at_start = false;
  // Between plain TCP sockets, copy the start of each burst (the bytes moved between two waits
  // for the source) through a block of memory instead of splicing it. Segments written from
  // memory come out compact, while spliced ones carry the source's page fragments one by one; a
  // receiving program takes compact ones far more cheaply, which pays for the two copies in a
  // direction that ends at the user's own program. A long burst is spliced past its start.
  bool copy_through_memory = false;
  // The same for the copy's first bytes alone (as many as one burst's share), whatever their
  // bursts; past them everything is spliced. They are mostly the connection's requests, a few
  // hundred bytes each, which cost less read and written than taken through a pipe (and the
  // source's end read after them needs none); a long upload keeps the splice's lower cost per
  // byte.
  bool start_through_memory = false;
};

Awaitable<Result<int64_t>> Copy(Conn& destination, Conn& source, CopyOptions options = {});

// Follows `conn`'s Upstream chain while each layer is reader-replaceable; collects the
// ByteCounters of the layers stepped around.
Conn* UnwrapReader(Conn* conn, std::vector<ByteCounter*>* counters = nullptr);
// The same for the writer side (WriterReplaceable).
Conn* UnwrapWriter(Conn* conn, std::vector<ByteCounter*>* counters = nullptr);

namespace detail {
inline constexpr size_t kMaxPooledSplicePipes = 16;
// Empty splice pipes the calling thread's pool holds (for tests).
size_t PooledSplicePipes();
// How far splice pipes of a long burst grow: the process-wide budget of pages held by grown
// pipes, and the size each asks the kernel for.
struct SplicePipeGrowth {
  size_t budget_pages = 0;
  size_t grown_bytes = 0;
};
// Replaces the growth settings and returns the previous ones (for tests).
SplicePipeGrowth SetSplicePipeGrowth(SplicePipeGrowth growth);
// Pages that grown pipes hold now, and the most they held since the settings last changed;
// process-wide (for tests).
size_t GrownSplicePipePages();
size_t PeakGrownSplicePipePages();
// What a destination socket that has refused bytes with a deep queue may hold unsent from then on,
// and what a near one may hold once its copy is a bulk one; 0 where the system's own bound is as
// tight (for tests).
int UnsentLimitBytes();
int NearUnsentLimitBytes();
// Replaces the quickest round trip of a peer that counts as near and returns the previous one
// (for tests: 0 treats every peer as far).
std::chrono::microseconds SetNearRoundTrip(std::chrono::microseconds bound);
}  // namespace detail

}  // namespace tessik::net
