#pragma once
// Coroutine frames and asio operation states from a small cache of each thread, for the
// coroutines and waits that come and go with every read, write or wake-up of a busy connection
// (a stream's reader and writer, a readiness wait). Elsewhere frames come from malloc: the
// build keeps asio's own frame recycling off, as its cache hands a freed frame of up to 1 KiB to
// any smaller one, and an idle connection's waiting frames would each keep such a block.
//
// Blocks go by malloc's own steps (16 bytes apart, 8 of each malloc's header), so a block here
// costs what malloc would give the same request: an idle connection's waiting frames hold no
// more than they did. A freed block is kept for the next request of its class on the thread
// that frees it, up to kMaxKeptFrameBytes a thread; past that, and above kMaxFrameSize, blocks
// go straight back to malloc. Nothing is shared between threads: no lock, no atomic.
//
// A coroutine opts in by its first parameter's type (for a member function, its class):
// `template <> inline constexpr bool pool::kPooledFrames<C> = true;` after C's declaration and
// before any of those coroutines is defined (also those in C's body), so that all of them see
// it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tessik::pool {

inline constexpr size_t kMaxFrameSize = 2040;
inline constexpr size_t kMaxKeptFrameBytes = 64 * 1024;

// A block of at least `size` bytes, aligned as operator new aligns.
void* AllocateFrame(size_t size);
// Gives back a block of AllocateFrame with the size it was asked for.
void FreeFrame(void* block, size_t size) noexcept;
// The bytes a block for `size` takes (the class size; `size` itself above kMaxFrameSize).
size_t FrameBlockSize(size_t size);
// Blocks of pooled sizes the calling thread took from malloc (not from its cache) since it
// started: tests check that it stays flat across warmed-up work.
uint64_t FreshFrames();

// An allocator on the same cache, for the state of an asio operation (asio::bind_allocator).
template <typename T>
struct FrameAllocator {
  using value_type = T;
  FrameAllocator() noexcept = default;
  template <typename U>
  FrameAllocator(const FrameAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(AllocateFrame(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { FreeFrame(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const FrameAllocator<U>&) const noexcept {
    return true;
  }
};

// Which coroutines take their frames here: those whose first parameter is a C (for member
// functions, those of class C).
template <typename C>
inline constexpr bool kPooledFrames = false;

// For a free coroutine whose frames should be pooled: its first parameter.
struct PooledFrame {};
template <>
inline constexpr bool kPooledFrames<PooledFrame> = true;

// asio's promise with its frame from the cache. It adds no member, so a handle of asio's own
// promise type names this frame as well: asio takes one from its promise, and an awaited
// coroutine is handed one (it would take no other).
template <typename T, typename Executor>
class PooledPromise : public boost::asio::detail::awaitable_frame<T, Executor> {
  using Base = boost::asio::detail::awaitable_frame<T, Executor>;

 public:
  static void* operator new(size_t size) { return AllocateFrame(size); }
  static void operator delete(void* block, size_t size) noexcept { FreeFrame(block, size); }

  using Base::await_transform;
  template <typename U>
  auto await_transform(boost::asio::awaitable<U, Executor> a) const {
    struct Awaiter {
      boost::asio::awaitable<U, Executor> awaited;
      bool await_ready() const noexcept { return awaited.await_ready(); }
      void await_suspend(std::coroutine_handle<PooledPromise> h) {
        awaited.await_suspend(std::coroutine_handle<Base>::from_address(h.address()));
      }
      U await_resume() { return awaited.await_resume(); }
    };
    return Awaiter{Base::await_transform(std::move(a))};
  }
};

}  // namespace tessik::pool

template <typename T, typename Executor, typename C, typename... Args>
requires tessik::pool::kPooledFrames<std::remove_cvref_t<C>>
struct std::coroutine_traits<boost::asio::awaitable<T, Executor>, C, Args...> {
  using promise_type = tessik::pool::PooledPromise<T, Executor>;
};
