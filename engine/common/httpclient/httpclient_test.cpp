#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/httpclient/client.h"
#include "common/httpclient/transport.h"
#include "component/tls/tls_conn.h"
#include "testing/http_peer.h"
#include "testing/tls_peer.h"

namespace tessik::httpclient {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What a test looks at after one request: the response with its body read, or the error.
struct Outcome {
  std::optional<Error> err;
  int status = 0;
  std::string body;
  Header header;
  Header trailer;
  std::string finalUrl;
  json Json() const { return json::parse(body); }
};

// Whether the loopback TCP connection from `localPort` to `remotePort` is still established on
// this side, going by the kernel's socket tables.
bool Established(uint16_t localPort, uint16_t remotePort) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto port = [](const std::string& ep) {
        return static_cast<uint16_t>(std::stoul(ep.substr(ep.rfind(':') + 1), nullptr, 16));
      };
      if (port(local) == localPort && port(remote) == remotePort && state == "01") return true;
    }
  }
  return false;
}

struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> header{};
  std::optional<std::string> body{};  // sent with a known length
  bool unknownLength = false;         // the body is sent chunked
  context::ContextPtr ctx = context::Background();
  size_t limit = SIZE_MAX;
};

// A body whose length the transport cannot know.
class OpaqueReader final : public Reader {
 public:
  explicit OpaqueReader(std::string bytes) : inner_(std::move(bytes)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    return inner_.Read(buffer.first(std::min<size_t>(buffer.size(), 4096)));
  }

 private:
  BytesReader inner_;
};

Task<Outcome> Perform(const Client& client, Call call) {
  Outcome out;
  std::unique_ptr<Reader> body;
  if (call.body) {
    body = call.unknownLength ? std::unique_ptr<Reader>(new OpaqueReader(*call.body))
                              : StringReader(*call.body);
  }
  auto req = NewRequest(call.ctx, call.method, call.url, std::move(body));
  if (!req) {
    out.err = req.error();
    co_return out;
  }
  for (const auto& [name, value] : call.header) (*req)->Header.Add(name, value);
  auto resp = co_await client.Do(std::shared_ptr<Request>(std::move(*req)));
  if (!resp) {
    out.err = resp.error();
    co_return out;
  }
  out.status = (*resp)->StatusCode;
  out.header = (*resp)->Header;
  out.finalUrl = (*resp)->Request->URL.String();
  auto text = co_await ReadAll(*(*resp)->Body, call.limit);
  if (!text) {
    out.err = text.error();
  } else {
    out.body = std::move(*text);
  }
  out.trailer = (*resp)->Body->Trailer();
  (*resp)->Body->Close();
  co_return out;
}

using testing::HttpPeer;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    auto peer = HttpPeer::Start(*dir_);
    if (peer) {
      peer_ = peer->release();
    } else {
      skipReason_ = new std::string(peer.error().Text());
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    delete skipReason_;
    skipReason_ = nullptr;
  }
  void SetUp() override {
    if (peer_ == nullptr) GTEST_SKIP() << *skipReason_;
  }

  Outcome Do(Call call, const Client& client) {
    return BlockOn(workers_.Next(), Perform(client, std::move(call)));
  }
  Outcome Do(Call call) { return Do(std::move(call), Client(transport_)); }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") {
    return peer_->Url(path, host);
  }

  static testing::TempDir* dir_;
  static HttpPeer* peer_;
  static std::string* skipReason_;
  Workers workers_{2};
  std::shared_ptr<Transport> transport_ = std::make_shared<Transport>();
};

testing::TempDir* HttpClientTest::dir_ = nullptr;
HttpPeer* HttpClientTest::peer_ = nullptr;
std::string* HttpClientTest::skipReason_ = nullptr;

