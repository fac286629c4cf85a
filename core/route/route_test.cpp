#include "core/route/route.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace tessik::core::route {
namespace {

TEST(RouteHelpers, SafeEqual) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"s3", "s3", true}, {"s3", "s4", false}, {"s3", "s33", false},
      {"", "", true},     {"", "s", false},    {std::string_view("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(RouteHelpers, FrameHeaderLengthForms) {
  struct Case {
    uint64_t length;
    std::string header;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, "\x81\x7e\x00\x7e"s},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(wsFrameHeader(1, c.length), c.header) << c.length;
}

TEST(RouteHelpers, OriginMatching) {
  struct Case {
    std::vector<std::string> allowed;
    std::string_view origin;
    bool ok;
  } cases[] = {
      {{}, "http://a.example", true},
      {{"*"}, "http://a.example", true},
      {{"http://A.example"}, "http://a.EXAMPLE", true},
      {{"http://a.example"}, "http://b.example", false},
      {{"https://*.example"}, "https://x.y.example", true},
      {{"https://*.example"}, "http://x.example", false},
      {{"https://*.example"}, "https://.exampl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(originAllowed(c.allowed, c.origin), c.ok) << c.origin;
}

TEST(RouteHelpers, EscapedParameter) {
  struct Case {
    std::string_view raw, decoded;
  } cases[] = {
      {"a%2Fb%3C%26%3E", "a/b<&>"}, {"a%20b", "a b"},   {"a+b", "a+b"},
      {"bad%zz", "bad%zz"},         {"cut%2", "cut%2"},
  };
  for (const auto& c : cases) EXPECT_EQ(getEscapeParam(c.raw), c.decoded) << c.raw;
}

}  // namespace
}  // namespace tessik::core::route

// --- the route table served in process, with stand-in proxies and groups ---

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "adapter/adapter.h"
#include "adapter/outboundgroup/group.h"
#include "adapter/outboundgroup/parser.h"
#include "adapter/parser.h"
#include "adapter/provider/provider.h"
#include "common/base64/base64.h"
#include "common/net/socket_conn.h"
#include "common/observable/observable.h"
#include "common/read_file.h"
#include "common/utils/json.h"
#include "common/utils/value.h"
#include "component/ech/ech.h"
#include "component/profile/cachefile/cache_file.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/facade.h"
#include "component/resolver/resolver.h"
#include "component/tls/mimic.h"
#include "constant/path.h"
#include "dns/msg/msg.h"
#include "log/log.h"
#include "testing/ech_keys.h"
#include "testing/proxy_stub.h"
#include "testing/stub_provider.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"

namespace tessik::core::route {
namespace {

// A plain adapter or, with `group`, a group that can be chosen by name (any kind but
// select behaves as one that picks by itself).
class StandInAdapter final : public constant::ProxyAdapter,
                             public outboundgroup::ProxyGroup,
                             public outboundgroup::SelectAble {
 public:
  StandInAdapter(std::string name, constant::AdapterType type, std::vector<std::string> members)
      : name_(std::move(name)), type_(type), members_(std::move(members)) {}
  std::string Addr() const override { return ""; }
  Status Close() override { return {}; }
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr,
                                                            constant::MetadataPtr) override {
    co_return Fail(Error::New("stand-in"));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr, constant::MetadataPtr) override {
    co_return Fail(Error::New("stand-in"));
  }
  Result<std::string> MarshalJSON() const override {
    nlohmann::ordered_json j;
    j["name"] = name_;
    j["type"] = std::string(String(type_));
    j["now"] = Chosen();
    return utils::DumpJSON(j);
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

  std::string Now() override { return Chosen(); }
  std::vector<constant::ProxyPtr> Proxies() override { return {}; }
  void Touch() override {}
  Task<Result<outboundgroup::DelayMap>> URLTest(context::ContextPtr, std::string,
                                                utils::IntRanges<uint16_t>) override {
    outboundgroup::DelayMap delays;
    for (const auto& m : members_) delays[m] = 7;
    co_return delays;
  }
  std::vector<constant::provider::ProxyProviderPtr> Providers() const override { return {}; }
  bool Hidden() const override { return false; }
  std::string Icon() const override { return ""; }

  void ForceSet(std::string name) override {
    std::lock_guard lock(mu_);
    chosen_ = std::move(name);
  }
  Task<Status> Set(std::string name) override {
    if (std::ranges::find(members_, name) == members_.end()) {
      co_return Fail(Error::New("proxy not exist"));
    }
    ForceSet(std::move(name));
    co_return Status{};
  }
  std::string Chosen() const {
    std::lock_guard lock(mu_);
    return chosen_;
  }

 private:
  std::string name_;
  constant::AdapterType type_;
  std::vector<std::string> members_;
  mutable std::mutex mu_;
  std::string chosen_;
};

// A plain adapter: not a group, so the group casts fail.
class PlainAdapter final : public constant::ProxyAdapter {
 public:
  explicit PlainAdapter(std::string name) : name_(std::move(name)) {}
  std::string Addr() const override { return ""; }
  Status Close() override { return {}; }
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr,
                                                            constant::MetadataPtr) override {
    co_return Fail(Error::New("stand-in"));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr, constant::MetadataPtr) override {
    co_return Fail(Error::New("stand-in"));
  }
  Result<std::string> MarshalJSON() const override {
    nlohmann::ordered_json j;
    j["name"] = name_;
    j["type"] = "Http";
    return utils::DumpJSON(j);
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Http; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

 private:
  std::string name_;
};

// The proxy around an adapter; its delay test fails, as one to a dead server does.
class StandInProxy final : public testing::ProxyStub {
 public:
  explicit StandInProxy(std::shared_ptr<constant::ProxyAdapter> adapter)
      : adapter_(std::move(adapter)) {}
  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return adapter_; }
  std::string Addr() const override { return adapter_->Addr(); }
  Status Close() override { return {}; }
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            constant::MetadataPtr m) override {
    return adapter_->DialContext(std::move(ctx), std::move(m));
  }
  bool IsL3Protocol(const constant::Metadata& m) const override {
    return adapter_->IsL3Protocol(m);
  }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, constant::MetadataPtr m) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(m));
  }
  Result<std::string> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  Task<Result<uint16_t>> URLTest(context::ContextPtr, std::string,
                                 utils::IntRanges<uint16_t>) override {
    co_return Fail(Error::New("connect: refused"));
  }

 private:
  std::shared_ptr<constant::ProxyAdapter> adapter_;
};

