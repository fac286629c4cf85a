#include "common/pool/alloc.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "common/buf/io_buffer.h"
#include "common/pool/drained_table.h"
#include "common/pool/packed_blocks.h"

namespace tessik::pool {
namespace {

TEST(Allocator, CapacityFollowsSizeClasses) {
  auto alloc = NewAllocator();
  struct Case {
    int64_t size;
    size_t cap;
  };
  for (auto c :
       {Case{1, 64}, Case{64, 64}, Case{65, 128}, Case{128, 128}, Case{129, 256}, Case{1500, 2048},
        Case{16384, 16384}, Case{16385, 32768}, Case{65536, 65536}, Case{65537, 65537}}) {
    Slice s = alloc->Get(c.size);
    EXPECT_EQ(s.len, static_cast<size_t>(c.size)) << c.size;
    EXPECT_EQ(s.cap, c.cap) << c.size;
    ASSERT_NE(s.data, nullptr);
    std::memset(s.data, 0xab, s.cap);  // every byte up to the capacity is usable
    EXPECT_TRUE(alloc->Put(s).has_value()) << c.size;
  }
}

TEST(Allocator, ZeroSizeAndClassIndex) {
  auto alloc = NewAllocator();
  Slice s = alloc->Get(0);
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.cap, 0u);
  EXPECT_TRUE(alloc->Put(s).has_value());
  EXPECT_EQ(ClassIndex(1), 0);
  EXPECT_EQ(ClassIndex(64), 0);
  EXPECT_EQ(ClassIndex(65), 1);
  EXPECT_EQ(ClassIndex(32768), 9);
  EXPECT_EQ(ClassIndex(65536), 10);
}

TEST(Allocator, PutRules) {
  auto alloc = NewAllocator();
  auto* odd = static_cast<uint8_t*>(std::malloc(100));
  auto bad = alloc->Put(Slice{odd, 100, 100});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "allocator Put() incorrect buffer size");
  // Undersized: dropped silently.
  EXPECT_TRUE(alloc->Put(Slice{static_cast<uint8_t*>(std::malloc(32)), 32, 32}).has_value());
  // A 128-byte block made elsewhere joins the 128-byte class and is handed out again.
  auto* foreign = static_cast<uint8_t*>(std::malloc(128));
  EXPECT_TRUE(alloc->Put(Slice{foreign, 0, 128}).has_value());
  Slice again = alloc->Get(100);
  EXPECT_EQ(again.data, foreign);
  EXPECT_EQ(again.cap, 128u);
  EXPECT_TRUE(alloc->Put(again).has_value());
}

TEST(Allocator, ReusedBlockKeepsPreviousBytes) {
  auto alloc = NewAllocator();
  Slice a = alloc->Get(1000);
  std::memset(a.data, 0x5a, a.len);
  ASSERT_TRUE(alloc->Put(a).has_value());
  Slice b = alloc->Get(1000);
  EXPECT_EQ(b.data, a.data);
  EXPECT_EQ(b.data[0], 0x5a);  // not cleared: callers write before they send
  EXPECT_TRUE(alloc->Put(b).has_value());
}

TEST(Allocator, NegativeSizeAborts) {
  EXPECT_DEATH(Get(-1), "alloc.Get: len out of range");
}

TEST(Allocator, FreshBlocksOnlyUntilWarm) {
  // Warm the calling thread's cache, then a long run of Get/Put pairs makes nothing new.
  for (int i = 0; i < 4; ++i) (void)Put(Get(32768));
  uint64_t before = FreshAllocations();
  for (int i = 0; i < 10000; ++i) {
    Slice a = Get(16384);
    Slice b = Get(32768);
    (void)Put(a);
    (void)Put(b);
  }
  EXPECT_LE(FreshAllocations() - before, 1u);
}

TEST(Allocator, ManyThreadsShareThePools) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20000; ++i) {
        Slice s = Get(64 << ((i + t) % 11));
        s.data[0] = static_cast<uint8_t>(i);
        s.data[s.len - 1] = static_cast<uint8_t>(i);
        ASSERT_TRUE(Put(s).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(GrowableBuffer, ComesBackEmpty) {
  auto b = GetBuffer();
  b->WriteString("hello world");
  uint8_t head[5];
  EXPECT_EQ(b->Read(head), 5u);
  ByteBuffer* raw = b.get();
  PutBuffer(std::move(b));
  auto again = GetBuffer();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Len(), 0u);
  PutBuffer(std::move(again));
}

TEST(IOBuffer, NewPacketAndRelease) {
  buf::IOBuffer p = buf::NewPacket();
  EXPECT_EQ(p.Cap(), 16384u);
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.Start(), 0u);
  EXPECT_TRUE(p.Managed());
  uint8_t* storage = p.Bytes().data();
  p.Release();
  EXPECT_FALSE(p.HasStorage());
  // The block went back to its class: the next 16 KiB request on this thread gets it.
  Slice s = Get(16384);
  EXPECT_EQ(s.data, storage);
  (void)Put(s);
}