TEST_F(HttpClientTest, GetSendsHostAndHeadersAndReusesTheConnection) {
  Outcome first = Do({.url = Url("/echo?x=1"), .header = {{"x-custom", "a"}, {"X-Custom", "b"}}});
  ASSERT_FALSE(first.err) << first.err->Text();
  EXPECT_EQ(first.status, 200);
  json doc = first.Json();
  EXPECT_EQ(doc["method"], "GET");
  EXPECT_EQ(doc["path"], "/echo?x=1");
  EXPECT_EQ(doc["headers"]["host"], json::array({"127.0.0.1:" + std::to_string(peer_->port)}));
  EXPECT_EQ(doc["headers"]["x-custom"], json::array({"a", "b"}));
  EXPECT_FALSE(doc["headers"].contains("user-agent"));
  EXPECT_EQ(first.header.Get("content-type"), "application/json");

  // The body was read to its end, so the connection went back to the pool and serves the next
  // request (the server sees the same client port).
  EXPECT_TRUE(testing::WaitUntil([&] { return transport_->IdleConnCount() == 1; }));
  Outcome second = Do({.url = Url("/echo")});
  ASSERT_FALSE(second.err) << second.err->Text();
  EXPECT_EQ(second.Json()["peer_port"], doc["peer_port"]);

  // A response with "Connection: close" leaves nothing in the pool.
  transport_->CloseIdleConnections();
  Outcome closing = Do({.url = Url("/close")});
  ASSERT_FALSE(closing.err) << closing.err->Text();
  EXPECT_EQ(closing.body, "bye");
  EXPECT_EQ(transport_->IdleConnCount(), 0u);
}

TEST_F(HttpClientTest, BodiesByLengthChunkedWithTrailerLimitedAndCut) {
  Outcome sized = Do({.url = Url("/bytes?n=200000")});
  ASSERT_FALSE(sized.err) << sized.err->Text();
  EXPECT_EQ(sized.body, std::string(200000, 'a'));

  Outcome chunked = Do({.url = Url("/bytes?n=5000&chunked=1&trailer=1")});
  ASSERT_FALSE(chunked.err) << chunked.err->Text();
  EXPECT_EQ(chunked.body.size(), 5000u);
  EXPECT_EQ(chunked.trailer.Get("X-Sum"), "5000");

  Outcome exact = Do({.url = Url("/bytes?n=100"), .limit = 100});
  EXPECT_FALSE(exact.err);
  Outcome limited = Do({.url = Url("/bytes?n=101"), .limit = 100});
  ASSERT_TRUE(limited.err);
  EXPECT_TRUE(Is(*limited.err, ErrBodyTooLarge()));

  Outcome cut = Do({.url = Url("/cut?n=1000")});
  ASSERT_TRUE(cut.err);
  EXPECT_TRUE(Is(*cut.err, tls::ErrUnexpectedEOF())) << cut.err->Text();

  Outcome head = Do({.method = "HEAD", .url = Url("/bytes?n=10")});
  ASSERT_FALSE(head.err) << head.err->Text();
  EXPECT_EQ(head.header.Get("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpClientTest, RequestBodiesWithAndWithoutKnownLength) {
  for (bool unknown : {false, true}) {
    Outcome out = Do({.method = "POST",
                      .url = Url("/echo"),
                      .body = std::string(70000, 'z') + "end",
                      .unknownLength = unknown});
    ASSERT_FALSE(out.err) << out.err->Text();
    json doc = out.Json();
    EXPECT_EQ(doc["body"], std::string(70000, 'z') + "end") << unknown;
    if (unknown) {
      EXPECT_EQ(doc["headers"]["transfer-encoding"], json::array({"chunked"}));
    } else {
      EXPECT_EQ(doc["headers"]["content-length"], json::array({"70003"}));
    }
  }
  Outcome empty = Do({.method = "POST", .url = Url("/echo")});
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(empty.Json()["headers"]["content-length"], json::array({"0"}));
}

TEST_F(HttpClientTest, ExpectContinueSendsTheBodyOnlyAfterTheGoAhead) {
  TransportOptions options;
  options.ExpectContinueTimeout = 5s;
  Client client(std::make_shared<Transport>(options));
  Outcome accepted = Do({.method = "PUT",
                         .url = Url("/echo"),
                         .header = {{"Expect", "100-continue"}},
                         .body = "payload"},
                        client);
  ASSERT_FALSE(accepted.err) << accepted.err->Text();
  EXPECT_EQ(accepted.Json()["body"], "payload");

  // The server refuses before reading: the client gets the refusal, not a write error.
  Outcome refused = Do({.method = "PUT",
                        .url = Url("/reject"),
                        .header = {{"Expect", "100-continue"}},
                        .body = "payload"},
                       client);
  ASSERT_FALSE(refused.err) << refused.err->Text();
  EXPECT_EQ(refused.status, 417);
}

TEST_F(HttpClientTest, InvalidRequestsFailBeforeAnyConnection) {
  struct Case {
    Call call;
    std::string error;
  } cases[] = {
      {{.url = Url("/echo"), .header = {{"X-Bad", "a\r\nInjected: 1"}}},
       "net/http: invalid header field value for \"X-Bad\""},
      {{.url = "ftp://127.0.0.1/x"}, "unsupported protocol scheme \"ftp\""},
      {{.method = "BAD METHOD", .url = Url("/echo")}, "net/http: invalid method \"BAD METHOD\""},
      {{.url = "http://[::1/x"}, "parse \"http://[::1/x\": "},
  };
  for (auto& c : cases) {
    Outcome out = Do(c.call);
    ASSERT_TRUE(out.err) << c.error;
    EXPECT_NE(out.err->Text().find(c.error), std::string::npos) << out.err->Text();
  }
  EXPECT_EQ(transport_->IdleConnCount(), 0u);
}

TEST_F(HttpClientTest, ContextBoundsTheRequest) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  // The answer takes 30 s, so a loose bound still tells the context's end from it.
  Outcome slow = Do({.url = Url("/slow?ms=30000"), .ctx = ctx});
  ASSERT_TRUE(slow.err);
  EXPECT_TRUE(Is(*slow.err, context::ErrDeadlineExceeded())) << slow.err->Text();
  EXPECT_EQ(slow.err->Text(), "Get \"" + Url("/slow?ms=30000") + "\": context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  cancel();

  // Ending the context while the body is read fails the read with the context's error.
  auto [bodyCtx, cancelBody] = context::WithCancel(context::Background());
  auto readPart = [&]() -> Task<Result<size_t>> {
    auto req = NewRequest(bodyCtx, "GET", Url("/bytes?n=10000000&chunked=1"));
    auto resp = co_await Client(transport_).Do(std::shared_ptr<Request>(std::move(*req)));
    if (!resp) co_return Fail(resp.error());
    std::vector<uint8_t> chunk(1000);
    auto first = co_await (*resp)->Body->Read(chunk);
    if (!first) co_return first;
    cancelBody();
    for (;;) {
      auto more = co_await (*resp)->Body->Read(chunk);
      if (!more) co_return more;
    }
  };
  auto result = BlockOn(workers_.Next(), readPart());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), context::ErrCanceled())) << result.error().Text();
  EXPECT_EQ(transport_->IdleConnCount(), 0u);
}