// Polls a condition that another thread reaches (a listener opening or closing), bounded.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A connection to 127.0.0.1:port whose reads give up after 10 s; -1 when nothing listens.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection ("Connection: close"), read to the end; status 0 when
// nothing listens.
Reply Exchange(int port, const std::string& method, const std::string& target,
               const std::string& body = "", const std::string& extra = "",
               bool withSecret = true) {
  int fd = Connect(port);
  if (fd < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                    (withSecret ? "Authorization: Bearer s3\r\n" : "") + extra +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  Reply r;
  auto end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(all.substr(9, 3));
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  if (r.head.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string joined;
    size_t pos = 0;
    for (;;) {
      auto eol = r.body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t n = std::stoul(r.body.substr(pos, eol - pos), nullptr, 16);
      if (n == 0) break;
      joined += r.body.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    r.body = joined;
  }
  return r;
}

class RouteTable : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("route-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    constant::path().SetHomeDir(home_.string());
    tunnel::ProxyMap proxies;
    auto add = [&proxies](std::shared_ptr<constant::ProxyAdapter> adapter) {
      auto proxy = std::make_shared<StandInProxy>(std::move(adapter));
      proxies[proxy->Name()] = proxy;
    };
    selector_ = std::make_shared<StandInAdapter>("S", constant::AdapterType::Selector,
                                                 std::vector<std::string>{"H", "a/b<&>"});
    urltest_ = std::make_shared<StandInAdapter>("U", constant::AdapterType::URLTest,
                                                std::vector<std::string>{"H"});
    add(selector_);
    add(urltest_);
    add(std::make_shared<PlainAdapter>("H"));
    add(std::make_shared<PlainAdapter>("a/b<&>"));
    tunnel::UpdateProxies(std::move(proxies), {});
    port_ = FreePort();
    Config cfg;
    cfg.Addr = "127.0.0.1:" + std::to_string(port_);
    cfg.Secret = "s3";
    cfg.DohServer = "/dns-query";
    ReCreateServer(cfg);
    ASSERT_TRUE(Eventually([this] { return Exchange(port_, "GET", "/version").status == 200; },
                           std::chrono::seconds(30)));
  }
  void TearDown() override {
    ReCreateServer(Config{});
    CloseAll();
    tunnel::UpdateProxies({}, {});
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  std::filesystem::path home_;
  int port_ = 0;
  std::shared_ptr<StandInAdapter> selector_, urltest_;
};

TEST_F(RouteTable, ProxyNamesAreDecodedAndEscaped) {
  auto r = Exchange(port_, "GET", "/proxies/a%2Fb%3C%26%3E");
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.body, "{\"name\":\"a/b\\u003c\\u0026\\u003e\",\"type\":\"Http\"}\n");
  auto all = Exchange(port_, "GET", "/proxies/");
  EXPECT_NE(all.body.find("\"a/b\\u003c\\u0026\\u003e\":{"), std::string::npos) << all.body;
  auto groups = Exchange(port_, "GET", "/group");
  auto parsed = nlohmann::json::parse(groups.body);
  EXPECT_EQ(parsed["proxies"].size(), 2u) << groups.body;
}

TEST_F(RouteTable, Selection) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"PUT", "/proxies/S", R"({"name":"H"})", 204, ""},
      {"PUT", "/proxies/H", R"({"name":"H"})", 400, "{\"message\":\"Must be a Selector\"}\n"},
      {"PUT", "/proxies/S", R"({"name":"nope"})", 400,
       "{\"message\":\"Selector update error: proxy not exist\"}\n"},
      {"PUT", "/proxies/S", R"({"name":5})", 400, "{\"message\":\"Body invalid\"}\n"},
      {"PUT", "/proxies/S", "not json", 400, "{\"message\":\"Body invalid\"}\n"},
      {"PUT", "/proxies/missing", R"({"name":"H"})", 404, "{\"message\":\"Resource not found\"}\n"},
      {"DELETE", "/proxies/S", "", 400, "{\"message\":\"Body invalid\"}\n"},
      {"DELETE", "/proxies/U", "", 204, ""},
      {"GET", "/group/H", "", 404, "{\"message\":\"Resource not found\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = Exchange(port_, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target << " " << c.body;
  }
  EXPECT_EQ(selector_->Chosen(), "H");
  auto stored = cachefile::Cache().SelectedMap();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->at("S"), "H");
}

