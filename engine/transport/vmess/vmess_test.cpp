// VMess: the primitives (SHAKE128 against OpenSSL, FNV-1a, key derivation layers), the
// command section, and whole exchanges against a server side made of the same codecs: every
// security and option, streams and datagrams, early mode, and hostile responses.

#include "transport/vmess/vmess.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "common/net/read_waiter.h"
#include "testing/coro_assert.h"
#include "testing/fuzz_input.h"
#include "testing/netbuf_test_util.h"
#include "transport/vmess/vmess_chunk.h"
#include "transport/vmess/vmess_crypto.h"
#include "transport/vmess/vmess_header.h"

namespace tessik::vmess::vmess_test {
namespace {

namespace asio = boost::asio;
using detail::ChunkCodec;
using detail::ChunkSpec;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(VmessCrypto, Shake128MatchesOpenSsl) {
  for (size_t seedLength : {size_t{0}, size_t{16}, size_t{167}, size_t{168}, size_t{400}}) {
    std::vector<uint8_t> seed(seedLength);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 3 + 1);
    std::vector<uint8_t> want(1000);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
    EVP_DigestUpdate(ctx, seed.data(), seed.size());
    EVP_DigestFinalXOF(ctx, want.data(), want.size());
    EVP_MD_CTX_free(ctx);
    // Squeezed in uneven pieces, the output is one stream.
    crypto::Shake128 shake(seed);
    std::vector<uint8_t> got(1000);
    size_t at = 0;
    for (size_t piece : {1, 2, 165, 3, 300, 529}) {
      shake.Squeeze(std::span(got).subspan(at, piece));
      at += piece;
    }
    EXPECT_EQ(got, want) << seedLength;
  }
}

TEST(VmessCrypto, Fnv1aAndTheKdfChain) {
  EXPECT_EQ(crypto::Fnv1a32(crypto::AsBytes("")), 0x811c9dc5u);
  EXPECT_EQ(crypto::Fnv1a32(crypto::AsBytes("a")), 0xe40c292cu);
  // With no path the derivation is a plain HMAC-SHA256 keyed "VMess AEAD KDF".
  uint8_t want[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), "VMess AEAD KDF", 14, reinterpret_cast<const uint8_t*>("key"), 3, want, &len);
  auto got = crypto::KDF(crypto::AsBytes("key"), {});
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want));
  // Each path element changes the result.
  EXPECT_NE(crypto::KDF(crypto::AsBytes("key"), {crypto::AsBytes("a")}),
            crypto::KDF(crypto::AsBytes("key"), {crypto::AsBytes("b")}));
}

TEST(Vmess, UnsupportedSecurityNamesTheCipher) {
  auto client = Client::New(kUuid, "aes-256-gcm", 0);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "vmess: unsupported security type: aes-256-gcm");
  EXPECT_TRUE(Is(client.error(), ErrUnsupportedSecurity()));
}

TEST(Vmess, CommandSectionRoundTrip) {
  for (const net::SocksAddress& destination :
       {net::SocksAddress(net::IpAddr::V4(1, 2, 3, 4), 443),
        net::SocksAddress(*net::IpAddr::Parse("2001:db8::2"), 53),
        net::SocksAddress(std::string("example.com"), 80)}) {
    detail::Command c;
    c.requestIV.fill(7);
    c.requestKey.fill(9);
    c.responseV = 42;
    c.option = OptionChunkStream | OptionChunkMasking;
    c.security = SecurityAES128GCM;
    c.command = CommandTCP;
    c.destination = destination;
    c.paddingLength = 11;
    auto bytes = detail::EncodeCommand(c);
    ASSERT_TRUE(bytes);
    auto back = detail::DecodeCommand(*bytes);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->destination, destination);
    EXPECT_EQ(back->responseV, 42);
    (*bytes)[5] ^= 1;
    EXPECT_FALSE(detail::DecodeCommand(*bytes));
  }
}

// The server side of one exchange, from the same codecs: opens the request header, echoes
// the payload back.
class TestServer {
 public:
  TestServer(net::Conn& conn, const utils::UUID& id, int alterIds)
      : conn_(conn), id_(id), alterIds_(NewAlterIDs(id, alterIds)) {}

