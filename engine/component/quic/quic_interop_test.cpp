// Our QUIC client and server against Debian's ngtcp2 examples as black-box peers on
// 127.0.0.1: gtlsserver serves a file to our client, gtlsclient fetches one from our server.
// Both speak HTTP/3; the few HTTP/3 frames needed here are written by hand (static QPACK
// entries only, no dynamic table).

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>

#include "component/quic/conn_impl.h"
#include "component/quic/quic.h"
#include "component/quic/wire.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/handshake.h"
#include "testing/ngtcp2_peers.h"
#include "testing/peer_process.h"
#include "testing/quic_pair.h"
#include "testing/run_bounded.h"
#include "testing/shadowsocks_peers.h"

namespace tessik::quic::quic_interop_test {
namespace {

using testing::RunQuic;

std::vector<uint8_t> Sha256(std::span<const uint8_t> data) {
  return tls::engine::Digest(tls::engine::HashKind::SHA256, data);
}

void Frame(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> payload) {
  AppendVarint(out, type);
  AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// A control stream: its type and an empty SETTINGS frame.
std::vector<uint8_t> ControlStream() {
  std::vector<uint8_t> out;
  AppendVarint(out, 0x00);
  Frame(out, 0x04, {});
  return out;
}

std::vector<uint8_t> GetRequest(const std::string& authority, const std::string& path) {
  std::vector<uint8_t> fields = {0x00, 0x00, 0xd1 /* :method GET */, 0xd7 /* :scheme https */};
  auto literal = [&](uint8_t nameIndex, const std::string& value) {
    fields.push_back(static_cast<uint8_t>(0x50 | nameIndex));
    fields.push_back(static_cast<uint8_t>(value.size()));
    fields.insert(fields.end(), value.begin(), value.end());
  };
  literal(0, authority);  // :authority
  literal(1, path);       // :path
  std::vector<uint8_t> out;
  Frame(out, 0x01, fields);
  return out;
}

// The DATA frames' payload of an HTTP/3 message; false when it is not well framed.
bool Body(std::span<const uint8_t> message, std::vector<uint8_t>& body, bool& sawHeaders) {
  Reader r(message);
  while (!r.Empty()) {
    uint64_t type = 0;
    std::span<const uint8_t> payload;
    if (!r.Varint(type) || !r.Prefixed(payload)) return false;
    if (type == 0x00) body.insert(body.end(), payload.begin(), payload.end());
    if (type == 0x01) sawHeaders = true;
  }
  return true;
}

// Opens the connection's control stream, which must stay open while the connection lives.
Task<std::unique_ptr<Stream>> OpenControl(Connection& conn) {
  auto stream = conn.OpenUniStream();
  EXPECT_TRUE(stream.has_value());
  if (!stream) co_return nullptr;
  (void)co_await (*stream)->Write(ControlStream());
  co_return std::move(*stream);
}

// GETs `path` over `conn` and gives the body; `progress` sees the message's size as it grows.
Task<std::optional<std::vector<uint8_t>>> Get(Connection& conn, const std::string& path,
                                              const std::function<void(size_t)>& progress = {}) {
  auto request = conn.OpenStream();
  EXPECT_TRUE(request.has_value());
  if (!request) co_return std::nullopt;
  (void)co_await (*request)->Write(GetRequest("localhost", path));
  (void)(*request)->CloseWrite();
  std::vector<uint8_t> message;
  std::vector<uint8_t> buf(64 * 1024);
  while (true) {
    auto n = co_await (*request)->Read(buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrEOF())) << n.error().Text();
      break;
    }
    message.insert(message.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    if (progress) progress(message.size());
  }
  std::vector<uint8_t> body;
  bool headers = false;
  EXPECT_TRUE(Body(message, body, headers));
  EXPECT_TRUE(headers);
  co_return body;
}

using QuicInterop = testing::Ngtcp2PeerTest;

// Our client against gtlsserver: a plain fetch, one after the server's Retry (-V), and one
// with a key update of ours in the middle.
TEST_F(QuicInterop, OurClientFetchesFromGtlsserver) {
  struct Case {
    const char* name;
    std::vector<std::string> serverArgs;
    bool keyUpdate;
  };
  const std::vector<Case> cases = {
      {"plain", {}, false},
      {"address validation by Retry", {"-V"}, false},
      {"key update mid-transfer", {}, true},
  };
  auto blob = testing::Pattern(4 << 20, 7);
  auto expected = Sha256(blob);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = testing::FreeLoopbackPort();
    auto server = StartGtlsserver(blob, port, c.serverArgs);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    RunQuic([&](boost::asio::io_context& io) -> Task<void> {
      auto tlsSettings = testing::QuicClientTls(std::vector<std::string>{"h3"}, "localhost");
      auto remote = net::Addr::Udp(net::IpAddr::V4Loopback(), port);
      auto conn = co_await Dial(testing::LoopbackUdp(io), remote, tlsSettings, Config{});
      if (!conn) {
        ADD_FAILURE() << conn.error().Text() << "\n" << (*server)->Log();
        co_return;
      }
      bool updated = false;
      auto control = co_await OpenControl(**conn);
      auto body = co_await Get(**conn, "/blob", [&](size_t size) {
        if (c.keyUpdate && !updated && size > blob.size() / 2) {
          auto started = (*conn)->InitiateKeyUpdate();
          EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().Text());
          updated = true;
        }
      });
      EXPECT_TRUE(body.has_value());
      if (body) {
        EXPECT_EQ(body->size(), blob.size());
        EXPECT_TRUE(Sha256(*body) == expected);
        EXPECT_TRUE(!c.keyUpdate || updated);
      }
      (void)(*conn)->CloseWithError(0x100 /* H3_NO_ERROR */, "");
      CloseInfo info = co_await (*conn)->Done();
      (void)info;
    });
  }
}

