// The early handshake: the codec's payloads checked on their own (tables, clock, replay,
// nonce), and the key exchange riding on the tunnel's opening exchange in every tunnel mode,
// where the server reads no hello after the tunnel stands.

#include "transport/sudoku/early.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "common/base64/base64.h"
#include "common/httpclient/transport.h"
#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "testing/peer_process.h"
#include "testing/run_task.h"
#include "testing/tshark.h"
#include "testing/wait.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/httpmask_tunnel.h"
#include "transport/sudoku/obfs/httpmask/auth.h"

namespace tessik::sudoku {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

TablePtr EarlyTable(const std::string& key, const std::string& pattern = "") {
  auto tables = NewTablesWithCustomPatterns(key, "prefer_entropy", pattern, {});
  EXPECT_TRUE(tables) << tables.error().Text();
  return tables->front();
}

EarlyCodecConfig EarlyConfig() {
  return {.PSK = "early-seed", .AEAD = "aes-128-gcm", .PaddingMin = 5, .PaddingMax = 20};
}

std::shared_ptr<EarlyClientState> NewClient(const TablePtr& table, uint32_t features = 0x17) {
  auto state = testing::RunTask(
      NewEarlyClientState(EarlyConfig(), table, table->hint, true, {1, 2, 3}, features));
  EXPECT_TRUE(state) << state.error().Text();
  return *state;
}

Result<std::shared_ptr<EarlyServerState>> Serve(const std::vector<TablePtr>& tables,
                                                const Bytes& payload,
                                                const EarlyReplayCheck& allow = nullptr) {
  return testing::RunTask(ProcessEarlyClientPayload(EarlyConfig(), allow, tables, payload));
}

Task<void> EchoAll(std::shared_ptr<net::Conn> conn) {
  Bytes buf(16384);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n || !co_await conn->Write(std::span(buf).first(*n))) co_return;
  }
}

Task<void> WriteAllOf(std::shared_ptr<net::Conn> conn, Bytes data) {
  (void)co_await conn->Write(data);
}

// Sends a request and takes whatever comes back until the end.
Task<void> WriteThenDrain(std::shared_ptr<net::Conn> conn, Bytes data,
                          std::shared_ptr<std::string> got) {
  (void)co_await conn->Write(data);
  Bytes buf(4096);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) co_return;
    got->append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(SudokuEarly, TablesFeaturesAndNonce) {
  const TablePtr a = EarlyTable("early-seed"), b = EarlyTable("early-seed", "xpxvvpvv"),
                 c = EarlyTable("other-seed");
  auto client = NewClient(a);
  ASSERT_FALSE(client->RequestPayload.empty());
  for (const auto& tables : std::vector<std::vector<TablePtr>>{{a}, {b, a}, {c, b, a}}) {
    auto server = Serve(tables, client->RequestPayload);
    ASSERT_TRUE(server) << server.error().Text();
    EXPECT_EQ(server->get()->table, a);
    EXPECT_EQ(server->get()->UserHash, "0102030000000000");
  }
  // Without the client's table every table fails and the first one's error is the answer.
  auto onlyB = Serve({b}, client->RequestPayload);
  auto both = Serve({b, c}, client->RequestPayload);
  ASSERT_FALSE(onlyB);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), onlyB.error().Text());
  EXPECT_EQ(Serve({a}, {}).error().Text(), "empty early payload");
  EXPECT_EQ(Serve({}, client->RequestPayload).error().Text(), "no tables configured");

  // Before an answer the stream cannot be keyed; the right answer keys it.
  auto [x, y] = deadline::Pipe();
  EXPECT_EQ(client->WrapConn(std::move(x)).error().Text(), "early handshake not completed");
  auto server = Serve({a}, client->RequestPayload);
  ASSERT_TRUE(server);
  // Another client's answer carries another nonce.
  auto stranger = NewClient(a);
  auto other = Serve({a}, stranger->RequestPayload);
  ASSERT_TRUE(other);
  EXPECT_EQ(testing::RunTask(client->ProcessResponse(other->get()->ResponsePayload)).error().Text(),
            "early handshake nonce mismatch");
  EXPECT_FALSE(client->Ready());
  auto st = testing::RunTask(client->ProcessResponse(server->get()->ResponsePayload));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(client->Ready());

  // The server's answer selects the features both know.
  for (auto [offered, selected] : {std::pair{0x17u, 0x17u}, {0x08u, 0u}, {0xFFu, 0x17u}}) {
    auto c2 = NewClient(a, offered);
    auto s2 = Serve({a}, c2->RequestPayload);
    ASSERT_TRUE(s2);
    auto memory = std::make_unique<earlyMemoryConn>(s2->get()->ResponsePayload);
    auto obfsConfig = ProtocolConfig{};
    obfsConfig.PaddingMin = 5;
    obfsConfig.PaddingMax = 20;
    const auto psk = derivePSKDirectionalBases("early-seed");
    auto record = crypto::NewRecordConn(buildClientObfsConn(std::move(memory), obfsConfig, a),
                                        "aes-128-gcm", psk.c2s, psk.s2c);
    ASSERT_TRUE(record);
    auto msg = testing::RunTask(ReadKIPMessage(record->get()));
    ASSERT_TRUE(msg);
    auto sh = DecodeKIPServerHelloPayload(msg->Payload);
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->SelectedFeats, selected) << offered;
  }
}

