#pragma once
// Epoch-based reclamation for the lock-free readers of the concurrent map.
//
// A reader brackets every access to shared nodes with a `Guard`. A writer that unlinks a
// node hands it to `Retire` instead of freeing it; the node is freed only after every
// thread that was inside a guard at the moment of retirement has left it (two advances of
// the global epoch). Readers therefore never touch freed memory, and they pay one store to
// a thread-private, cache-line-sized slot per guard: nothing is shared between readers, so
// reads scale with the number of cores.
//
// Guards nest. A thread inside a guard never waits for reclamation; a guard held for a long
// time only delays frees (memory grows, nothing blocks). Reclamation runs every few
// retirements and every few guard exits while something waits; retired nodes of a thread
// that exits are handed to the next thread that reclaims.
// All functions may be called from any thread.

#include <atomic>
#include <cstdint>

namespace tessik::xsync::epoch {

struct ThreadRecord;

namespace detail {
ThreadRecord* RegisterThread();
void Enter(ThreadRecord* record);
void Leave(ThreadRecord* record);
inline thread_local ThreadRecord* tlsRecord = nullptr;
}  // namespace detail

class Guard {
 public:
  Guard() {
    record_ = detail::tlsRecord;
    if (record_ == nullptr) record_ = detail::RegisterThread();
    detail::Enter(record_);
  }
  ~Guard() { detail::Leave(record_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  ThreadRecord* record_;
};

using Deleter = void (*)(void*);

// Frees `object` with `deleter` once no guard that could still see it is active. The
// caller must already have made `object` unreachable for new readers.
void Retire(void* object, Deleter deleter);

// As `Retire`, for large or rare objects (whole tables): the node waits in a shared list
// that any thread frees when it reclaims, so it does not stay with a thread that may never
// retire again.
void RetireShared(void* object, Deleter deleter);

// Advances the epoch as far as the active guards allow and frees what became safe to free.
// Reclamation also runs by itself every few retirements; tests call this to observe it.
void Reclaim();

}  // namespace tessik::xsync::epoch