// Our client keeps gtlsserver's ticket: the second connection resumes and its GET goes as
// 0-RTT, which the server takes.
TEST_F(QuicInterop, OurClientResumesWithZeroRttAtGtlsserver) {
  auto blob = testing::Pattern(256 << 10, 3);
  uint16_t port = testing::FreeLoopbackPort();
  auto server = StartGtlsserver(blob, port);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  RunQuic([&](boost::asio::io_context& io) -> Task<void> {
    auto tlsSettings = testing::QuicClientTls(std::vector<std::string>{"h3"}, "localhost");
    auto remote = net::Addr::Udp(net::IpAddr::V4Loopback(), port);
    Config config;
    config.sessionCache = tls::engine::NewLRUClientSessionCache(4);
    for (int round = 0; round < 2; ++round) {
      auto conn = co_await Dial(testing::LoopbackUdp(io), remote, tlsSettings, config, true);
      if (!conn) {
        ADD_FAILURE() << conn.error().Text() << "\n" << (*server)->Log();
        co_return;
      }
      EXPECT_EQ((*conn)->Impl()->handshakeComplete, round == 0);
      auto control = co_await OpenControl(**conn);
      auto body = co_await Get(**conn, "/blob");
      EXPECT_TRUE(body.has_value() && Sha256(*body) == Sha256(blob));
      EXPECT_TRUE(co_await (*conn)->HandshakeComplete());
      EXPECT_EQ((*conn)->Used0Rtt(), round == 1);
      EXPECT_EQ((*conn)->State().DidResume, round == 1);
      for (int i = 0; i < 1000 && !config.sessionCache->Get("localhost"); ++i) {
        (void)co_await SleepFor(std::chrono::milliseconds(5));
      }
      (void)(*conn)->CloseWithError(0x100 /* H3_NO_ERROR */, "");
      CloseInfo info = co_await (*conn)->Done();
      (void)info;
    }
  });
}

// Runs a peer program in a thread of its own while this worker serves it.
Task<std::shared_ptr<testing::Ran>> RunPeer(std::vector<std::string> argv) {
  auto ran = std::make_shared<testing::Ran>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread client([ran, done, argv] {
    *ran = testing::RunBounded(argv, "", std::chrono::seconds(30), true);
    *done = true;
  });
  while (!*done) (void)co_await SleepFor(std::chrono::milliseconds(5));
  client.join();
  co_return ran;
}

// Serves every request on `conn` with `body` (the request itself is read and not decoded).
void ServeBody(std::shared_ptr<Connection> conn, std::shared_ptr<const std::vector<uint8_t>> body,
               asio::any_io_executor executor) {
  Spawn(executor, [conn, body, executor]() -> Task<void> {
    auto control = conn->OpenUniStream();
    if (control) {
      std::shared_ptr<Stream> c = std::move(*control);
      (void)co_await c->Write(ControlStream());
      Spawn(executor, [c, conn]() -> Task<void> {
        CloseInfo info = co_await conn->Done();
        (void)info;
      });
    }
    while (true) {
      auto s = co_await conn->AcceptStream();
      if (!s) co_return;
      std::shared_ptr<Stream> stream = std::move(*s);
      Spawn(executor, [stream, body]() -> Task<void> {
        auto request = co_await testing::ReadToEnd(*stream);
        if (!request) co_return;
        std::vector<uint8_t> out;
        Frame(out, 0x01, std::vector<uint8_t>{0x00, 0x00, 0xd9 /* :status 200 */});
        AppendVarint(out, 0x00);
        AppendVarint(out, body->size());
        (void)co_await stream->Write(out);
        (void)co_await stream->Write(*body);
        (void)stream->CloseWrite();
      });
    }
  });
}

// Our HTTP/3 server on 127.0.0.1 answering every request with `body`; `taken`, when given,
// gets for each connection whether its 0-RTT was taken.
Task<std::shared_ptr<Listener>> StartBodyServer(boost::asio::io_context& io, Config config,
                                                std::shared_ptr<const std::vector<uint8_t>> body,
                                                std::shared_ptr<std::vector<bool>> taken = {}) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = Listener::Listen(executor, testing::LoopbackUdp(io),
                                   testing::QuicServerTls(std::vector<std::string>{"h3"}), config);
  if (!listener) {
    ADD_FAILURE() << listener.error().Text();
    co_return nullptr;
  }
  std::shared_ptr<Listener> shared = std::move(*listener);
  Spawn(executor, [shared, body, taken, executor]() -> Task<void> {
    while (true) {
      auto conn = co_await shared->Accept();
      if (!conn) co_return;
      if (taken) taken->push_back((*conn)->Used0Rtt());
      ServeBody(*conn, body, executor);
    }
  });
  co_return shared;
}

