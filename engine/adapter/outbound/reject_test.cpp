#include "adapter/outbound/reject.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/direct.h"
#include "common/buf/io_buffer.h"
#include "common/net/copy.h"
#include "common/sync/latch.h"
#include "component/resolver/facade.h"
#include "component/resolver/hosts.h"
#include "testing/run_task.h"
#include "testing/wait.h"

namespace tessik::outbound {
namespace {

MetadataPtr TcpTo(std::string host, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->DstPort = port;
  return m;
}

TEST(RejectTest, EndsAtOnceAndSwallowsDatagrams) {
  auto reject = NewReject();
  auto c = testing::RunTask(reject->DialContext(context::Background(), TcpTo("web.test", 80)));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"REJECT"}));
  uint8_t buf[16];
  auto r = testing::RunTask((*c)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF()));
  auto w = testing::RunTask((*c)->Write(buf));
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrEOF()));
  EXPECT_TRUE((*c)->Close());

  // A datagram to a name gets 0.0.0.0 without any lookup (the name does not exist).
  auto m = TcpTo("no-such-host.invalid", 53);
  m->NetWork = constant::NetWork::UDP;
  auto pc = testing::RunTask(reject->ListenPacketContext(context::Background(), m));
  ASSERT_TRUE(pc);
  EXPECT_EQ(m->DstIP.String(), "0.0.0.0");
  std::vector<uint8_t> packet(1200, 7);
  auto sent = testing::RunTask((*pc)->WriteTo(packet, net::Addr::Udp(m->DstIP, 53)));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 1200u);
  auto got = testing::RunTask((*pc)->WaitReadFrom());
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrEOF()));

  auto other = TcpTo("no-such-host.invalid", 53);
  ASSERT_TRUE(testing::RunTask(reject->ResolveUDP(context::Background(), other)));
  EXPECT_EQ(other->DstIP.String(), "0.0.0.0");
}

TEST(RejectTest, KindsAndIds) {
  struct Case {
    std::shared_ptr<Reject> adapter;
    std::string name, type;
  } cases[] = {
      {NewReject(), "REJECT", "Reject"},
      {NewRejectDrop(), "REJECT-DROP", "RejectDrop"},
      {NewPass(), "PASS", "Pass"},
      {NewRejectWithOption({.Basic = {.ProviderName = "sub1"}, .Name = "block"}), "block",
       "Reject"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.adapter->Name(), c.name);
    EXPECT_TRUE(c.adapter->SupportUDP());
    EXPECT_FALSE(c.adapter->SupportUOT());
    EXPECT_FALSE(c.adapter->IsL3Protocol({}));
    EXPECT_EQ(c.adapter->ProxyInfo().ProviderName, "");
    auto json = nlohmann::json::parse(*c.adapter->MarshalJSON());
    EXPECT_EQ(json["type"], c.type);
    if (c.name == "PASS") {
      EXPECT_EQ(json["id"], "00000000-0000-0000-0000-000000000000");
    }
  }
}