  // Reads the header; the legacy form is found by trying the time window and the alter IDs.
  Task<Status> ReadHeader() {
    auto cmdKey = CmdKey(id_);
    if (alterIds_.empty()) {
      std::vector<uint8_t> head(16 + 18);
      if (auto st = co_await net::ReadFull(conn_, head); !st) co_return st;
      // The length is known only once opened: read byte by byte until the header opens.
      std::vector<uint8_t> all = head;
      for (;;) {
        uint8_t b;
        if (auto st = co_await net::ReadFull(conn_, {&b, 1}); !st) co_return st;
        all.push_back(b);
        if (all.size() < 16 + 18 + 8 + 16 + 38) continue;
        auto section = detail::OpenAEADHeader(cmdKey, all);
        if (section) {
          auto c = detail::DecodeCommand(*section);
          if (!c) co_return Fail(c.error());
          command_ = *c;
          aead_ = true;
          co_return Status{};
        }
      }
    }
    std::array<uint8_t, 16> auth;
    if (auto st = co_await net::ReadFull(conn_, auth); !st) co_return st;
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::optional<int64_t> when;
    for (int64_t t = now - 40; t <= now + 40 && !when; ++t) {
      uint8_t be[8];
      for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(t >> (56 - 8 * i));
      for (const auto& alter : alterIds_) {
        if (crypto::HmacMd5(alter.bytes, be) == auth) when = t;
      }
    }
    if (!when) co_return Fail("no alter ID matches");
    auto cfb = crypto::CfbStream::New(cmdKey, detail::LegacyHeaderIV(*when), false);
    std::vector<uint8_t> section(38);
    if (auto st = co_await net::ReadFull(conn_, section); !st) co_return st;
    (*cfb)->Apply(section);
    size_t rest = 4 + (section[35] >> 4);
    if (section[37] != CommandMux) {
      std::vector<uint8_t> addr(4);
      if (auto st = co_await net::ReadFull(conn_, addr); !st) co_return st;
      (*cfb)->Apply(addr);
      section.insert(section.end(), addr.begin(), addr.end());
      size_t more = addr[2] == 1 ? 3 : addr[2] == 3 ? 15 : addr[3];
      rest += more;
    }
    std::vector<uint8_t> tail(rest);
    if (auto st = co_await net::ReadFull(conn_, tail); !st) co_return st;
    (*cfb)->Apply(tail);
    section.insert(section.end(), tail.begin(), tail.end());
    auto c = detail::DecodeCommand(section);
    if (!c) co_return Fail(c.error());
    command_ = *c;
    co_return Status{};
  }

  // Echoes chunks (or raw bytes) until the client's end.
  Task<Status> Echo() {
    ChunkSpec in;
    in.security = command_.security;
    in.option = command_.option;
    in.packet = command_.command == CommandUDP;
    in.seal = false;
    in.key = command_.requestKey;
    in.iv = command_.requestIV;
    auto respKey = detail::ResponseKey(command_.requestKey, aead_);
    auto respIV = detail::ResponseKey(command_.requestIV, aead_);
    ChunkSpec out = in;
    out.seal = true;
    out.key = respKey;
    out.iv = respIV;

    std::vector<uint8_t> response;
    std::unique_ptr<crypto::CfbStream> cfb;
    if (aead_) {
      detail::Response r;
      r.responseV = command_.responseV;
      auto sealed = detail::SealAEADResponse(respKey, respIV, r);
      response = *sealed;
    } else {
      cfb = std::move(*crypto::CfbStream::New(respKey, respIV, true));
      response = {command_.responseV, 0, 0, 0};
      cfb->Apply(response);
    }
    auto reader = ChunkCodec::New(in);
    auto writer =
        ChunkCodec::New(out, command_.security == SecurityLegacy ? std::move(cfb) : nullptr);
    if (!reader || !writer) co_return Fail("codec");
    bool first = true;
    for (;;) {
      std::vector<uint8_t> payload;
      if (!(*reader)->Chunked()) {
        payload.resize(4096);
        auto n = co_await conn_.Read(payload);
        if (!n) co_return Is(n.error(), ErrEOF()) ? Status{} : Status(Fail(n.error()));
        payload.resize(*n);
      } else {
        std::vector<uint8_t> field((*reader)->SizeBytes());
        if (auto st = co_await net::ReadFull(conn_, field); !st) {
          co_return Is(st.error(), ErrEOF()) ? Status{} : st;
        }
        auto size = (*reader)->OpenSize(field);
        if (!size) co_return Fail(size.error());
        std::vector<uint8_t> chunk(size->total);
        if (auto st = co_await net::ReadFull(conn_, chunk); !st) co_return st;
        payload.resize(chunk.size());
        auto n = (*reader)->Open(chunk, *size, payload.data());
        if (!n) co_return Fail(n.error());
        payload.resize(*n);
        if (payload.empty() && !in.packet) co_return Status{};
      }
      std::vector<uint8_t> bytes = first ? response : std::vector<uint8_t>();
      first = false;
      size_t at = bytes.size();
      if ((*writer)->Chunked()) {
        bytes.resize(at + (*writer)->Bound(payload.size()));
        auto n = (*writer)->Seal(payload, bytes.data() + at);
        if (!n) co_return Fail(n.error());
        bytes.resize(at + *n);
      } else {
        bytes.insert(bytes.end(), payload.begin(), payload.end());
      }
      if (auto w = co_await conn_.Write(bytes); !w) co_return Fail(w.error());
    }
  }