TEST(SudokuEarly, ClockSkewIsCheckedBeforeReplay) {
  const TablePtr table = EarlyTable("early-seed");
  // The hello is stamped on the same frozen clock the server reads: the wall clock crossing a
  // second between the two would turn 60 s into 61.
  const auto sent = std::chrono::system_clock::now();
  auto at = [sent](int seconds) {
    setKIPClockForTest([sent, seconds] { return sent + std::chrono::seconds(seconds); });
  };
  at(0);
  auto client = NewClient(table);
  handshakeReplayProtector seen;
  EarlyReplayCheck allow = [&seen](const std::string& user, auto now, const auto& nonce) {
    return seen.allow(user, now, nonce);
  };
  at(61);
  EXPECT_EQ(Serve({table}, client->RequestPayload, allow).error().Text(), "time skew/replay");
  at(-61);
  EXPECT_EQ(Serve({table}, client->RequestPayload, allow).error().Text(), "time skew/replay");
  // The stale tries were not recorded: the hello is taken once within the window.
  at(60);
  EXPECT_TRUE(Serve({table}, client->RequestPayload, allow));
  at(30);
  EXPECT_EQ(Serve({table}, client->RequestPayload, allow).error().Text(), "replay detected");
  setKIPClockForTest(nullptr);
}

TEST(SudokuEarly, SessionLayersCarryBytesBothWays) {
  const TablePtr table = EarlyTable("early-seed");
  for (bool pure : {false, true}) {
    SCOPED_TRACE(pure);
    EarlyCodecConfig cfg = EarlyConfig();
    cfg.EnablePureDownlink = pure;
    auto client = testing::RunTask(NewEarlyClientState(cfg, table, table->hint, true, {}, 0x17));
    ASSERT_TRUE(client);
    auto server = testing::RunTask(
        ProcessEarlyClientPayload(cfg, nullptr, {table}, (*client)->RequestPayload));
    ASSERT_TRUE(server);
    ASSERT_TRUE(testing::RunTask((*client)->ProcessResponse((*server)->ResponsePayload)));
    auto [x, y] = deadline::Pipe();
    auto up = (*client)->WrapConn(std::move(x));
    auto down = (*server)->WrapConn(std::move(y));
    ASSERT_TRUE(up && down);
    Bytes data(200000);
    std::mt19937 rng(3);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::shared_ptr<net::Conn> upConn = std::move(*up), downConn = std::move(*down);
    auto run = [&]() -> Task<bool> {
      Spawn(co_await asio::this_coro::executor, EchoAll(downConn));
      Spawn(co_await asio::this_coro::executor, WriteAllOf(upConn, data));
      Bytes got(data.size());
      auto st = co_await net::ReadFull(*upConn, got);
      (void)upConn->Close();
      (void)downConn->Close();
      co_return st&& got == data;
    };
    EXPECT_TRUE(BlockOn(Workers::Default().Next(), run()));
  }
}

