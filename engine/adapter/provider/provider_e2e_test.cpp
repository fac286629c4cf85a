// An HTTP proxy provider against nginx serving a proxies document with its own entity tags and
// a subscription-userinfo header.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/selector.h"
#include "adapter/provider/provider.h"
#include "common/read_file.h"
#include "common/sync/semaphore.h"
#include "component/profile/cachefile/cache_file.h"
#include "component/resource/vehicle.h"
#include "log/log.h"
#include "testing/adapter_route.h"
#include "testing/log_capture.h"
#include "testing/nginx_peer.h"
#include "testing/peer_process.h"
#include "testing/wait.h"
#include "tunnel/tunnel.h"

namespace tessik::provider::provider_e2e_test {
namespace {

using namespace std::chrono_literals;

template <typename T>
T Await(Task<T> task) {
  return BlockOn(Workers::Default().Next(), std::move(task));
}

// Waits of the pull loop pass only when the test lets one through.
struct GatedClock {
  std::atomic<int> waits{0};
  std::shared_ptr<sync::Semaphore> gate = std::make_shared<sync::Semaphore>(0);
  resource::Clock Make() {
    return resource::Clock{
        [] { return std::chrono::system_clock::now(); },
        [this](context::ContextPtr ctx, std::chrono::nanoseconds) -> Task<Status> {
          ++waits;
          auto g = gate;
          co_return co_await context::RunWithContext(ctx, g->Acquire());
        }};
  }
};

// Passes everything to an HTTP vehicle but fails every write of the cache file.
class FailingWrites final : public constant::provider::Vehicle {
 public:
  explicit FailingWrites(std::unique_ptr<resource::HTTPVehicle> inner) : inner_(std::move(inner)) {}
  std::string Path() const override { return inner_->Path(); }
  std::string Proxy() const override { return inner_->Proxy(); }
  constant::provider::VehicleType Type() const override { return inner_->Type(); }
  std::string Url() const override { return inner_->Url(); }
  Task<Status> Write(std::span<const uint8_t>) override { co_return Fail("disk full"); }
  Task<Result<ReadResult>> Read(context::ContextPtr ctx, utils::HashType previous) override {
    return inner_->Read(std::move(ctx), previous);
  }

 private:
  std::unique_ptr<resource::HTTPVehicle> inner_;
};

std::string Doc(std::initializer_list<const char*> names) {
  std::string out = "proxies:\n";
  for (const char* n : names) {
    out += std::string("  - {name: ") + n + ", type: http, server: 127.0.0.1, port: 1}\n";
  }
  return out;
}

std::vector<std::string> Names(const ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

class HttpProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::NginxPeer::Start(
        dir, {},
        {.logFormat = "",
         .server = "add_header subscription-userinfo "
                   "\"upload=1024; download=2048; total=1073741824; expire=1700000000\";"});
    ASSERT_TRUE(started) << started.error().Text();
    nginx = std::move(*started);
    resource::SetETag(true);
    cache = cachefile::CacheFile::Open(dir.path() + "/cache.db");
    ASSERT_TRUE(cache->HasStore());
    url = nginx->Url("/sub.yaml?token=account-secret");
    cachePath = dir.path() + "/proxies/sub";
  }
  void TearDown() override { resource::SetETag(false); }

  std::shared_ptr<ProxySetProvider> Make(int64_t sizeLimit = 0, bool failWrites = false,
                                         GatedClock* clock = nullptr) {
    auto vehicle = std::make_unique<resource::HTTPVehicle>(url, cachePath, "", http::HeaderMap{},
                                                           20s, sizeLimit);
    vehicle->UseCacheFile(cache.get());
    std::unique_ptr<constant::provider::Vehicle> used = std::move(vehicle);
    if (failWrites) {
      used = std::make_unique<FailingWrites>(std::unique_ptr<resource::HTTPVehicle>(
          static_cast<resource::HTTPVehicle*>(used.release())));
    }
    auto parser = NewProxiesParser("sub", "", "", "", "", nullptr);
    auto provider = NewProxySetProvider(
        "sub", clock != nullptr ? 3600s : 0s, nullptr, std::move(*parser), std::move(used),
        NewHealthCheck({}, "", 0, 0, true, {}),
        clock != nullptr ? clock->Make() : resource::Clock::Real(), cache.get());
    EXPECT_TRUE(provider) << provider.error().Text();
    return *provider;
  }

