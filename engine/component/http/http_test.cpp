#include "component/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "common/net/socket_conn.h"
#include "testing/http_peer.h"

namespace tessik::http {
namespace {

using nlohmann::json;

// Stands in for the tunnel's inner inbound: records what it was asked and connects straight
// to the test peer (whatever address was asked), or refuses like a tunnel that is not ready.
class FakeInner final : public InnerHandler {
 public:
  FakeInner(asio::any_io_executor executor, uint16_t port, bool ready)
      : executor_(std::move(executor)), port_(port), ready_(ready) {}

  Result<std::unique_ptr<net::Conn>> HandleTcp(std::string_view address,
                                               std::string_view specialProxy) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(address, specialProxy);
    if (!ready_) return Fail("tunnel uninitialized");
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return Fail("connect failed");
    }
    asio::ip::tcp::socket socket(executor_, asio::ip::tcp::v4(), fd);
    return std::unique_ptr<net::Conn>(net::NewTcpConn(std::move(socket)));
  }

  std::vector<std::pair<std::string, std::string>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  asio::any_io_executor executor_;
  uint16_t port_;
  bool ready_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

struct Outcome {
  std::optional<Error> err;
  int status = 0;
  json doc;
};

Task<Outcome> Request(std::string url, HeaderMap header, std::vector<Option> options,
                      std::string method = "get") {
  Outcome out;
  auto resp = co_await HttpRequest(context::Background(), url, method, std::move(header), nullptr,
                                   std::move(options));
  if (!resp) {
    out.err = resp.error();
    co_return out;
  }
  out.status = (*resp)->StatusCode;
  auto body = co_await httpclient::ReadAll(*(*resp)->Body);
  (*resp)->Body->Close();
  if (!body) {
    out.err = body.error();
  } else if (out.status == 200) {
    out.doc = json::parse(*body);
  }
  co_return out;
}

class CoreHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    auto peer = testing::HttpPeer::Start(*dir_);
    if (peer) {
      peer_ = peer->release();
    } else {
      skipReason_ = new std::string(peer.error().Text());
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete skipReason_;
    skipReason_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (peer_ == nullptr) GTEST_SKIP() << *skipReason_;
    SetInnerHandler(nullptr);
    SetUA("");
  }
  void TearDown() override {
    SetInnerHandler(nullptr);
    SetUA("");
  }
  Outcome Run(std::string url, HeaderMap header = {}, std::vector<Option> options = {},
              std::string method = "get") {
    return BlockOn(workers_.Next(), Request(url, header, options, method));
  }

  static testing::TempDir* dir_;
  static testing::HttpPeer* peer_;
  static std::string* skipReason_;
  Workers workers_{1};
};

testing::TempDir* CoreHttpTest::dir_ = nullptr;
testing::HttpPeer* CoreHttpTest::peer_ = nullptr;
std::string* CoreHttpTest::skipReason_ = nullptr;

TEST_F(CoreHttpTest, BeforeAnyTunnelTheRequestIsDialledDirectly) {
  Outcome out = Run(peer_->Url("/echo"));
  ASSERT_FALSE(out.err) << out.err->Text();
  EXPECT_EQ(out.doc["method"], "GET");
  // No user agent configured yet: none is sent.
  EXPECT_FALSE(out.doc["headers"].contains("user-agent"));
}

TEST_F(CoreHttpTest, UserInfoBecomesBasicAuthorization) {
  std::string url = "http://alice:p%40ss@127.0.0.1:" + std::to_string(peer_->port) + "/echo";
  Outcome out = Run(url);
  ASSERT_FALSE(out.err) << out.err->Text();
  // base64("alice:p@ss")
  EXPECT_EQ(out.doc["headers"]["authorization"], json::array({"Basic YWxpY2U6cEBzcw=="}));
  EXPECT_EQ(out.doc["path"], "/echo");
}

TEST_F(CoreHttpTest, GlobalUserAgentUnlessTheCallerSetsOne) {
  SetUA("tessik-test/1.0");
  Outcome global = Run(peer_->Url("/echo"), {{"x-extra", {"1", "2"}}});
  ASSERT_FALSE(global.err) << global.err->Text();
  EXPECT_EQ(global.doc["headers"]["user-agent"], json::array({"tessik-test/1.0"}));
  EXPECT_EQ(global.doc["headers"]["x-extra"], json::array({"1", "2"}));

  Outcome own = Run(peer_->Url("/echo"), {{"user-agent", {"caller/2"}}});
  ASSERT_FALSE(own.err) << own.err->Text();
  EXPECT_EQ(own.doc["headers"]["user-agent"], json::array({"caller/2"}));
}

TEST_F(CoreHttpTest, ConnectionsEnterTheTunnelWithTheSpecialProxy) {
  auto inner = std::make_shared<FakeInner>(workers_.Next(), peer_->port, true);
  SetInnerHandler(inner);
  Outcome out = Run("http://downloads.example:8080/echo", {}, {WithSpecialProxy("proxy-a")});
  ASSERT_FALSE(out.err) << out.err->Text();
  EXPECT_EQ(out.doc["headers"]["host"], json::array({"downloads.example:8080"}));
  auto calls = inner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "downloads.example:8080");
  EXPECT_EQ(calls[0].second, "proxy-a");

  // A tunnel that cannot take the connection: dialled directly instead.
  auto refusing = std::make_shared<FakeInner>(workers_.Next(), peer_->port, false);
  SetInnerHandler(refusing);
  Outcome direct = Run(peer_->Url("/echo"));
  ASSERT_FALSE(direct.err) << direct.err->Text();
  EXPECT_EQ(refusing->Calls().size(), 1u);
}

TEST_F(CoreHttpTest, FailuresBeforeAnyConnection) {
  ca::Option badPin;
  badPin.Fingerprint = "not-a-pin";
  struct Case {
    std::string url;
    std::string method;
    std::vector<Option> options;
    std::string error;  // a prefix
  } cases[] = {
      {"http://[::1/", "GET", {}, "parse \"http://[::1/\": "},
      {peer_->Url("/echo"), "BAD METHOD", {}, "net/http: invalid method \"BAD METHOD\""},
      {peer_->Url("/echo"), "GET", {WithCAOption(badPin)}, "fingerprint string"},
  };
  for (const auto& c : cases) {
    Outcome out = Run(c.url, {}, c.options, c.method);
    ASSERT_TRUE(out.err) << c.url;
    EXPECT_TRUE(out.err->Text().starts_with(c.error)) << out.err->Text();
  }
}

TEST_F(CoreHttpTest, HttpErrorStatusIsNoError) {
  Outcome out = Run(peer_->Url("/missing"));
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.status, 404);
}

}  // namespace
}  // namespace tessik::http