// A Sudoku server behind the tunnel binding on a loopback port: every tunnelled stream is
// handshaken and echoed after its session message; how its key exchange ran is counted.
class EarlyServer {
 public:
  explicit EarlyServer(ProtocolConfig config)
      : config_(std::make_shared<ProtocolConfig>(std::move(config))),
        state_(std::make_shared<State>()),
        io_(Workers::Default().At(0)),
        acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
            io_, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0})) {
    state_->binding = HTTPMaskTunnelServer::New(config_.get(), false);
    auto accept = [state = state_, config = config_, acceptor = acceptor_,
                   &io = io_]() -> Task<void> {
      for (;;) {
        asio::ip::tcp::socket socket(io);
        auto [ec] = co_await acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        Spawn(io.get_executor(), Serve(state, config, net::NewTcpConn(std::move(socket))));
      }
    };
    Spawn(io_.get_executor(), std::move(accept));
  }
  ~EarlyServer() {
    // A split session's close request comes on a connection of its own: the port stays open.
    EXPECT_TRUE(testing::WaitUntil([this] { return state_->open == 0; }, 10s));
    std::promise<void> closed;
    asio::post(io_, [this, &closed] {
      boost::system::error_code ec;
      acceptor_->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
    if (state_->binding->ts) state_->binding->ts->closeAllSessions();
  }
  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port());
  }
  // The tunnel server without the early-handshake hook, as a server that does not know it.
  void WithoutEarlyHandshake() {
    httpmask::TunnelServerOptions options;
    options.mode = config_->HTTPMaskMode;
    options.pathRoot = config_->HTTPMaskPathRoot;
    options.authKey = ServerAEADSeed(config_->Key);
    state_->binding->ts = httpmask::TunnelServer::New(std::move(options));
  }
  int Early() const { return state_->early; }
  int Ordinary() const { return state_->ordinary; }
  // Ends the sessions whose opening answer never reached the client.
  void CloseSessions() {
    if (state_->binding->ts) state_->binding->ts->closeAllSessions();
  }

 private:
  struct State {
    std::shared_ptr<HTTPMaskTunnelServer> binding;
    std::atomic<int> early{0}, ordinary{0}, open{0};
  };
  // The configuration rides along: the binding reads it while the stream is served.
  static Task<void> Serve(std::shared_ptr<State> state, std::shared_ptr<ProtocolConfig>,
                          std::unique_ptr<net::Conn> conn) {
    auto wrapped = co_await state->binding->WrapConn(std::move(conn));
    if (wrapped.done || !wrapped.conn) co_return;
    ++state->open;
    const bool early = httpmask::EarlyHandshakeUserHash(wrapped.conn.get()).found;
    auto hs = co_await ServerHandshake(std::move(wrapped.conn), wrapped.config.get());
    if (hs.ok()) {
      ++(early ? state->early : state->ordinary);
      auto session = co_await ReadServerSession(hs.conn.get(), &hs.meta);
      std::shared_ptr<net::Conn> stream = std::move(hs.conn);
      if (session) co_await EchoAll(stream);
      (void)stream->Close();
    } else if (hs.conn) {
      (void)hs.conn->Close();
    }
    --state->open;
  }

  std::shared_ptr<ProtocolConfig> config_;
  std::shared_ptr<State> state_;
  asio::io_context& io_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
};

ProtocolConfig TunnelConfig(const std::string& mode, bool server) {
  ProtocolConfig c;
  c.Key = "tunnel-early";
  c.AEADMethod = "chacha20-poly1305";
  c.PaddingMin = 10;
  c.PaddingMax = 30;
  c.HandshakeTimeoutSeconds = 5;
  c.HTTPMaskMode = mode;
  c.HTTPMaskPathRoot = "edge";
  c.ServerAddress = "127.0.0.1:1";
  c.TargetAddress = "target.test:80";
  auto tables =
      server ? NewServerTablesWithCustomPatterns(ServerAEADSeed(c.Key), "prefer_entropy", "", {})
             : NewTablesWithCustomPatterns(ClientAEADSeed(c.Key), "prefer_entropy", "", {});
  EXPECT_TRUE(tables);
  c.SetTables(*tables);
  return c;
}