// The bytes of a downloaded file.
std::vector<uint8_t> ReadDownload(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
}

// gtlsclient against our server: a plain fetch, a reserved version first (our Version
// Negotiation lists version 1), its key updates, and its changes of address.
TEST_F(QuicInterop, GtlsclientFetchesFromOurServer) {
  struct Case {
    const char* name;
    std::vector<std::string> clientArgs;
    // What the client's log must say, when it is read instead of the download.
    std::string logLine = {};
    bool retry = false;  // our server validates the address with a Retry
  };
  const std::vector<Case> cases = {
      {"plain", {"-q"}},
      // The client's log shows that our Version Negotiation lists version 1.
      {"version negotiation",
       {"-v", "0x1a2a3a4a", "--no-quic-dump", "--no-http-dump"},
       "VN v=0x00000001"},
      {"address validation by our Retry", {"-q"}, {}, true},
      {"key update", {"-q", "--key-update=50ms"}},
      {"NAT rebinding", {"-q", "--nat-rebinding"}},
      {"local address change", {"-q", "--change-local-addr=50ms"}},
  };
  auto blob = std::make_shared<const std::vector<uint8_t>>(testing::Pattern(2 << 20, 9));
  auto expected = Sha256(*blob);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string downloads = dir_.path() + "/downloads";
    ::mkdir(downloads.c_str(), 0755);
    ::unlink((downloads + "/blob").c_str());
    RunQuic([&](boost::asio::io_context& io) -> Task<void> {
      Config config;
      config.requireAddressValidation = c.retry;
      auto shared = co_await StartBodyServer(io, config, blob);
      if (!shared) co_return;
      uint16_t port = shared->Addr().Port();
      // The client runs in a thread of its own while this worker serves it.
      std::vector<std::string> argv = {*testing::FindProgram("gtlsclient"),
                                       "--exit-on-all-streams-close", "--download", downloads};
      argv.insert(argv.end(), c.clientArgs.begin(), c.clientArgs.end());
      argv.insert(argv.end(), {"127.0.0.1", std::to_string(port),
                               "https://localhost:" + std::to_string(port) + "/blob"});
      auto ran = co_await RunPeer(argv);
      EXPECT_FALSE(ran->timedOut);
      EXPECT_TRUE(testing::ExitedWith(*ran, 0)) << ran->out;
      if (!c.logLine.empty()) {
        EXPECT_NE(ran->out.find(c.logLine), std::string::npos) << ran->out.substr(0, 4000);
        (void)shared->Close();
        co_return;
      }
      auto got = ReadDownload(downloads + "/blob");
      EXPECT_EQ(got.size(), blob->size());
      EXPECT_TRUE(Sha256(got) == expected);
      (void)shared->Close();
    });
  }
}

// gtlsclient keeps the session and transport parameters of its first run: the second run
// resumes, sends its request as 0-RTT, and our server takes it.
TEST_F(QuicInterop, GtlsclientResumesWithZeroRttAtOurServer) {
  auto blob = std::make_shared<const std::vector<uint8_t>>(testing::Pattern(256 << 10, 5));
  std::string downloads = dir_.path() + "/downloads";
  ::mkdir(downloads.c_str(), 0755);
  RunQuic([&](boost::asio::io_context& io) -> Task<void> {
    Config config;
    config.allow0Rtt = true;
    auto taken = std::make_shared<std::vector<bool>>();
    auto shared = co_await StartBodyServer(io, config, blob, taken);
    if (!shared) co_return;
    uint16_t port = shared->Addr().Port();
    for (int round = 0; round < 2; ++round) {
      ::unlink((downloads + "/blob").c_str());
      std::vector<std::string> argv = {*testing::FindProgram("gtlsclient"),
                                       "--exit-on-all-streams-close",
                                       "--download",
                                       downloads,
                                       "-q",
                                       "--session-file",
                                       dir_.path() + "/session",
                                       "--tp-file",
                                       dir_.path() + "/tp",
                                       "127.0.0.1",
                                       std::to_string(port),
                                       "https://localhost:" + std::to_string(port) + "/blob"};
      auto ran = co_await RunPeer(argv);
      EXPECT_TRUE(testing::ExitedWith(*ran, 0)) << ran->out;
      EXPECT_EQ(ran->out.find("Early data was rejected"), std::string::npos) << ran->out;
      auto got = ReadDownload(downloads + "/blob");
      EXPECT_TRUE(Sha256(got) == Sha256(*blob));
    }
    EXPECT_EQ(*taken, (std::vector<bool>{false, true}));
    (void)shared->Close();
  });
}

}  // namespace
}  // namespace tessik::quic::quic_interop_test