  const detail::Command& command() const { return command_; }

 private:
  net::Conn& conn_;
  utils::UUID id_;
  std::vector<utils::UUID> alterIds_;
  detail::Command command_;
  bool aead_ = false;
};

struct Exchange {
  std::string security;
  int alterId;
  ClientOptions options;
  uint8_t command;
  bool early;
  bool waiter = false;  // a stream read as the copy reads it: buffers handed out as data comes
};

std::string Describe(const Exchange& e) {
  return fmt::format("{} alterId {} padding {} authlen {} command {} early {} waiter {}",
                     e.security, e.alterId, e.options.GlobalPadding, e.options.AuthenticatedLength,
                     e.command, e.early, e.waiter);
}

void RunExchange(const Exchange& e) {
  asio::io_context io;
  auto [near, far] = deadline::Pipe();
  auto client = Client::New(kUuid, e.security, e.alterId, e.options);
  ASSERT_TRUE(client);
  TestServer server(*far, utils::UUIDMap(kUuid), e.alterId);
  testing::RunTask(io, [&]() -> Task<void> {
    net::SocksAddress destination(std::string("echo.test"), 7);
    auto serve = [&]() -> Task<void> {
      auto st = co_await server.ReadHeader();
      if (st) st = co_await server.Echo();
      EXPECT_TRUE(st) << Describe(e) << ": " << st.error().Text();
      (void)far->Close();
    };
    Spawn(co_await asio::this_coro::executor, serve);
    Result<std::unique_ptr<net::Conn>> conn = Fail("unset");
    if (e.command == CommandUDP) {
      conn = co_await (*client)->DialPacketStream(std::move(near), destination, e.early);
    } else {
      conn = co_await (*client)->DialConn(std::move(near), destination, e.early);
    }
    CO_ASSERT_TRUE(conn);
    for (size_t size : {size_t{1}, size_t{1000}, size_t{40000}}) {
      std::string payload(size, '\0');
      for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 13 + size);
      std::string back(size, '\0');
      // The pipe has no buffer: the echo of the first chunks is read while later ones go out.
      auto write = [&]() -> Task<void> {
        auto written = co_await (*conn)->Write(testing::Bytes(payload));
        EXPECT_TRUE(written) << Describe(e);
      };
      auto read = [&]() -> Task<void> {
        // "zero" has no chunk stream, so nothing marks where a datagram ends.
        if (e.command == CommandUDP && e.security != "zero") {
          // One datagram comes back whole.
          auto n = co_await (*conn)->Read({reinterpret_cast<uint8_t*>(back.data()), size});
          CO_ASSERT_TRUE(n);
          EXPECT_EQ(*n, size) << Describe(e);
        } else if (e.waiter) {
          auto* waiter = net::FindStreamReadWaiter(conn->get());
          CO_ASSERT_TRUE(waiter != nullptr);
          waiter->InitializeReadWaiter({});
          for (size_t got = 0; got < size;) {
            auto buffer = co_await waiter->WaitReadBuffer();
            CO_ASSERT_TRUE(buffer);
            CO_ASSERT_TRUE(got + buffer->Len() <= size);
            std::memcpy(back.data() + got, buffer->Bytes().data(), buffer->Len());
            got += buffer->Len();
            buffer->Release();
          }
        } else {
          auto st = co_await net::ReadFull(**conn, {reinterpret_cast<uint8_t*>(back.data()), size});
          CO_ASSERT_TRUE(st);
        }
      };
      using namespace asio::experimental::awaitable_operators;
      co_await (write() && read());
      EXPECT_TRUE(back == payload) << Describe(e) << " size " << size;
    }
    EXPECT_EQ(server.command().destination.Fqdn(), "echo.test");
    (void)(*conn)->Close();
  }());
}