// The first bytes a dialled connection sent and received.
struct Recorded {
  std::mutex mu;
  std::string sent, received;
};

// A wrapper whose buffer reads and writes go through its Read and Write.
class byteWrapper : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return net::Conn::WriteBuffer(std::move(buffer));
  }
};

class recordingConn final : public byteWrapper {
 public:
  recordingConn(std::unique_ptr<net::Conn> conn, std::shared_ptr<Recorded> into)
      : byteWrapper(std::move(conn)), into_(std::move(into)) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    auto n = co_await inner_->Read(buffer);
    if (n) keep(into_->received, buffer.first(*n));
    co_return n;
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    keep(into_->sent, bytes);
    co_return co_await inner_->Write(bytes);
  }

 private:
  void keep(std::string& to, std::span<const uint8_t> bytes) {
    std::lock_guard lock(into_->mu);
    if (to.size() < 65536) to.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::shared_ptr<Recorded> into_;
};

// A front that loses the answers to "stream" authorize requests, after the server has taken
// them: `lose` of them (all when negative).
struct Losses {
  std::atomic<int> lose{0};
  std::atomic<int> lost{0};
};

class answerLosingConn final : public byteWrapper {
 public:
  answerLosingConn(std::unique_ptr<net::Conn> conn, std::shared_ptr<Losses> losses)
      : byteWrapper(std::move(conn)), losses_(std::move(losses)) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    if (!losing_) co_return co_await inner_->Read(buffer);
    // The server's whole answer is read and dropped; the client sees the connection end.
    Bytes sink(4096);
    while (co_await inner_->Read(sink)) {
    }
    co_return Fail(ErrEOF());
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!decided_ && text.find("\r\n\r\n") != std::string_view::npos) {
      decided_ = true;
      if (text.find("/session") != std::string_view::npos &&
          text.find("X-Sudoku-Tunnel: stream") != std::string_view::npos) {
        const int left = losses_->lose.load();
        if (left != 0) {
          if (left > 0) --losses_->lose;
          ++losses_->lost;
          losing_ = true;
        }
      }
    }
    co_return co_await inner_->Write(bytes);
  }

 private:
  std::shared_ptr<Losses> losses_;
  bool decided_ = false;
  bool losing_ = false;
};

// Dials through the binding, opens a session and echoes `data`; `record`, when given, keeps
// the first bytes of every connection dialled; `losses`, when given, loses stream answers.
Result<Bytes> EchoThrough(const std::string& address, ProtocolConfig client, const Bytes& data,
                          std::shared_ptr<Recorded> record = nullptr,
                          std::shared_ptr<Losses> losses = nullptr) {
  auto run = [&]() -> Task<Result<Bytes>> {
    client.ServerAddress = address;
    auto inner = std::make_shared<ProtocolConfig>(client);
    inner->DisableHTTPMask = true;
    auto upgrade =
        [inner](std::unique_ptr<net::Conn> tunnel) -> Task<Result<std::unique_ptr<net::Conn>>> {
      co_return co_await ClientHandshake(std::move(tunnel), inner.get());
    };
    auto dial = [record, losses](context::ContextPtr ctx, std::string network,
                                 std::string addr) -> Task<Result<std::unique_ptr<net::Conn>>> {
      auto conn =
          co_await httpclient::DirectDial(std::move(ctx), std::move(network), std::move(addr));
      if (!conn) co_return conn;
      if (losses) co_return std::make_unique<answerLosingConn>(std::move(*conn), losses);
      if (record) co_return std::make_unique<recordingConn>(std::move(*conn), record);
      co_return conn;
    };
    auto conn = co_await DialHTTPMaskTunnel(context::Background(), address, &client,
                                            std::move(dial), std::move(upgrade));
    if (!conn) co_return Fail(conn.error());
    auto target = EncodeAddress("target.test:80");
    if (auto st = co_await WriteKIPMessage(conn->get(), KIPTypeOpenTCP, *target); !st)
      co_return Fail(st.error());
    std::shared_ptr<net::Conn> tunnel = std::move(*conn);
    Spawn(co_await asio::this_coro::executor, WriteAllOf(tunnel, data));
    Bytes got(data.size());
    (void)tunnel->SetReadDeadline(net::DeadlineAfter(20s));
    auto st = co_await net::ReadFull(*tunnel, got);
    (void)tunnel->Close();
    if (!st) co_return Fail(st.error());
    co_return got;
  };
  return BlockOn(Workers::Default().Next(), run());
}

