#include "tunnel/statistic/statistic.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/utils/json.h"
#include "testing/chained_conn.h"
#include "testing/run_task.h"

namespace tessik::statistic {
namespace {

// The threads a connection was closed on, in order.
struct Closes {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  size_t Count() {
    std::lock_guard lock(mu);
    return threads.size();
  }
};

// Accepts every write; each read gives two bytes. A refusing one fails every read and write.
// With `closes`, notes each Close there.
class SinkConn final : public net::Conn {
 public:
  explicit SinkConn(bool refuse = false, std::shared_ptr<Closes> closes = nullptr)
      : refuse_(refuse), closes_(std::move(closes)) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (refuse_) co_return Fail(ErrNetClosing());
    co_return std::min<size_t>(2, b.size());
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (refuse_) co_return Fail(ErrNetClosing());
    co_return b.size();
  }
  Status Close() override {
    if (closes_ != nullptr) {
      std::lock_guard lock(closes_->mu);
      closes_->threads.push_back(std::this_thread::get_id());
    }
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  bool refuse_;
  std::shared_ptr<Closes> closes_;
};

std::unique_ptr<constant::Conn> Chained(constant::Chain chain, bool refuse = false) {
  return std::make_unique<testing::ChainedConn>(std::make_unique<SinkConn>(refuse),
                                                std::move(chain), "1.2.3.4:80");
}

TEST(StatisticTest, SnapshotJsonAndCounting) {
  Manager m;
  nlohmann::ordered_json empty;
  to_json(empty, m.GetSnapshot());
  EXPECT_EQ(empty.dump(), R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");

  int joined = 0;
  m.SetJoinHook([&](const TrackerPtr&) { ++joined; });
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "web.test";
  auto t = NewTCPTracker(Chained({"DIRECT"}), m, md, nullptr, 5, 0, true);
  EXPECT_EQ(joined, 1);
  EXPECT_EQ(md->RemoteDst, "1.2.3.4:80");
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{5, 0}));

  testing::RunTask([&]() -> Task<int> {
    uint8_t out[3] = {1, 2, 3};
    (void)co_await t->Write(out);
    uint8_t in[8];
    (void)co_await t->Read(in);
    co_return 0;
  }());
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{8, 2}));
  // DIRECT traffic is not proxied traffic.
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{0, 0}));
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{8, 2}));
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));

  nlohmann::ordered_json j;
  to_json(j, m.GetSnapshot());
  ASSERT_EQ(j["connections"].size(), 1u);
  const auto& c = j["connections"][0];
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start",
                                            "chains", "providerChains", "rule", "rulePayload"}));
  EXPECT_EQ(c["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(c["upload"], 8);
  EXPECT_EQ(c["download"], 2);
  EXPECT_EQ(c["chains"], nlohmann::ordered_json::array({"DIRECT"}));
  EXPECT_EQ(c["rule"], "");
  EXPECT_EQ(c["metadata"]["host"], "web.test");

  // Closing from the table closes the socket; the owner's Close removes the entry.
  std::string id = c["id"];
  ASSERT_NE(m.Get(id), nullptr);
  EXPECT_TRUE(t->Close());
  EXPECT_EQ(m.Get(id), nullptr);

  m.ResetStatistic();
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(StatisticTest, ProxiedAndUncountedTrackers) {
  Manager m;
  auto proxied = NewTCPTracker(Chained({"node-1", "Proxy"}), m, nullptr, nullptr, 4, 0, true);
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{4, 0}));
  // Not pushed: listed, but the totals stay.
  auto quiet = NewTCPTracker(Chained({}), m, nullptr, nullptr, 7, 0, false);
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{4, 0}));
  EXPECT_EQ(m.GetSnapshot().Connections.size(), 2u);
  int closed = 0;
  m.Range([&](const TrackerPtr& t) {
    t->Close();
    ++closed;
    return true;
  });
  EXPECT_EQ(closed, 2);
  quiet.reset();
  proxied.reset();
  EXPECT_TRUE(m.GetSnapshot().Connections.empty());
}

// A read or a write that fails moved nothing, and counts nothing; a buffer write is the one
// exception: it counts the length it was handed, whether or not the write went through.
TEST(StatisticTest, FailedReadsAndWritesCountOnlyAHandedOverBuffer) {
  using Op = std::function<Task<void>(constant::Conn&)>;
  struct Case {
    std::string name;
    Op op;
    int64_t upload;
  };
  const std::vector<Case> ops = {
      {"Write",
       [](constant::Conn& c) -> Task<void> {
         uint8_t out[3] = {1, 2, 3};
         (void)co_await c.Write(out);
       },
       0},
      {"WriteBuffer",
       [](constant::Conn& c) -> Task<void> {
         uint8_t out[5] = {1, 2, 3, 4, 5};
         (void)co_await c.WriteBuffer(buf::IOBuffer::View(out));
       },
       5},
      {"Read",
       [](constant::Conn& c) -> Task<void> {
         uint8_t in[8];
         (void)co_await c.Read(in);
       },
       0},
      {"ReadBuffer",
       [](constant::Conn& c) -> Task<void> {
         uint8_t in[8];
         auto b = buf::IOBuffer::Over(in);
         (void)co_await c.ReadBuffer(b);
       },
       0},
  };
  for (const auto& [name, op, upload] : ops) {
    Manager m;
    auto t = NewTCPTracker(Chained({"Proxy"}, true), m, nullptr, nullptr, 0, 0, true);
    testing::RunTask([&]() -> Task<int> {
      co_await op(*t);
      co_return 0;
    }());
    EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{upload, 0})) << name;
    auto info = InfoOf(t.get());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->UploadTotal.Load(), upload) << name;
    EXPECT_EQ(info->DownloadTotal.Load(), 0) << name;
  }
}

