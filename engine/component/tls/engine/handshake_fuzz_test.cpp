// A hostile server: mutated handshake messages fed to the client's state machine, and garbage
// fed to its record layer. Every case must end in an error value, never a crash, an over-read
// (the sanitizers watch) or a hang. Fixed seed, bounded counts.

#include <gtest/gtest.h>

#include <random>

#include "common/net/deadline/pipe.h"
#include "component/tls/engine/conn.h"
#include "component/tls/engine/handshake.h"
#include "component/tls/engine/presets.h"
#include "component/tls/engine/server_handshake.h"
#include "component/tls/fingerprint.h"
#include "testing/run_task.h"
#include "testing/tls_peer.h"

namespace tessik::tls::engine {
namespace {

// Collects what a handshake writes, per level; keys are not installed.
struct CaptureSink final : HandshakeSink {
  std::vector<std::pair<Level, std::vector<uint8_t>>> messages;
  Status WriteMessage(Level level, std::span<const uint8_t> message) override {
    messages.emplace_back(level, std::vector<uint8_t>(message.begin(), message.end()));
    return {};
  }
  Status SetReadSecret(Level, uint16_t, std::span<const uint8_t>) override { return {}; }
  Status SetWriteSecret(Level, uint16_t, std::span<const uint8_t>) override { return {}; }
  Status WriteChangeCipherSpec() override { return {}; }
  Status SetKeys12(bool, uint16_t, std::span<const uint8_t>, std::span<const uint8_t>) override {
    return {};
  }
};

void Mutate(std::vector<uint8_t>& m, std::mt19937& rng) {
  if (m.empty()) return;
  switch (rng() % 5) {
    case 0:  // flip bits
      for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
        m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
      break;
    case 1:  // truncate
      m.resize(rng() % m.size());
      break;
    case 2:  // a byte set to an extreme (lengths, counts)
      m[rng() % m.size()] = (rng() % 2) ? 0xff : 0x00;
      break;
    case 3:  // random tail
      m.resize(m.size() + 1 + rng() % 64, static_cast<uint8_t>(rng()));
      break;
    default:  // shuffle a window
      if (m.size() > 8) {
        size_t at = rng() % (m.size() - 8);
        std::shuffle(m.begin() + static_cast<std::ptrdiff_t>(at),
                     m.begin() + static_cast<std::ptrdiff_t>(at + 8), rng);
      }
      break;
  }
}

TEST(TlsEngineFuzz, MutatedServerFlightsFailCleanly) {
  auto leaf = testing::MakeCert({.commonName = "fuzz", .dnsNames = {"fuzz.test"}});
  auto pair = X509KeyPair(leaf.cert, leaf.key);
  ASSERT_TRUE(pair.has_value());
  auto serverSettings = std::make_shared<TlsSettings>();
  serverSettings->Certificates.push_back(std::make_shared<KeyPair>(std::move(*pair)));
  auto clientSettings = std::make_shared<TlsSettings>();
  clientSettings->ServerName = "fuzz.test";
  clientSettings->InsecureSkipVerify = true;

  std::mt19937 rng(1234);
  int failures = 0;
  for (int round = 0; round < 400; ++round) {
    HelloIdentity identity = round % 8 == 0 ? GetFingerprint("chrome").first : HelloIdentity{};
    CaptureSink clientSink, serverSink;
    ClientHandshake client(ClientOptions{.settings = clientSettings}, clientSink);
    ClientHelloState hello;
    HelloContext context = HelloContextFor(*clientSettings);
    ASSERT_TRUE(BuildHello(*clientSettings, identity, context, nullptr, hello).has_value());
    ASSERT_TRUE(client.Start(hello, context).has_value());
    ServerOptions serverOptions;
    serverOptions.settings = serverSettings;
    serverOptions.certCompression = {kCertCompressionBrotli, kCertCompressionZlib};
    ServerHandshake server(std::move(serverOptions), serverSink);
    ASSERT_TRUE(server.Receive(Level::Initial, clientSink.messages[0].second).has_value());

    // Mutate one message of the flight (or split the flight oddly) and feed it.
    auto flight = serverSink.messages;
    size_t victim = rng() % flight.size();
    Mutate(flight[victim].second, rng);
    Status fed;
    for (auto& [level, message] : flight) {
      size_t split = message.empty() ? 0 : rng() % message.size();
      fed = client.Receive(level, std::span(message).first(split));
      if (fed) fed = client.Receive(level, std::span(message).subspan(split));
      if (!fed) break;
    }
    if (!fed) {
      ++failures;
      EXPECT_TRUE(client.Alert().has_value()) << fed.error().Text();
      // A failed handshake stays failed.
      EXPECT_FALSE(client.Receive(Level::Handshake, std::vector<uint8_t>{20, 0, 0, 0}).has_value());
    }
  }
  // Most mutations must be caught (the rest hit bytes that do not matter, such as padding).
  EXPECT_GT(failures, 200);
}

TEST(TlsEngineFuzz, GarbageRecordsEndTheHandshakeWithAnError) {
  auto settings = std::make_shared<TlsSettings>();
  settings->ServerName = "fuzz.test";
  std::mt19937 rng(99);
  for (int round = 0; round < 150; ++round) {
    std::vector<uint8_t> garbage(1 + rng() % 600);
    for (auto& b : garbage) b = static_cast<uint8_t>(rng());
    if (round % 3 == 0) {
      // A plausible record header in front of the garbage.
      std::vector<uint8_t> header = {
          static_cast<uint8_t>(20 + rng() % 4), 3, static_cast<uint8_t>(rng() % 4),
          static_cast<uint8_t>(rng() % 0x50), static_cast<uint8_t>(rng())};
      garbage.insert(garbage.begin(), header.begin(), header.end());
    }
    auto result = testing::RunTask([&]() -> Task<Status> {
      auto [clientEnd, serverEnd] = deadline::Pipe();
      auto conn = ClientConn::New(
          std::move(clientEnd),
          ClientConfig{.settings = settings, .identity = GetFingerprint("firefox").first});
      if (!conn) co_return Fail(conn.error());
      auto peer = std::shared_ptr<net::Conn>(std::move(serverEnd));
      auto executor = co_await asio::this_coro::executor;
      Spawn(executor, [peer, garbage]() -> Task<void> {
        std::vector<uint8_t> sink(4096);
        (void)co_await peer->Read(sink);  // the client hello
        (void)co_await peer->Write(garbage);
        (void)peer->Close();
      });
      co_return co_await (*conn)->Handshake();
    }());
    EXPECT_FALSE(result.has_value()) << round;
  }
}

}  // namespace
}  // namespace tessik::tls::engine