TEST(SudokuEarly, TunnelModesKeyOnTheOpeningExchange) {
  Bytes data(300000);
  std::mt19937 rng(5);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (const std::string mode : {"ws", "stream", "poll", " WS "}) {
    SCOPED_TRACE(mode);
    EarlyServer server(TunnelConfig(mode == " WS " ? "auto" : mode, true));
    auto got = EchoThrough(server.Address(), TunnelConfig(mode, false), data);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == data);
    EXPECT_EQ(server.Early(), 1);
    EXPECT_EQ(server.Ordinary(), 0);
  }
  // A server without the hook ignores "ed" and answers none: the client, not ready, runs the
  // ordinary handshake over the stream.
  for (const std::string mode : {"ws", "stream"}) {
    SCOPED_TRACE(mode + " without the hook");
    EarlyServer plain(TunnelConfig(mode, true));
    plain.WithoutEarlyHandshake();
    auto got = EchoThrough(plain.Address(), TunnelConfig(mode, false), data);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == data);
    EXPECT_EQ(plain.Early(), 0);
    EXPECT_EQ(plain.Ordinary(), 1);
  }
  // A second dial of one client gets a fresh nonce: both are served early.
  EarlyServer server(TunnelConfig("ws", true));
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(EchoThrough(server.Address(), TunnelConfig("ws", false), data));
  EXPECT_EQ(server.Early(), 2);
}

// A hello the server took once is refused as a replay when it comes again, so every opening
// request that may follow one the server saw (a retry, or "auto" falling back to "poll")
// carries a fresh hello.
TEST(SudokuEarly, RetriedOpeningsCarryFreshHellos) {
  const Bytes data(50000, 0x5a);
  struct Case {
    std::string mode;
    int lose;  // stream answers lost (-1: all)
    int lost;
  };
  for (const Case& c : {Case{"stream", 1, 1}, Case{"auto", 1, 1}, Case{"auto", -1, 3}}) {
    SCOPED_TRACE(c.mode + " losing " + std::to_string(c.lose));
    EarlyServer server(TunnelConfig("auto", true));
    auto losses = std::make_shared<Losses>();
    losses->lose = c.lose;
    auto got = EchoThrough(server.Address(), TunnelConfig(c.mode, false), data, nullptr, losses);
    server.CloseSessions();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == data);
    EXPECT_EQ(losses->lost.load(), c.lost);
    // Every hello was taken (each opened a session), none refused as a replay.
    EXPECT_EQ(server.Early(), c.lost + 1);
    EXPECT_EQ(server.Ordinary(), 0);
  }
}

std::string WSRequest(const ProtocolConfig& config, const std::string& query) {
  const auto auth = httpmask::newTunnelAuth(ServerAEADSeed(config.Key));
  return "GET /edge/ws?auth=" + auth->token("ws", "GET", "/ws", std::chrono::system_clock::now()) +
         query +
         " HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: keep-alive, "
         "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
         "13\r\nX-Sudoku-Tunnel: ws\r\n\r\n";
}

// One request through the binding: the handshake time-out of a tunnel stream (-1 for none)
// and what the server answered before the connection ended.
struct Asked {
  int timeout = -1;
  std::string answer;
};
Asked AskBinding(HTTPMaskTunnelServer& binding, const std::string& request) {
  auto [x, y] = deadline::Pipe();
  std::shared_ptr<net::Conn> client = std::move(x);
  auto answer = std::make_shared<std::string>();
  auto run = [&, conn = std::move(y)]() mutable -> Task<int> {
    Spawn(co_await asio::this_coro::executor,
          WriteThenDrain(client, Bytes(request.begin(), request.end()), answer));
    auto wrapped = co_await binding.WrapConn(std::move(conn));
    (void)client->Close();
    if (!wrapped.config || wrapped.done) co_return -1;
    co_return wrapped.config->HandshakeTimeoutSeconds;
  };
  Asked out;
  out.timeout = testing::RunTask(run());
  out.answer = *answer;
  return out;
}

