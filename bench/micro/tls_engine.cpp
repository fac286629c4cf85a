// The TLS engine's hot pieces: record protection at 16 KiB (compare with `openssl speed -evp
// aes-128-gcm`, see bench/tls_engine.sh), ML-KEM-768, and full handshakes in process (plain
// TLS 1.3 against REALITY, both against the engine's server role).

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "common/net/socket_conn.h"
#include "component/tls/engine/conn.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/mlkem.h"
#include "component/tls/fingerprint.h"
#include "component/tls/reality.h"
#include "testing/reality_peer.h"
#include "testing/run_task.h"
#include "testing/tls_peer.h"

namespace tessik::tls::engine {
namespace {

using asio::ip::tcp;

// One TLS 1.3 record of 16 KiB as the record layer seals it: header, plaintext with its
// content type, nonce from the sequence number, tag.
void BM_RecordSealAes128Gcm16K(benchmark::State& state) {
  std::vector<uint8_t> key(16, 1), plain(16384, 7);
  auto aead = Aead::New(AeadKind::AES128GCM, key, true);
  std::vector<uint8_t> record(5 + plain.size() + 1 + kAeadTagSize);
  std::array<uint8_t, 12> iv{};
  uint64_t seq = 0;
  for (auto _ : state) {
    record[0] = 23;
    std::memcpy(record.data() + 5, plain.data(), plain.size());
    record[5 + plain.size()] = 23;
    std::array<uint8_t, 12> nonce = iv;
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(seq >> (56 - 8 * i));
    ++seq;
    auto sealed = aead->Seal(nonce, std::span<const uint8_t>(record.data(), 5),
                             std::span<uint8_t>(record.data() + 5, plain.size() + 1),
                             std::span<uint8_t>(record.data() + 6 + plain.size(), kAeadTagSize));
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_RecordSealAes128Gcm16K);

void BM_MlKem768Encapsulate(benchmark::State& state) {
  auto kp = mlkem::GenerateKey();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::Encapsulate(kp.encapsulationKey));
}
BENCHMARK(BM_MlKem768Encapsulate)->Unit(benchmark::kMicrosecond);

void BM_MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::GenerateKey());
}
BENCHMARK(BM_MlKem768KeyGen)->Unit(benchmark::kMicrosecond);

void BM_MlKem768Decapsulate(benchmark::State& state) {
  auto kp = mlkem::GenerateKey();
  auto enc = mlkem::Encapsulate(kp.encapsulationKey);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mlkem::Decapsulate(kp.decapsulationKey, enc->ciphertext));
  }
}
BENCHMARK(BM_MlKem768Decapsulate)->Unit(benchmark::kMicrosecond);

Task<std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>>> Pair() {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(executor);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::make_pair(net::NewTcpConn(std::move(client)), net::NewTcpConn(std::move(server)));
}

// Both sides of the handshake run in this thread, so CPU time counts client and server.
void BM_HandshakePlainTls13(benchmark::State& state) {
  auto leaf = testing::MakeCert({.commonName = "bench", .dnsNames = {"bench.test"}});
  auto pair = std::make_shared<KeyPair>(*X509KeyPair(leaf.cert, leaf.key));
  auto serverSettings = std::make_shared<TlsSettings>();
  serverSettings->Certificates.push_back(pair);
  auto clientSettings = std::make_shared<TlsSettings>();
  clientSettings->ServerName = "bench.test";
  clientSettings->InsecureSkipVerify = true;
  auto identity = GetFingerprint("chrome").first;
  for (auto _ : state) {
    auto ok = testing::RunTask([&]() -> Task<bool> {
      auto [c, s] = co_await Pair();
      auto server = std::shared_ptr<ServerConn>(
          std::move(*ServerConn::New(std::move(s), ServerOptions{.settings = serverSettings})));
      auto executor = co_await asio::this_coro::executor;
      Spawn(executor, [server]() -> Task<void> { (void)co_await server->Handshake(); });
      auto client = ClientConn::New(std::move(c),
                                    ClientConfig{.settings = clientSettings, .identity = identity});
      // Without the hybrid share, as REALITY below.
      (void)BuildRemovedX25519MLKEM768HandshakeState(**client);
      co_return (co_await (*client)->Handshake()).has_value();
    }());
    if (!ok) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_HandshakePlainTls13)->Unit(benchmark::kMicrosecond);

void BM_HandshakeReality(benchmark::State& state) {
  auto server = std::make_shared<testing::RealityServer>();
  server->key = *EcdhKey::Generate(X25519);
  RealityConfig config;
  std::copy(server->key->Public().begin(), server->key->Public().end(), config.PublicKey.begin());
  auto identity = GetFingerprint("chrome").first;
  for (auto _ : state) {
    auto ok = testing::RunTask([&]() -> Task<bool> {
      auto [c, s] = co_await Pair();
      auto executor = co_await asio::this_coro::executor;
      Spawn(executor, testing::ServeReality(server, std::move(s)));
      auto conn = co_await GetRealityConn(context::Background(), std::move(c), "bench.test", config,
                                          identity);
      if (conn) (void)(*conn)->Close();
      co_return conn.has_value();
    }());
    if (!ok) state.SkipWithError("REALITY handshake failed");
  }
}
BENCHMARK(BM_HandshakeReality)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessik::tls::engine