TEST_F(RouteTable, DelayTests) {
  struct Case {
    std::string target;
    int status;
    std::string reply;
  } cases[] = {
      {"/proxies/H/delay?timeout=40000", 400, "{\"message\":\"Body invalid\"}\n"},
      {"/proxies/H/delay", 400, "{\"message\":\"Body invalid\"}\n"},
      {"/proxies/H/delay?timeout=500&expected=x", 400, "{\"message\":\"Body invalid\"}\n"},
      {"/proxies/H/delay?timeout=5000", 503,
       "{\"message\":\"An error occurred in the delay test\"}\n"},
      {"/group/S/delay?timeout=40000", 200, "{\"H\":7,\"a/b\\u003c\\u0026\\u003e\":7}\n"},
      {"/group/S/delay?timeout=4000000000", 400, "{\"message\":\"Body invalid\"}\n"},
      {"/group/H/delay?timeout=100", 404, "{\"message\":\"Resource not found\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = Exchange(port_, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.reply) << c.target;
  }
}

TEST_F(RouteTable, ReCreateStopsWhatIsNoLongerConfigured) {
  ReCreateServer(Config{});
  EXPECT_TRUE(Eventually([this] { return Exchange(port_, "GET", "/version").status == 0; },
                         std::chrono::seconds(30)))
      << "the TCP listener still answers";
}

TEST_F(RouteTable, DebugRoutesAskForTheSecret) {
  Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(port_);
  cfg.Secret = "s3";
  cfg.IsDebug = true;
  ReCreateServer(cfg);
  ASSERT_TRUE(Eventually([this] { return Exchange(port_, "PUT", "/debug/gc").status == 200; },
                         std::chrono::seconds(30)));
  auto page = Exchange(port_, "GET", "/debug/vars");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("VmRSS"), std::string::npos);
  auto refused = Exchange(port_, "PUT", "/debug/gc", "", "", false);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"message\":\"Unauthorized\"}\n");
}