TEST(Vmess, ExchangesOfEverySecurityAndOption) {
  ClientOptions plain;
  ClientOptions padding{.GlobalPadding = true, .AuthenticatedLength = false, .Now = {}};
  ClientOptions authLength{.GlobalPadding = false, .AuthenticatedLength = true, .Now = {}};
  ClientOptions both{.GlobalPadding = true, .AuthenticatedLength = true, .Now = {}};
  for (const char* security : {"aes-128-gcm", "chacha20-poly1305", "none", "zero", "aes-128-cfb"}) {
    for (int alterId : {0, 4}) {
      for (const auto& options : {plain, padding, authLength, both}) {
        for (uint8_t command : {CommandTCP, CommandUDP}) {
          RunExchange({security, alterId, options, command, command == CommandTCP});
        }
        RunExchange({security, alterId, options, CommandTCP, false, true});
      }
    }
  }
}

TEST(Vmess, FramingFollowsTheSecurity) {
  ClientOptions padding{.GlobalPadding = true, .AuthenticatedLength = false, .Now = {}};
  auto gcm = Client::New(kUuid, "auto", 0, padding);
  EXPECT_EQ((*gcm)->RequestFraming(CommandTCP).option,
            OptionChunkStream | OptionChunkMasking | OptionGlobalPadding);
  auto cfb = Client::New(kUuid, "aes-128-cfb", 0, padding);
  EXPECT_EQ((*cfb)->RequestFraming(CommandTCP).option, OptionChunkStream);
  auto zero = Client::New(kUuid, "zero", 0, padding);
  EXPECT_EQ((*zero)->RequestFraming(CommandTCP).option, 0);
  EXPECT_EQ((*zero)->RequestFraming(CommandTCP).security, SecurityNone);
}

TEST(Vmess, EarlyModeSendsTheHeaderWithTheFirstWrite) {
  asio::io_context io;
  auto [near, far] = deadline::Pipe();
  auto client = Client::New(kUuid, "aes-128-gcm", 0);
  testing::RunTask(io, [&]() -> Task<void> {
    auto conn =
        co_await (*client)->DialConn(std::move(near), {net::IpAddr::V4(1, 2, 3, 4), 80}, true);
    CO_ASSERT_TRUE(conn);
    auto* early = dynamic_cast<net::EarlyConn*>(conn->get());
    CO_ASSERT_TRUE(early != nullptr);
    EXPECT_TRUE(early->NeedHandshake());
    std::vector<uint8_t> got(200);
    auto read = [&]() -> Task<void> {
      auto n = co_await far->Read(got);
      CO_ASSERT_TRUE(n);
      // One write: the AEAD header (16 + 18 + 8 + 38 + 7 + padding + 4 + 16) and the chunk.
      EXPECT_GT(*n, 16u + 18 + 8 + 45 + 16 + 2 + 3 + 16);
    };
    using namespace asio::experimental::awaitable_operators;
    auto write = [&]() -> Task<void> {
      CO_ASSERT_TRUE(co_await (*conn)->Write(testing::Bytes("abc")));
    };
    co_await (read() && write());
    EXPECT_FALSE(early->NeedHandshake());
  }());
}

// A server's side of a response under keys the tests fix: its sealed AEAD header, the chunk
// layer (aes-128-gcm, the options given) and how a client connection reads it.
struct FixedResponse {
  explicit FixedResponse(uint8_t option) {
    crypto::Bytes16 key{};
    key.fill(3);
    crypto::Bytes16 iv{};
    iv.fill(5);
    spec = {SecurityAES128GCM,
            option,
            false,
            true,
            detail::ResponseKey(key, true),
            detail::ResponseKey(iv, true)};
  }
  std::vector<uint8_t> Header() const {
    detail::Response r;
    r.responseV = 77;
    return *detail::SealAEADResponse(spec.key, spec.iv, r);
  }
  detail::ReadSpec Read() const {
    detail::ReadSpec read;
    read.responseKey = spec.key;
    read.responseIV = spec.iv;
    read.responseV = 77;
    read.chunk = spec;
    read.chunk.seal = false;
    return read;
  }
  ChunkSpec spec;
};