TEST_F(HttpClientTest, IdleConnectionsCloseAfterTheTimeoutAndByLimit) {
  TransportOptions options;
  options.IdleConnTimeout = 150ms;
  auto transport = std::make_shared<Transport>(options);
  ASSERT_FALSE(Do({.url = Url("/echo")}, Client(transport)).err);
  EXPECT_TRUE(testing::WaitUntil([&] { return transport->IdleConnCount() == 1; }));
  EXPECT_TRUE(testing::WaitUntil([&] { return transport->IdleConnCount() == 0; }, 3s));

  // Three connections in parallel, but only two may stay per destination and one in total.
  TransportOptions tight;
  tight.MaxIdleConns = 1;
  auto limited = std::make_shared<Transport>(tight);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { (void)Do({.url = Url("/slow?ms=200")}, Client(limited)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(limited->IdleConnCount(), 1u);
}

TEST_F(HttpClientTest, ReusedConnectionDroppedByTheServerIsRetriedOnANewOne) {
  auto peer = HttpPeer::Start(*dir_, {"--idle-timeout", "0.1"});
  ASSERT_TRUE(peer) << peer.error().Text();
  Outcome first = Do({.url = (*peer)->Url("/echo")});
  ASSERT_FALSE(first.err) << first.err->Text();
  ASSERT_TRUE(testing::WaitUntil([&] { return transport_->IdleConnCount() == 1; }));
  // The server drops the idle connection after its 0.1 s; wait until this side has seen that.
  const auto clientPort = first.Json()["peer_port"].get<uint16_t>();
  ASSERT_TRUE(testing::WaitUntil([&] { return !Established(clientPort, (*peer)->port); }, 20s));
  Outcome second = Do({.url = (*peer)->Url("/echo")});
  ASSERT_FALSE(second.err) << second.err->Text();
  EXPECT_NE(second.Json()["peer_port"], first.Json()["peer_port"]);
}

// --- redirects

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheCap) {
  // Ten requests in a row may answer with a redirect; the tenth redirect is not followed.
  Outcome nine = Do({.url = Url("/chain?n=9")});
  ASSERT_FALSE(nine.err) << nine.err->Text();
  EXPECT_EQ(nine.body, "done");
  EXPECT_EQ(nine.finalUrl, Url("/chain?n=0"));

  Outcome ten = Do({.url = Url("/chain?n=10")});
  ASSERT_TRUE(ten.err);
  EXPECT_EQ(ten.err->Text(), "Get \"/chain?n=0\": stopped after 10 redirects");

  // A policy may hand back the redirect itself.
  Client manual(transport_,
                [](const Request&, const auto&) -> Status { return Fail(ErrUseLastResponse()); });
  Outcome first = Do({.url = Url("/chain?n=2")}, manual);
  ASSERT_FALSE(first.err) << first.err->Text();
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.header.Get("Location"), "/chain?n=1");
}