TEST(IOBuffer, Forms) {
  EXPECT_FALSE(buf::NewSize(0).HasStorage());
  buf::IOBuffer small = buf::NewSize(100);
  EXPECT_TRUE(small.Managed());
  EXPECT_EQ(small.Cap(), 100u);
  buf::IOBuffer big = buf::NewSize(70000);
  EXPECT_FALSE(big.Managed());
  EXPECT_EQ(big.Cap(), 70000u);

  uint8_t storage[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  buf::IOBuffer with = buf::With(storage);
  EXPECT_TRUE(with.IsEmpty());
  EXPECT_EQ(with.Cap(), 8u);
  buf::IOBuffer as = buf::As(storage);
  EXPECT_EQ(as.Len(), 8u);
  EXPECT_FALSE(as.Managed());

  buf::IOBuffer b = buf::NewSize(64);
  b.Reset(16);
  b.Reserve(8);
  EXPECT_EQ(b.FreeLen(), 64u - 16 - 8);
  b.WriteString("payload");
  auto header = b.ExtendHeader(2);
  header[0] = 'h';
  header[1] = ':';
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.Bytes().data()), b.Len()), "h:payload");
  b.OverCap(8);
  EXPECT_EQ(b.Cap(), 64u);
  b.Advance(2);
  b.Truncate(3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.Bytes().data()), b.Len()), "pay");

  std::vector<buf::IOBuffer> many;
  many.push_back(buf::NewSize(10));
  many.push_back(buf::NewSize(20));
  buf::ReleaseMulti(many);
  EXPECT_FALSE(many[0].HasStorage());
  EXPECT_FALSE(many[1].HasStorage());
}

TEST(IOBuffer, HoldersKeepStorage) {
  buf::IOBuffer b = buf::NewSize(100);
  b.IncRef();
  b.Release();
  EXPECT_TRUE(b.HasStorage());
  b.DecRef();
  b.Release();
  EXPECT_FALSE(b.HasStorage());
}

TEST(IOBuffer, MustStopsOnFirstError) {
  std::vector<Status> ok(2);
  buf::Must(ok);
  std::vector<Status> bad{Status{}, Fail("write failed")};
  EXPECT_DEATH(buf::Must(bad), "write failed");
}

// Erased one at a time, as connections close, with the check after each erase.
TEST(ShrinkDrained, AGrownTableGivesItsRoomBackOnceMostlyEmpty) {
  struct Case {
    int peak, left;
    bool shrinks;
  };
  for (auto c : {Case{5000, 0, true}, Case{5000, 100, true}, Case{5000, 1000, false},
                 Case{40, 0, false}}) {
    boost::unordered_flat_map<int, int> table;
    for (int i = 0; i < c.peak; ++i) table.emplace(i, -i);
    const size_t grown = table.bucket_count();
    for (int i = c.left; i < c.peak; ++i) {
      table.erase(i);
      ShrinkDrained(table);
    }
    if (c.shrinks) {
      // Room for at most eight times what is left, not for the peak.
      EXPECT_LE(table.bucket_count(), std::max<size_t>(64, 8 * (c.left + 1))) << c.left;
      EXPECT_LT(table.bucket_count(), grown / 8) << c.left;
    } else {
      EXPECT_EQ(table.bucket_count(), grown) << c.peak << " " << c.left;
    }
    ASSERT_EQ(table.size(), static_cast<size_t>(c.left));
    for (int i = 0; i < c.left; ++i) EXPECT_EQ(table.at(i), -i);
  }
}

TEST(PackedBlocks, PacksBlocksBackToBackAndReusesWhatComesBack) {
  struct Case {
    size_t size, align, stride;
  };
  for (auto c : {Case{1, 1, 8}, Case{168, 8, 168}, Case{100, 64, 128}, Case{24, 16, 32}}) {
    PackedBlocks blocks(c.size, c.align);
    EXPECT_EQ(blocks.BlockSize(), c.stride) << c.size;
    // More than one chunk's worth: all distinct, aligned, writable; neighbours a stride apart.
    std::vector<std::byte*> got;
    std::set<std::byte*> distinct;
    for (int i = 0; i < 3000; ++i) {
      auto* p = static_cast<std::byte*>(blocks.Get());
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u) << c.size;
      std::memset(p, 0xab, c.size);
      got.push_back(p);
      distinct.insert(p);
    }
    EXPECT_EQ(distinct.size(), got.size()) << c.size;
    EXPECT_EQ(got[1] - got[0], static_cast<ptrdiff_t>(c.stride)) << c.size;
    EXPECT_EQ(blocks.Live(), got.size());
    // A block given back is the next one handed out, before any fresh storage.
    blocks.Put(got[7]);
    EXPECT_EQ(blocks.Get(), got[7]);
    for (auto* p : got) blocks.Put(p);
    EXPECT_EQ(blocks.Live(), 0u);
  }
}

TEST(PackedBlocks, ThreadsShareOnePool) {
  PackedBlocks blocks(48, 8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&blocks, t] {
      std::vector<void*> mine;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 50; ++i) {
          void* p = blocks.Get();
          std::memset(p, t, 48);
          mine.push_back(p);
        }
        for (void* p : mine) {
          // Nobody else wrote into a block this thread holds.
          EXPECT_EQ(*static_cast<unsigned char*>(p), static_cast<unsigned char>(t));
          blocks.Put(p);
        }
        mine.clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(blocks.Live(), 0u);
}

// The reactors take each socket's state from SocketStates(), not from the heap among the
// connection's own blocks, and give it back when they go.
TEST(PackedBlocks, ReactorStatesOfSocketsComeFromTheSocketPool) {
#if !defined(BOOST_ASIO_HAS_EPOLL)
  GTEST_SKIP() << "only the epoll reactor keeps a state per socket";
#endif
  auto& states = PackedBlocks::SocketStates();
  size_t before = states.Live();
  {
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> sockets;
    for (int i = 0; i < 3; ++i) {
      sockets.emplace_back(io);
      sockets.back().open(boost::asio::ip::tcp::v4());
    }
    // A reactor of its own: its pool is empty, so each socket's state is new.
    EXPECT_GE(states.Live(), before + 3);
  }
  EXPECT_LE(states.Live(), before);
}

}  // namespace
}  // namespace tessik::pool