// The list is written from texts kept per proxy: whatever moves afterwards (a group's choice, a
// delay test, a provider's new list) must be in the very next answer.
TEST_F(RouteTable, ProxyListShowsEveryChangeAtTheNextRequest) {
  auto parse = [](const std::string& yaml) -> constant::ProxyPtr {
    auto mapping = utils::ValueFromYamlText(yaml);
    EXPECT_TRUE(mapping) << yaml;
    if (!mapping) return nullptr;
    auto proxy = adapter::ParseProxy(*mapping);
    EXPECT_TRUE(proxy) << yaml;
    return proxy ? *proxy : nullptr;
  };
  // Closed loopback ports: delay tests fail at once.
  tunnel::ProxyMap proxies;
  for (const char* yaml : {"{name: p1, type: http, server: 127.0.0.1, port: 1}",
                           "{name: p2, type: socks5, server: 127.0.0.1, port: 1}"}) {
    auto proxy = parse(yaml);
    ASSERT_TRUE(proxy);
    proxies[proxy->Name()] = proxy;
  }
  tunnel::ProviderMap providers;
  auto group = outboundgroup::ParseProxyGroup(
      *utils::ValueFromYamlText("{name: SEL, type: select, proxies: [p1, p2]}"), proxies, providers,
      {"p1", "p2"}, {});
  ASSERT_TRUE(group) << group.error().Text();
  proxies["SEL"] = adapter::NewProxy(*group);
  auto pool = std::make_shared<testing::StubProvider>(
      "pool",
      std::vector<constant::ProxyPtr>{parse("{name: pp, type: http, server: 127.0.0.1, port: 1}")});
  providers["pool"] = pool;
  tunnel::UpdateProxies(std::move(proxies), providers);

  auto list = [this] {
    auto r = Exchange(port_, "GET", "/proxies");
    EXPECT_EQ(r.status, 200) << r.head;
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.body;
    return doc.is_object() ? doc["proxies"] : nlohmann::json::object();
  };
  auto before = list();
  EXPECT_EQ(before["SEL"]["now"], "p1");
  EXPECT_EQ(before["p1"]["history"], nlohmann::json::array());
  EXPECT_EQ(before["pp"]["type"], "Http");

  EXPECT_EQ(Exchange(port_, "PUT", "/proxies/SEL", R"({"name":"p2"})").status, 204);
  EXPECT_EQ(list()["SEL"]["now"], "p2");

  auto delay = Exchange(port_, "GET", "/proxies/p1/delay?timeout=2000&url=http://127.0.0.1:1/");
  EXPECT_EQ(delay.status, 503) << delay.body;
  auto tested = list()["p1"];
  ASSERT_EQ(tested["history"].size(), 1u) << tested;
  EXPECT_EQ(tested["history"][0]["delay"], 0);
  EXPECT_EQ(tested["alive"], false);
  EXPECT_TRUE(tested["extra"].contains("http://127.0.0.1:1/")) << tested;
  // Everything but the live keys is as it was.
  for (const char* key : {"history", "extra", "alive"}) {
    tested.erase(key);
    before["p1"].erase(key);
  }
  EXPECT_EQ(tested, before["p1"]);

  pool->SetProxies({parse("{name: pp, type: socks5, server: 127.0.0.1, port: 1}"),
                    parse("{name: pq, type: http, server: 127.0.0.1, port: 1}")});
  auto updated = list();
  EXPECT_EQ(updated["pp"]["type"], "Socks5");
  EXPECT_TRUE(updated.contains("pq")) << updated;
  EXPECT_EQ(updated.size(), before.size() + 1);
}