// What crosses the wire in "ws" mode, as tshark reads it: the upgrade's target carries the
// client's hello in "ed" and the 101 the server's in "X-Sudoku-Early"; the server read no
// hello after the upgrade.
TEST(SudokuEarly, WebSocketUpgradeAsTsharkReadsIt) {
  if (!testing::FindProgram("tshark")) GTEST_SKIP() << "tshark is not installed";
  EarlyServer server(TunnelConfig("ws", true));
  auto record = std::make_shared<Recorded>();
  ASSERT_TRUE(EchoThrough(server.Address(), TunnelConfig("ws", false), Bytes(1000, 7), record));
  EXPECT_EQ(server.Early(), 1);
  auto head = [](const std::string& all) {
    const size_t end = all.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    return Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(end + 4));
  };
  std::string sent, received;
  {
    std::lock_guard lock(record->mu);
    sent = record->sent;
    received = record->received;
  }
  const std::string pcap = ::testing::TempDir() + "sudoku_early_ws.pcap";
  testing::WriteTcpPcap(pcap, {{true, head(sent)}, {false, head(received)}}, 8080);
  const std::string fields =
      testing::RunTshark({"-r", pcap, "-d", "tcp.port==8080,http", "-Y", "http", "-T", "fields",
                          "-e", "http.request.uri", "-e", "http.response.code"});
  EXPECT_NE(fields.find("/edge/ws?"), std::string::npos) << fields;
  EXPECT_NE(fields.find("ed="), std::string::npos) << fields;
  EXPECT_NE(fields.find("101"), std::string::npos) << fields;
  const std::string detail =
      testing::RunTshark({"-r", pcap, "-d", "tcp.port==8080,http", "-Y", "http.response", "-V"});
  EXPECT_NE(detail.find("X-Sudoku-Early: "), std::string::npos) << detail;
  std::remove(pcap.c_str());
}

TEST(SudokuEarly, BindingRefusals) {
  auto legacy = TunnelConfig("legacy", false);
  auto dial = [](context::ContextPtr, std::string,
                 std::string) -> Task<Result<std::unique_ptr<net::Conn>>> {
    co_return Fail("not dialled");
  };
  auto refused = testing::RunTask(
      DialHTTPMaskTunnel(context::Background(), "127.0.0.1:1", &legacy, dial, nullptr));
  EXPECT_EQ(refused.error().Text(), "http-mask-mode=\"legacy\" does not use http tunnel");
  auto server = HTTPMaskTunnelServer::New(&legacy, false);
  EXPECT_EQ(server->ts, nullptr);

  // A tunnel stream is handshaken with at least 15 s, the listener's own setting unchanged.
  for (auto [given, used] : {std::pair{5, 15}, {0, 15}, {30, 30}}) {
    auto config = TunnelConfig("ws", true);
    config.HandshakeTimeoutSeconds = given;
    auto binding = HTTPMaskTunnelServer::New(&config, false);
    auto asked = AskBinding(*binding, WSRequest(config, ""));
    EXPECT_EQ(asked.timeout, used);
    EXPECT_EQ(config.HandshakeTimeoutSeconds, given);
  }

  // Early data that is not base64 is a bad request; data that no table opens is not found,
  // as is any when the server has no table.
  auto config = TunnelConfig("ws", true);
  auto binding = HTTPMaskTunnelServer::New(&config, false);
  EXPECT_TRUE(
      AskBinding(*binding, WSRequest(config, "&ed=%21%21")).answer.starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(
      AskBinding(*binding, WSRequest(config, "&ed=AAAAAAAA")).answer.starts_with("HTTP/1.1 404"));
  auto bare = config;
  bare.SetTables({});
  auto noTables = HTTPMaskTunnelServer::New(&bare, false);
  auto client = NewClient(config.TableList().front());
  const std::string ed = "&ed=" + base64::Encode(client->RequestPayload, base64::RawURLEncoding);
  EXPECT_TRUE(AskBinding(*noTables, WSRequest(config, ed)).answer.starts_with("HTTP/1.1 404"));
}

}  // namespace
}  // namespace tessik::sudoku