  testing::TempDir dir;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::unique_ptr<cachefile::CacheFile> cache;
  std::string url;
  std::string cachePath;
};

TEST_F(HttpProvider, DownloadsRevalidatesAndRestoresFromCache) {
  log::SetLevel(log::LogLevel::DEBUG);
  testing::LogCapture log;
  nginx->Serve("sub.yaml", Doc({"a", "b"}));
  GatedClock clock;
  auto provider = Make(0, false, &clock);
  ASSERT_TRUE(Await(provider->Initial()));
  EXPECT_EQ(Names(provider->Proxies()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(provider->Version(), 1u);  // one list replacement: the hook ran once
  EXPECT_EQ(*ReadSmallFile(cachePath), Doc({"a", "b"}));

  // The next pull asks with the entity tag and gets 304.
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.waits.load() == 1; }));
  clock.gate->Release();
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.waits.load() == 2; }));
  EXPECT_TRUE(log.Contains("[Provider] sub's content doesn't change"));
  EXPECT_NE(nginx->AccessLog().find("\" 304 "), std::string::npos);
  EXPECT_EQ(provider->Version(), 1u);

  auto json = nlohmann::ordered_json::parse(*provider->MarshalJSON());
  EXPECT_EQ(json["vehicleType"], "HTTP");
  EXPECT_EQ(json["subscriptionInfo"].dump(),
            R"({"Upload":1024,"Download":2048,"Total":1073741824,"Expire":1700000000})");
  provider->Close();

  // A new provider over the same cache file loads it without a download and restores the
  // subscription figures from the cache database.
  const size_t requests = nginx->AccessLog().size();
  GatedClock second;
  auto again = Make(0, false, &second);
  EXPECT_FALSE(nlohmann::ordered_json::parse(*again->MarshalJSON()).contains("subscriptionInfo"));
  ASSERT_TRUE(Await(again->Initial()));
  EXPECT_EQ(nginx->AccessLog().size(), requests);
  EXPECT_EQ(Names(again->Proxies()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(again->GetSubscriptionInfo(), (SubscriptionInfo{1024, 2048, 1073741824, 1700000000}));
  again->Close();
  EXPECT_FALSE(log.Contains("account-secret"));
  log::SetLevel(log::LogLevel::INFO);
}

TEST_F(HttpProvider, ChangesReachGroupsAndFailuresKeepTheList) {
  testing::LogCapture log;
  nginx->Serve("sub.yaml", Doc({"a", "b"}));
  auto provider = Make();
  ASSERT_TRUE(Await(provider->Initial()));
  outboundgroup::GroupCommonOption option;
  option.Name = "G";
  auto group = *outboundgroup::NewSelector(option, {provider});
  ASSERT_TRUE(Await(group->Set("b")));

  nginx->Serve("sub.yaml", Doc({"a"}));
  ASSERT_TRUE(Await(provider->Update()));
  EXPECT_EQ(provider->Version(), 2u);
  EXPECT_EQ(group->Now(), "a");
  nginx->Serve("sub.yaml", Doc({"c", "b"}));
  ASSERT_TRUE(Await(provider->Update()));
  EXPECT_EQ(group->Now(), "b");  // the pick survived the update that removed it

  std::filesystem::remove(nginx->htdocs + "/sub.yaml");
  auto missing = Await(provider->Update());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "404 Not Found");
  EXPECT_EQ(Names(provider->Proxies()), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(provider->Version(), 3u);
  provider->Close();

  // A body over the size limit, and a cache file that cannot be written: neither the list
  // nor the file changes.
  nginx->Serve("sub.yaml", Doc({"x", "y", "z"}));
  const std::string before = *ReadSmallFile(cachePath);
  auto limited = Make(16);
  ASSERT_TRUE(Await(limited->Initial()));  // from the cache file
  auto over = Await(limited->Update());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "response body exceeds size-limit 16");
  EXPECT_EQ(Names(limited->Proxies()), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(*ReadSmallFile(cachePath), before);
  limited->Close();

  auto unwritable = Make(0, true);
  ASSERT_TRUE(Await(unwritable->Initial()));
  auto failed = Await(unwritable->Update());
  ASSERT_FALSE(failed);
  EXPECT_EQ(Names(unwritable->Proxies()), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(*ReadSmallFile(cachePath), before);
  unwritable->Close();
  EXPECT_FALSE(log.Contains("account-secret"));
}

TEST_F(HttpProvider, DownloadsThroughTheNamedProxy) {
  auto tinyproxy = testing::FindProgram("tinyproxy");
  ASSERT_TRUE(tinyproxy);
  const uint16_t port = testing::FreeLoopbackPort();
  const std::string conf = dir.Write(
      "tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                                    "Allow 127.0.0.1\nLogLevel Info\nConnectPort {}\n",
                                    port, nginx->port));
  auto process =
      testing::PeerProcess::Start({*tinyproxy, "-d", "-c", conf}, dir.path() + "/tiny.log");
  ASSERT_TRUE(process) << process.error().Text();
  ASSERT_TRUE((*process)->WaitAccepting(port));
  utils::Value via = {{"name", "via"}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", port}};
  tunnel::ProxyMap table{{"via", testing::MustParse(via)}};
  tunnel::UpdateProxies(table, {});

  nginx->Serve("sub.yaml", Doc({"a"}));
  auto vehicle =
      std::make_unique<resource::HTTPVehicle>(url, cachePath, "via", http::HeaderMap{}, 20s, 0);
  vehicle->UseCacheFile(cache.get());
  auto provider = *NewProxySetProvider(
      "sub", 0s, nullptr, *NewProxiesParser("sub", "", "", "", "", nullptr), std::move(vehicle),
      NewHealthCheck({}, "", 0, 0, true, {}), resource::Clock::Real(), cache.get());
  ASSERT_TRUE(Await(provider->Initial()));
  EXPECT_EQ(Names(provider->Proxies()), std::vector<std::string>{"a"});
  EXPECT_NE((*process)->Log().find("CONNECT"), std::string::npos) << (*process)->Log();
  provider->Close();
  tunnel::UpdateProxies({}, {});
}

}  // namespace
}  // namespace tessik::provider::provider_e2e_test