// The drop wait comes from a sleeper the test releases; the connection's plain read ends at
// once and its buffer-aware read only when the sleeper lets it, closed or not.
TEST(RejectTest, DropHoldsTheBufferAwareRead) {
  auto release = std::make_shared<sync::Latch>(1);
  std::atomic<int> asked{0};
  std::chrono::steady_clock::duration asked_for{};
  SetDropSleeper([&, release](std::chrono::steady_clock::duration d) -> Task<Status> {
    asked_for = d;
    ++asked;
    return release->Wait();
  });
  auto executor = Workers::Default().Next();
  auto c =
      BlockOn(executor, NewRejectDrop()->DialContext(context::Background(), TcpTo("web.test", 80)));
  ASSERT_TRUE(c);
  std::shared_ptr<constant::Conn> shared = std::move(*c);
  uint8_t small[8];
  auto plain = BlockOn(executor, shared->Read(small));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), ErrEOF()));

  std::atomic<bool> done{false};
  // The relay reads the connection beneath the pass-through wrappers, as here.
  net::Conn* reader = net::UnwrapReader(shared.get());
  Spawn(executor, [shared, reader, &done]() -> Task<void> {
    buf::IOBuffer buffer = buf::IOBuffer::New(512);
    auto st = co_await reader->ReadBuffer(buffer);
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrEOF()));
    }
    done = true;
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return asked.load() == 1; }));
  EXPECT_EQ(asked_for, std::chrono::seconds(60));
  EXPECT_FALSE(done.load());
  release->CountDown();
  EXPECT_TRUE(testing::WaitUntil([&] { return done.load(); }));

  // Closing does not end a pending wait: the relay closes this side once the client's first
  // bytes fail to go out, and the client must still be held.
  auto later = std::make_shared<sync::Latch>(1);
  SetDropSleeper([later](std::chrono::steady_clock::duration) { return later->Wait(); });
  done = false;
  Spawn(executor, [shared, reader, &done]() -> Task<void> {
    buf::IOBuffer buffer = buf::IOBuffer::New(512);
    (void)co_await reader->ReadBuffer(buffer);
    done = true;
  });
  // Runs after the read above has suspended: both are queued on the one worker.
  BlockOn(executor, [shared]() -> Task<void> {
    (void)shared->Close();
    co_return;
  }());
  BlockOn(executor, []() -> Task<void> { co_return; }());
  EXPECT_FALSE(done.load());
  later->CountDown();
  EXPECT_TRUE(testing::WaitUntil([&] { return done.load(); }));
  SetDropSleeper(nullptr);
}

TEST(DirectTest, FormsAndAnswers) {
  auto direct = NewDirect();
  auto compatible = NewCompatible();
  auto own = NewDirectWithOption({.Basic = {.Interface = "lo",
                                            .IPVersion = constant::DNSPrefer::IPv6Only,
                                            .DialerProxy = "elsewhere",
                                            .ProviderName = "sub1"},
                                  .Name = "local"});
  EXPECT_EQ(direct->Name(), "DIRECT");
  EXPECT_EQ(compatible->Name(), "COMPATIBLE");
  EXPECT_EQ(nlohmann::json::parse(*compatible->MarshalJSON())["type"], "Compatible");
  EXPECT_EQ(own->Name(), "local");
  for (const auto& a : {direct, compatible, own}) {
    EXPECT_TRUE(a->IsL3Protocol({}));
    EXPECT_TRUE(a->SupportUDP());
    EXPECT_FALSE(a->SupportUOT());
    EXPECT_EQ(a->Addr(), "");
    EXPECT_EQ(a->ProxyInfo().DialerProxy, "");
  }
  EXPECT_EQ(own->ProxyInfo().ProviderName, "sub1");
  EXPECT_EQ(direct->ProxyInfo().ProviderName, "");
  EXPECT_EQ(own->DialOptions().size(), 2u);  // interface, IPv6 only

  // With DNS off a flow keeps the address it has; a name alone is resolved.
  auto m = TcpTo("name.test", 53);
  m->DstIP = *net::IpAddr::Parse("10.1.1.1");
  ASSERT_TRUE(testing::RunTask(direct->ResolveUDP(context::Background(), m)));
  EXPECT_EQ(m->DstIP.String(), "10.1.1.1");
  auto trie = std::make_shared<trie::DomainTrie<resolver::HostValue>>();
  ASSERT_TRUE(trie->Insert("name.test", *resolver::NewHostValue({"127.0.0.2"})));
  resolver::SetConfiguredHosts(std::make_shared<resolver::Hosts>(trie));
  auto name = TcpTo("name.test", 53);
  auto resolved = testing::RunTask(direct->ResolveUDP(context::Background(), name));
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(name->DstIP.String(), "127.0.0.2");
  resolver::SetConfiguredHosts(nullptr);
  auto bad = TcpTo("no-such-host.invalid", 53);
  auto failed = testing::RunTask(direct->ResolveUDP(context::Background(), bad));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("can't resolve ip: "));
}

}  // namespace
}  // namespace tessik::outbound