TEST_F(HttpClientTest, CredentialsDoNotFollowARedirectToAnotherHost) {
  const std::vector<std::pair<std::string, std::string>> header = {
      {"Authorization", "Bearer secret"}, {"Cookie", "session=1"}, {"X-Keep", "yes"}};
  auto redirectTo = [&](const std::string& target) { return Url("/redirect?to=" + target); };
  // Same host, other path: everything goes along.
  Outcome same = Do({.url = redirectTo("/echo"), .header = header});
  ASSERT_FALSE(same.err) << same.err->Text();
  json sameDoc = same.Json();
  EXPECT_EQ(sameDoc["headers"]["authorization"], json::array({"Bearer secret"}));
  EXPECT_EQ(sameDoc["headers"]["cookie"], json::array({"session=1"}));

  // 127.0.0.1 -> localhost: credentials stay behind, other fields go along.
  std::string foreign = Url("/echo", "localhost");
  Outcome other = Do({.url = redirectTo(foreign), .header = header});
  ASSERT_FALSE(other.err) << other.err->Text();
  json otherDoc = other.Json();
  EXPECT_FALSE(otherDoc["headers"].contains("authorization"));
  EXPECT_FALSE(otherDoc["headers"].contains("cookie"));
  EXPECT_EQ(otherDoc["headers"]["x-keep"], json::array({"yes"}));

  // Credentials in the URL go along to the same host (a relative Location keeps them) but not
  // to another one.
  std::string withUser =
      "http://u:p@127.0.0.1:" + std::to_string(peer_->port) + "/redirect?to=/echo";
  Outcome userSame = Do({.url = withUser});
  ASSERT_FALSE(userSame.err) << userSame.err->Text();
  EXPECT_EQ(userSame.Json()["headers"]["authorization"], json::array({"Basic dTpw"}));
  Outcome userOther = Do(
      {.url = "http://u:p@127.0.0.1:" + std::to_string(peer_->port) + "/redirect?to=" + foreign});
  ASSERT_FALSE(userOther.err) << userOther.err->Text();
  EXPECT_FALSE(userOther.Json()["headers"].contains("authorization"));

  // ... and do not come back on a redirect back to the first host.
  std::string back = Url("/redirect?to=" + Url("/echo"), "localhost");
  Outcome roundTrip = Do({.url = redirectTo(back), .header = header});
  ASSERT_FALSE(roundTrip.err) << roundTrip.err->Text();
  EXPECT_EQ(roundTrip.finalUrl, Url("/echo"));
  EXPECT_FALSE(roundTrip.Json()["headers"].contains("authorization"));
}