// Workers join and leave at once: the table lists exactly the open connections, finds each by
// id and none of the closed ones.
TEST(StatisticTest, TableUnderConcurrentJoinsAndLeaves) {
  Manager m;
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::vector<std::vector<std::unique_ptr<constant::Conn>>> open(kThreads);
  std::vector<std::vector<std::string>> closedIds(kThreads);
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto t = NewTCPTracker(Chained({"DIRECT"}), m, nullptr, nullptr, 0, 0, true);
        if (i % 2 == 0) {
          open[w].push_back(std::move(t));
          continue;
        }
        closedIds[w].push_back(InfoOf(t.get())->UUID.String());
        EXPECT_TRUE(t->Close());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.GetSnapshot().Connections.size(), size_t{kThreads * kEach / 2});
  for (int w = 0; w < kThreads; ++w) {
    for (const auto& conn : open[w]) {
      auto id = InfoOf(conn.get())->UUID.String();
      auto found = m.Get(id);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Info(), InfoOf(conn.get()));
    }
    for (const auto& id : closedIds[w]) EXPECT_EQ(m.Get(id), nullptr);
  }
  size_t visited = 0;
  m.Range([&](const TrackerPtr& t) {
    t->Close();
    ++visited;
    return true;
  });
  EXPECT_EQ(visited, size_t{kThreads * kEach / 2});
  open.clear();
  EXPECT_TRUE(m.GetSnapshot().Connections.empty());
}