// The provider list splices each proxy's kept text: it must read byte for byte as before
// (names that need escapes, HTML-safe characters, a provider without a JSON form of its own),
// and a provider's new list must show at the next request.
TEST_F(RouteTable, ProviderListGoldenAndUpdate) {
  const std::string list = (home_ / "list.yaml").string();
  auto write = [&list](const std::string& text) { std::ofstream(list, std::ios::binary) << text; };
  write(
      "proxies:\n"
      "  - {name: \"plain\", type: http, server: 127.0.0.1, port: 1}\n"
      "  - {name: \"a<b>&c\\u2028\\u00e9\\t\\\"q\\\\\", type: socks5, "
      "server: 127.0.0.1, port: 1, udp: true}\n"
      "  - {name: \"ss\", type: ss, server: 127.0.0.1, port: 1, "
      "cipher: aes-128-gcm, password: pw}\n");
  auto file = provider::ParseProxyProvider(
      "file<pv>",
      *utils::ValueFromYamlText("{type: file, path: list.yaml, health-check: {enable: false, "
                                "url: 'http://127.0.0.1:1/t?a=1&b=<2>'}}"));
  ASSERT_TRUE(file) << file.error().Text();
  ASSERT_TRUE(BlockOn(Workers::Default().Next(), (*file)->Initial()));
  auto inlined = provider::ParseProxyProvider(
      "inline",
      *utils::ValueFromYamlText("{type: inline, payload: [{name: \"i\\u00fc\", type: http, "
                                "server: 127.0.0.1, port: 1, tls: true}]}"));
  ASSERT_TRUE(inlined) << inlined.error().Text();
  auto stub = std::make_shared<testing::StubProvider>(
      "stub", std::vector<constant::ProxyPtr>{
                  std::make_shared<StandInProxy>(std::make_shared<PlainAdapter>("st<>"))});
  tunnel::ProviderMap providers{{"file<pv>", *file}, {"inline", *inlined}, {"stub", stub}};
  tunnel::UpdateProxies({}, providers);

  // The update time and the proxies' ids change with every run: only their places are
  // compared.
  auto masked = [](const std::string& body) {
    static const std::regex updated(R"("updatedAt":"[^"]*")");
    static const std::regex id(R"("id":"[0-9a-f-]{36}")");
    return std::regex_replace(std::regex_replace(body, updated, R"("updatedAt":"T")"), id,
                              R"("id":"I")");
  };
  // The exact text, escapes included; TESSIK_UPDATE_GOLDEN=1 rewrites the file.
  const std::string goldenPath =
      std::string(TESSIK_CORE_DIR) + "/route/testdata/providers.golden.json";
  auto all = Exchange(port_, "GET", "/providers/proxies");
  ASSERT_EQ(all.status, 200) << all.head;
  if (std::getenv("TESSIK_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(goldenPath, std::ios::binary) << masked(all.body);
  }
  const std::string golden = ReadSmallFile(goldenPath).value_or("");
  EXPECT_EQ(masked(all.body), golden);
  auto one = Exchange(port_, "GET", "/providers/proxies/file%3Cpv%3E");
  ASSERT_EQ(one.status, 200) << one.head;
  ASSERT_FALSE(one.body.empty());
  one.body.pop_back();  // the line end
  EXPECT_NE(golden.find(masked(one.body)), std::string::npos) << one.body;

  write(
      "proxies:\n"
      "  - {name: \"plain\", type: socks5, server: 127.0.0.1, port: 1}\n"
      "  - {name: \"new\", type: http, server: 127.0.0.1, port: 1}\n");
  EXPECT_EQ(Exchange(port_, "PUT", "/providers/proxies/file%3Cpv%3E").status, 204);
  auto updated =
      nlohmann::json::parse(Exchange(port_, "GET", "/providers/proxies").body, nullptr, false);
  ASSERT_TRUE(updated.is_object());
  const auto& entries = updated["providers"]["file<pv>"]["proxies"];
  ASSERT_EQ(entries.size(), 2u) << entries;
  EXPECT_EQ(entries[0]["type"], "Socks5");
  EXPECT_EQ(entries[1]["name"], "new");
  tunnel::UpdateProxies({}, {});
}

// Reads exactly `n` bytes; empty when the stream ended first.
std::string ReadExactly(int fd, size_t n) {
  std::string out;
  char buffer[65536];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) return {};
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

TEST_F(RouteTable, LargeConnectionSnapshotFrame) {
  auto& manager = statistic::DefaultManager();
  std::vector<std::string> ids;
  for (int i = 0; i < 400; ++i) {
    auto tracker = std::make_shared<statistic::Tracker>([] {});
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->Host = "host-" + std::to_string(i) + ".example.com";
    tracker->Record().Metadata = metadata;
    ids.emplace_back(tracker->ID());
    manager.Join(tracker);
  }
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  std::string req =
      "GET /connections?interval=500&token=s3 HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto byte = ReadExactly(fd, 1);
    ASSERT_FALSE(byte.empty()) << head;
    head += byte;
  }
  EXPECT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  auto frame = ReadExactly(fd, 2);
  ASSERT_EQ(frame.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x81);
  ASSERT_EQ(static_cast<uint8_t>(frame[1]), 127) << "a snapshot of 400 connections";
  auto lengthBytes = ReadExactly(fd, 8);
  uint64_t length = 0;
  for (char c : lengthBytes) length = (length << 8) | static_cast<uint8_t>(c);
  EXPECT_GT(length, 65535u);
  auto payload = ReadExactly(fd, length);
  ASSERT_EQ(payload.size(), length);
  auto snapshot = nlohmann::json::parse(payload);
  EXPECT_EQ(snapshot["connections"].size(), 400u);
  EXPECT_EQ(payload.back(), '\n');
  ::close(fd);
  for (const auto& id : ids) manager.Leave(id);
}

TEST_F(RouteTable, KeptAliveConnectionsEndWithTheirServer) {
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer s3\r\n\r\n";
  ASSERT_GT(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
  std::string first;
  while (first.find("{\"hello\":\"velmora\"}\n") == std::string::npos) {
    auto more = ReadExactly(fd, 1);
    ASSERT_FALSE(more.empty()) << first;
    first += more;
  }
  // The secret changes: the old connection must not go on with the old one.
  Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(port_);
  cfg.Secret = "s4";
  ReCreateServer(cfg);
  ASSERT_TRUE(Eventually([this] { return Exchange(port_, "GET", "/").status == 401; },
                         std::chrono::seconds(30)));
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buffer[256];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  EXPECT_LE(n, 0) << std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  ::close(fd);
}

// Answers every A question with 127.0.0.1, as a resolver and as the DNS service.
dnsmsg::Msg LoopbackAnswer(const dnsmsg::Msg& query) {
  dnsmsg::Msg reply;
  reply.SetReply(query);
  reply.recursionAvailable = true;
  if (!query.question.empty() && query.question[0].qtype == dnsmsg::TypeA) {
    const uint8_t loopback[] = {127, 0, 0, 1};
    reply.answer.emplace_back(query.question[0].name, dnsmsg::TypeA, dnsmsg::ClassINET, 60,
                              loopback);
  }
  return reply;
}

class LoopbackResolver final : public resolver::Resolver, public resolver::Service {
 public:
  Task<Result<dnsmsg::Msg>> ExchangeContext(context::ContextPtr, const dnsmsg::Msg& msg) override {
    co_return LoopbackAnswer(msg);
  }
  Task<Result<dnsmsg::Msg>> ServeMsg(context::ContextPtr, const dnsmsg::Msg& msg) override {
    co_return LoopbackAnswer(msg);
  }
  Task<Result<resolver::IpList>> LookupIP(context::ContextPtr, std::string) override {
    co_return Fail(Error::New("unused"));
  }
  Task<Result<resolver::IpList>> LookupIPv4(context::ContextPtr, std::string) override {
    co_return Fail(Error::New("unused"));
  }
  Task<Result<resolver::IpList>> LookupIPv6(context::ContextPtr, std::string) override {
    co_return Fail(Error::New("unused"));
  }
};

TEST_F(RouteTable, DnsQueryAndDnsOverHttps) {
  struct Case {
    std::string method, target, body, extra;
    int status;
    std::string reply;
  } disabled[] = {
      {"GET", "/dns/query?name=a.test", "", "", 500, "{\"message\":\"DNS section is disabled\"}\n"},
      {"GET", "/dns-query?dns=AAAB", "", "", 500, "DNS section is disabled"},
  };
  for (const auto& c : disabled) {
    auto r = Exchange(port_, c.method, c.target, c.body, c.extra);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.reply) << c.target;
  }

  auto loopback = std::make_shared<LoopbackResolver>();
  resolver::SetConfiguredResolver(loopback);
  resolver::SetConfiguredService(loopback);
  auto r = Exchange(port_, "GET", "/dns/query?name=origin.example.test");
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = nlohmann::json::parse(r.body);
  EXPECT_EQ(doc["Status"], 0);
  EXPECT_EQ(doc["Question"][0]["Name"], "origin.example.test.");
  EXPECT_EQ(doc["Question"][0]["Qtype"], 1);
  EXPECT_EQ(doc["Answer"][0]["data"], "127.0.0.1");
  EXPECT_FALSE(doc.contains("Authority")) << "empty sections are left out";
  Case failures[] = {
      {"GET", "/dns/query?name=a.test&type=aaaa", "", "", 400,
       "{\"message\":\"invalid query type\"}\n"},
      {"POST", "/dns-query", "x", "Content-Type: application/json\r\n", 500,
       "invalid content-type"},
      {"PUT", "/dns-query", "", "", 405, "method not allowed"},
  };
  for (const auto& c : failures) {
    auto f = Exchange(port_, c.method, c.target, c.body, c.extra);
    EXPECT_EQ(f.status, c.status) << c.target;
    EXPECT_EQ(f.body, c.reply) << c.target;
  }

  dnsmsg::Msg query;
  query.SetQuestion("origin.example.test.", dnsmsg::TypeA);
  auto wire = query.Pack();
  ASSERT_TRUE(wire.has_value());
  const std::string wireText(wire->begin(), wire->end());
  auto post = Exchange(port_, "POST", "/dns-query", wireText,
                       "Content-Type: application/dns-message\r\n", false);
  auto get =
      Exchange(port_, "GET", "/dns-query?dns=" + base64::Encode(wireText, base64::RawURLEncoding),
               "", "", false);
  for (const auto* reply : {&post, &get}) {
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_NE(reply->head.find("Content-Type: application/dns-message"), std::string::npos);
    auto answer = dnsmsg::Msg::FromWire(
        std::span(reinterpret_cast<const uint8_t*>(reply->body.data()), reply->body.size()));
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->answer.size(), 1u);
    EXPECT_EQ(answer->answer[0].DataString(), "127.0.0.1");
  }
  resolver::SetConfiguredResolver(nullptr);
  resolver::SetConfiguredService(nullptr);
}