TEST_F(HttpClientTest, RedirectStatusesDecideMethodAndBody) {
  struct Case {
    int code;
    std::string method;
    std::string body;
  } cases[] = {{301, "GET", ""},
               {302, "GET", ""},
               {303, "GET", ""},
               {307, "POST", "data"},
               {308, "POST", "data"}};
  for (const auto& c : cases) {
    Outcome out = Do({.method = "POST",
                      .url = Url("/redirect?code=" + std::to_string(c.code) + "&to=/echo"),
                      .header = {{"Content-Type", "text/plain"}},
                      .body = "data"});
    ASSERT_FALSE(out.err) << out.err->Text();
    json doc = out.Json();
    EXPECT_EQ(doc["method"], c.method) << c.code;
    EXPECT_EQ(doc["body"], c.body) << c.code;
    EXPECT_EQ(doc["headers"].contains("content-type"), !c.body.empty()) << c.code;
  }
  // A body that cannot be sent again stops at the 307.
  Outcome stuck = Do({.method = "POST",
                      .url = Url("/redirect?code=307&to=/echo"),
                      .body = "data",
                      .unknownLength = true});
  ASSERT_FALSE(stuck.err) << stuck.err->Text();
  EXPECT_EQ(stuck.status, 307);
}

// --- TLS

TEST_F(HttpClientTest, HttpsWithATestAuthority) {
  testing::TempDir dir;
  testing::PemPair ca = testing::MakeCert({.commonName = "test ca", .isCA = true});
  testing::PemPair leaf = testing::MakeCert({.commonName = "peer",
                                             .dnsNames = {"localhost"},
                                             .ipAddresses = {"127.0.0.1"},
                                             .issuer = &ca});
  auto peer = HttpPeer::Start(
      dir, {"--cert", dir.Write("cert.pem", leaf.cert), "--key", dir.Write("key.pem", leaf.key)});
  ASSERT_TRUE(peer) << peer.error().Text();

  auto trusted = std::make_shared<tls::TlsSettings>();
  trusted->RootCAs = tls::CertPool::New();
  trusted->RootCAs->AppendCertsFromPEM(ca.cert);
  TransportOptions options;
  options.TLSClientConfig = trusted;
  options.TLSHandshakeTimeout = 5s;
  Client client(std::make_shared<Transport>(options));
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Outcome ok = Do({.url = (*peer)->Url("/echo", host, "https")}, client);
    ASSERT_FALSE(ok.err) << host << ": " << ok.err->Text();
    EXPECT_EQ(ok.Json()["method"], "GET");
  }

  auto untrusted = std::make_shared<tls::TlsSettings>();
  untrusted->RootCAs = tls::CertPool::New();
  options.TLSClientConfig = untrusted;
  Outcome refused = Do({.url = (*peer)->Url("/echo", "127.0.0.1", "https")},
                       Client(std::make_shared<Transport>(options)));
  ASSERT_TRUE(refused.err);
  EXPECT_NE(refused.err->Text().find("tls: failed to verify certificate"), std::string::npos)
      << refused.err->Text();
}

// A field set under its own spelling keeps it, and is found under that or its canonical form.
TEST(Header, RawSpellingIsKeptAndFound) {
  Header h;
  h.Set("Dnt", "0");
  h.SetRaw("DNT", "1");
  EXPECT_EQ(h.Size(), 1u) << "the canonical field was replaced";
  EXPECT_EQ(h.begin()->first, "DNT");
  EXPECT_EQ(h.Get("DNT"), "1");
  h.Set("DNT", "2");
  h.Add("DNT", "3");
  EXPECT_EQ(h.begin()->first, "DNT");
  EXPECT_EQ(h.Values("DNT"), (std::vector<std::string>{"2", "3"}));
  h.Del("DNT");
  EXPECT_TRUE(h.Empty());
  h.Set("sec-ch-ua", "x");
  EXPECT_EQ(h.begin()->first, "Sec-Ch-Ua");
}

}  // namespace
}  // namespace tessik::httpclient