// Runs `fn` on the only worker of `w` and waits for it.
void OnWorker(Workers& w, std::function<void()> fn) {
  std::promise<void> done;
  boost::asio::post(w.At(0), [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

// A connection is relayed by one worker, which reads its descriptors' numbers and then uses
// them: the table's Close, called from any other thread (the app's or the controller's), is
// carried out on that worker, and not at all once the owner has closed by then.
TEST(StatisticTest, ClosingFromTheTableRunsOnTheConnectionsWorker) {
  Workers w(1);
  std::thread::id worker;
  OnWorker(w, [&] { worker = std::this_thread::get_id(); });
  for (bool ownerClosesFirst : {false, true}) {
    SCOPED_TRACE(ownerClosesFirst ? "the owner closes first" : "open when closed");
    Manager m;
    auto seen = std::make_shared<Closes>();
    std::unique_ptr<constant::Conn> conn;
    OnWorker(w, [&] {
      conn = NewTCPTracker(
          std::make_unique<testing::ChainedConn>(std::make_unique<SinkConn>(false, seen),
                                                 constant::Chain{"DIRECT"}, "1.2.3.4:80"),
          m, nullptr, nullptr, 0, 0, true);
    });
    TrackerPtr tracker = m.Get(InfoOf(conn.get())->UUID.String());
    ASSERT_NE(tracker, nullptr);
    // The worker is held while the table's Close is asked for: on this thread, Close itself
    // closes nothing.
    std::promise<void> hold;
    boost::asio::post(w.At(0), [f = hold.get_future().share()] { f.wait(); });
    if (ownerClosesFirst) boost::asio::post(w.At(0), [&] { conn.reset(); });
    tracker->Close();
    EXPECT_EQ(seen->Count(), 0u);
    hold.set_value();
    OnWorker(w, [] {});
    // The owner's own close of its connection, or the table's, and no second one.
    ASSERT_EQ(seen->Count(), 1u);
    EXPECT_EQ(seen->threads[0], worker);
    OnWorker(w, [&] { conn.reset(); });
  }
}

// The table keys ids by a few of their bytes: ids alike there are still told apart, and any
// other text asked for is simply not found.
TEST(StatisticTest, IdsAlikeInTheirKeyedBytesStayApart) {
  Manager m;
  std::vector<TrackerPtr> trackers;
  for (uint8_t middle = 0; middle < 40; ++middle) {
    utils::UUID id;
    id.bytes.fill(0xab);
    id.bytes[7] = middle;  // inside the id text, away from its first and last 8 bytes
    trackers.push_back(std::make_shared<Tracker>(id, [] {}));
    m.Join(trackers.back());
  }
  for (const auto& t : trackers) {
    EXPECT_EQ(m.Get(t->Info()->UUID.String()), t);
    EXPECT_EQ(t->ID(), t->Info()->UUID.String());
  }
  for (const char* other : {"", "abc", "abababab-abab-abab-abab-abababababab0"}) {
    EXPECT_EQ(m.Get(other), nullptr) << other;
  }
  m.Leave(trackers[3]->ID());
  EXPECT_EQ(m.Get(trackers[3]->Info()->UUID.String()), nullptr);
  EXPECT_EQ(m.Get(trackers[4]->Info()->UUID.String()), trackers[4]);
  EXPECT_EQ(m.GetSnapshot().Connections.size(), trackers.size() - 1);
  for (const auto& t : trackers) m.Leave(t->ID());
}

// The list is written directly; it must read byte for byte as the document dumped by the JSON
// writer, for every field and for values that need escaping or replacing.
TEST(StatisticTest, DirectJsonMatchesTheDocument) {
  auto full = std::make_shared<constant::Metadata>();
  full->NetWork = constant::NetWork::UDP;
  full->Type = constant::Type::SOCKS5;
  full->SrcIP = *net::IpAddr::Parse("192.0.2.1");
  full->DstIP = *net::IpAddr::Parse("2001:db8::1");
  full->InIP = *net::IpAddr::Parse("127.0.0.1");
  full->SrcGeoIP = std::vector<std::string>{"cn", "<lan>"};
  full->DstGeoIP = std::vector<std::string>{};
  full->SrcIPASN = "AS1 & co";
  full->SrcPort = 65535;
  full->DstPort = 443;
  full->InPort = 7890;
  full->InName = "mixed";
  full->InUser = "u\"s\\er";
  full->Host = "bad\xff\xfeutf8.test";
  full->DNSMode = constant::DNSMode::FakeIP;
  full->Uid = 4294967295u;
  full->Process = "节点";
  full->ProcessPath = "/usr/bin/a\tb";
  full->SpecialProxy = "P";
  full->SpecialRules = "r";
  full->RemoteDst = "1.2.3.4:443";
  full->DSCP = 63;
  full->SniffHost = "line\xe2\x80\xa8sep\x01";

  // Plain text, addresses of every length, the widest numbers and empty lists: written in one
  // pass into room made for it, which must hold the widest.
  auto plain = std::make_shared<constant::Metadata>();
  plain->Type = constant::Type::TUNNEL;
  plain->SrcIP = *net::IpAddr::Parse("255.255.255.255");
  plain->DstIP = *net::IpAddr::Parse("2001:db8:1234:5678:9abc:def0:ffff:ffff");
  plain->InIP = *net::IpAddr::Parse("::ffff:255.255.255.255");
  plain->SrcGeoIP = std::vector<std::string>{};
  plain->SrcPort = 65535;
  plain->DstPort = 65535;
  plain->InPort = 65535;
  plain->InName = "tunnel-127.0.0.1:7000";
  plain->Host = "example.test";
  plain->Uid = 4294967295u;
  plain->DSCP = 255;
  plain->ProcessPath = std::string(300, 'p');
  plain->RemoteDst = "[2001:db8::1]:443";

  auto zoned = std::make_shared<constant::Metadata>();
  zoned->SrcIP = *net::IpAddr::Parse("fe80::1%e\"th0");
  zoned->DstIP = *net::IpAddr::Parse("::ffff:198.51.100.7");
  auto info = [](constant::MetadataPtr md, constant::Chain chain, std::string rule) {
    auto i = std::make_shared<TrackerInfo>();
    i->UUID = utils::NewUUIDV4();
    i->Metadata = std::move(md);
    i->UploadTotal.Add(int64_t{1} << 40);
    i->DownloadTotal.Add(3);
    i->Start = std::chrono::system_clock::now();
    i->ProviderChain = chain;
    i->Chain = std::move(chain);
    i->Rule = std::move(rule);
    i->RulePayload = "example.test<>";
    return i;
  };
  const Snapshot cases[] = {
      {},
      {.DownloadTotal = -1, .UploadTotal = INT64_MAX, .Connections = {}, .Memory = UINT64_MAX},
      {.DownloadTotal = 10,
       .UploadTotal = 20,
       .Connections = {info(full, {"a/b<&>", "PROXY"}, "DomainSuffix"), info(nullptr, {}, ""),
                       info(std::make_shared<constant::Metadata>(), {"DIRECT"}, "Match"),
                       info(plain, {"DIRECT"}, "Match"), info(zoned, {}, "")},
       .Memory = 5},
  };
  for (const auto& s : cases) {
    nlohmann::ordered_json document;
    to_json(document, s);
    EXPECT_EQ(SnapshotJSON(s), utils::DumpJSON(document));
    for (const auto& c : s.Connections) {
      nlohmann::ordered_json one;
      to_json(one, *c);
      std::string direct;
      AppendJSON(direct, *c);
      EXPECT_EQ(direct, utils::DumpJSON(one));
    }
  }
}

}  // namespace
}  // namespace tessik::statistic