TEST(Vmess, HostileResponsesEndInKnownErrors) {
  // A valid AEAD response with a chunk.
  FixedResponse response(OptionChunkStream | OptionChunkMasking);
  auto valid = response.Header();
  auto writer = ChunkCodec::New(response.spec);
  std::vector<uint8_t> chunk((*writer)->Bound(100));
  std::vector<uint8_t> payload(100, 'p');
  auto n = (*writer)->Seal(payload, chunk.data());
  valid.insert(valid.end(), chunk.begin(), chunk.begin() + static_cast<long>(*n));
  // The client connection reads it.
  int failures = testing::FuzzDecoder(
      valid, 99, 300,
      {"vmess: unexpected response header", "vmess: failed to read response header*",
       "cipher: message authentication failed", "vmess: invalid chunk size"},
      [&](net::Conn& in) -> Task<Status> {
        auto conn = detail::NewClientConn(std::make_unique<testing::BorrowedConn>(in), {}, nullptr,
                                          response.Read());
        uint8_t buffer[64];
        for (;;) {
          auto got = co_await conn->Read(buffer);
          if (!got) co_return Fail(got.error());
        }
      });
  EXPECT_GT(failures, 0);
}

// Servers send many small chunks. Those already here when the client reads come out of one
// read, as many as the caller's buffer holds; what follows them (the next chunks, a broken
// chunk, the end of the stream) comes out at the next reads, in order.
TEST(Vmess, BufferedChunksComeOutTogether) {
  FixedResponse response(OptionChunkStream | OptionChunkMasking | OptionGlobalPadding);
  enum class Tail { kEnd, kBroken };
  struct Case {
    size_t room;  // the caller's buffer
    Tail tail;
    std::vector<size_t> reads;  // what each read brings before the last one fails
    std::string last;
  } cases[] = {
      {65536, Tail::kEnd, {5000}, "EOF"},
      {65536, Tail::kBroken, {5000}, "cipher: message authentication failed"},
      {2500, Tail::kEnd, {2000, 2000, 1000}, "EOF"},
      {999, Tail::kEnd, {999, 1, 999, 1, 999, 1, 999, 1, 999, 1}, "EOF"},
  };
  for (const auto& c : cases) {
    const std::string label = fmt::format("room {} tail {}", c.room, static_cast<int>(c.tail));
    // Five chunks of 1000 bytes, then the tail, written at once.
    std::vector<uint8_t> stream = response.Header();
    std::string expected;
    auto writer = ChunkCodec::New(response.spec);
    for (int i = 0; i <= 5; ++i) {
      std::vector<uint8_t> sealed((*writer)->Bound(1000));
      Result<size_t> n = 0;
      if (i < 5) {
        std::vector<uint8_t> payload(1000, static_cast<uint8_t>('a' + i));
        expected.append(payload.begin(), payload.end());
        n = (*writer)->Seal(payload, sealed.data());
      } else if (c.tail == Tail::kEnd) {
        n = (*writer)->SealEnd(sealed.data());
      } else {
        std::vector<uint8_t> payload(1000, 'z');
        n = (*writer)->Seal(payload, sealed.data());
        sealed[12] ^= 1;  // in the sealed payload, behind the 2-byte length
      }
      ASSERT_TRUE(n);
      stream.insert(stream.end(), sealed.begin(), sealed.begin() + static_cast<long>(*n));
    }
    asio::io_context io;
    auto [near, far] = deadline::Pipe();
    std::vector<size_t> reads;
    std::string got;
    std::string last;
    testing::RunTask(io, [&]() -> Task<void> {
      auto send = [&]() -> Task<void> {
        (void)co_await far->Write(stream);
        (void)far->Close();
      };
      Spawn(co_await asio::this_coro::executor, send);
      auto conn = detail::NewClientConn(std::move(near), {}, nullptr, response.Read());
      std::vector<uint8_t> buffer(c.room);
      for (;;) {
        auto n = co_await conn->Read(buffer);
        if (!n) {
          last = n.error().Text();
          break;
        }
        reads.push_back(*n);
        got.append(buffer.begin(), buffer.begin() + static_cast<long>(*n));
      }
    }());
    EXPECT_EQ(reads, c.reads) << label;
    EXPECT_EQ(last, c.last) << label;
    EXPECT_TRUE(got == expected.substr(0, got.size())) << label;
  }
}

}  // namespace
}  // namespace tessik::vmess::vmess_test