TEST(RouteServer, PipeNames) {
  auto home = std::filesystem::temp_directory_path() / ("route-pipe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  constant::path().SetHomeDir(home.string());
  auto sub = log::Subscribe();
  Config bad;
  bad.PipeAddr = "velmora";
  ReCreateServer(bad);
  const std::string refusal =
      "External controller pipe listen error: windows namedpipe must start with \"\\\\.\\pipe\\\"";
  bool refused = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    if (auto event = sub->PopFor(std::chrono::milliseconds(200))) {
      refused = event->Payload == refusal;
    }
  }
  log::UnSubscribe(sub);
  EXPECT_TRUE(refused);

  Config good;
  good.PipeAddr = "\\\\.\\pipe\\velmora";
  ReCreateServer(good);
  const auto socketPath = home / "pipe" / "velmora";
  ASSERT_TRUE(
      Eventually([&] { return std::filesystem::exists(socketPath); }, std::chrono::seconds(30)));
  EXPECT_EQ(std::filesystem::status(socketPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ReCreateServer(Config{});
  CloseAll();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

// The controller's TLS listener with an ECH key answers through the engine's server role: the
// engine's ECH client reaches GET /version with only the public name in its hello, a client
// without ECH gets the certificate, and without the key the listener answers as before.
TEST(RouteServer, TlsListenerWithAnEchKey) {
  testing::EchKeys keys = testing::MakeEchKeys("public.test");
  const std::string pem = testing::EchKeysPem(keys);
  const std::vector<uint8_t> configList = keys.configList;
  ech::Config echConfig;
  echConfig.GetEncryptedClientHelloConfigList =
      [configList](context::ContextPtr, std::string) -> Task<Result<std::vector<uint8_t>>> {
    co_return configList;
  };

  // One GET /version over TLS: the status line, or "" when the handshake failed; the hello
  // that left when `hello` is given.
  auto get = [&](uint16_t port, bool withEch, std::string* hello) -> std::string {
    return BlockOn(Workers::Default().Next(), [&]() -> Task<std::string> {
      auto executor = co_await asio::this_coro::executor;
      asio::ip::tcp::socket socket(executor);
      auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return "";
      tls::TlsSettings base;
      base.ServerName = "controller.test";
      base.InsecureSkipVerify = true;
      base.NextProtos = {"http/1.1"};
      auto settings = tls::UConfig(base);
      if (withEch) {
        if (auto st = co_await ech::ClientHandleMimic(context::Background(), &echConfig, *settings);
            !st) {
          co_return "ech: " + st.error().Text();
        }
      }
      // The engine's plain hello, offering only HTTP/1.1.
      auto conn = tls::Client(net::NewTcpConn(std::move(socket)), settings);
      if (!conn) co_return "client: " + conn.error().Text();
      if (auto built = (*conn)->BuildHandshakeState(); !built) {
        co_return "hello: " + built.error().Text();
      }
      if (hello != nullptr) {
        const auto& raw = (*conn)->HandshakeState()->raw;
        hello->assign(raw.begin(), raw.end());
      }
      (void)(*conn)->SetDeadline(net::DeadlineAfter(std::chrono::seconds(10)));
      if (auto hs = co_await (*conn)->Handshake(); !hs) co_return "handshake: " + hs.error().Text();
      if (withEch && !(*conn)->State().ECHAccepted) co_return "ECH not accepted";
      std::string request = "GET /version HTTP/1.1\r\nHost: controller.test\r\n\r\n";
      if (!co_await (*conn)->Write(
              std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()))) {
        co_return "";
      }
      std::vector<uint8_t> chunk(4096);
      auto n = co_await (*conn)->Read(chunk);
      (void)(*conn)->Close();
      if (!n) co_return "read: " + n.error().Text();
      std::string answer(reinterpret_cast<const char*>(chunk.data()), *n);
      co_return answer.substr(0, answer.find("\r\n"));
    }());
  };

  for (bool withKey : {true, false}) {
    SCOPED_TRACE(withKey ? "ech-key" : "no ech-key");
    const uint16_t port = static_cast<uint16_t>(FreePort());
    Config cfg;
    cfg.TLSAddr = "127.0.0.1:" + std::to_string(port);
    cfg.Secret = "s";
    if (withKey) cfg.EchKey = pem;
    ReCreateServer(cfg);
    ASSERT_TRUE(
        Eventually([&] { return !get(port, false, nullptr).empty(); }, std::chrono::seconds(30)));
    // /version asks for the secret: a refusal is an answer too.
    EXPECT_NE(get(port, false, nullptr).find("HTTP/1.1"), std::string::npos);
    if (withKey) {
      std::string hello;
      std::string answer = get(port, true, &hello);
      EXPECT_NE(answer.find("HTTP/1.1"), std::string::npos) << answer;
      EXPECT_EQ(hello.find("controller.test"), std::string::npos);
    }
  }
  ReCreateServer(Config{});
  CloseAll();
}

}  // namespace
}  // namespace tessik::core::route
