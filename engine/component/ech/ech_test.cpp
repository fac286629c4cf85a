#include "component/ech/ech.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/pem/pem.h"
#include "common/read_file.h"
#include "component/ech/echparser/echparser.h"
#include "component/tls/openssl_backend.h"
#include "testing/file_reads.h"
#include "testing/tls_peer.h"

namespace tessik::ech {
namespace {

using namespace std::chrono_literals;
using namespace echparser;
using Bytes = std::vector<uint8_t>;

Bytes U16(size_t n) {
  return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// One config of version 0xfe0d from raw field encodings (each with its own length prefix),
// so a test can break exactly one field.
Bytes ConfigBytes(Bytes publicKey, Bytes suites, Bytes publicName, Bytes extensions,
                  int lengthDelta = 0) {
  Bytes body = Cat({{0x2a}, U16(0x0020), publicKey, suites, {0x00}, publicName, extensions});
  return Cat({U16(0xfe0d), U16(body.size() + lengthDelta), body});
}

Bytes GoodConfig(int lengthDelta = 0) {
  return ConfigBytes(Cat({U16(3), {1, 2, 3}}), Cat({U16(4), U16(1), U16(1)}),
                     Cat({{4}, Text("name")}), Cat({U16(0)}), lengthDelta);
}

Bytes List(const Bytes& configs, int lengthDelta = 0) {
  return Cat({U16(configs.size() + lengthDelta), configs});
}

TEST(EchParser, Fixture) {
  auto text = ReadSmallFile(TESSIK_ENGINE_DIR "/component/ech/testdata/ech_config_list.pem");
  ASSERT_TRUE(text);
  auto block = pem::Decode(*text);
  ASSERT_TRUE(block);
  auto configs = ParseECHConfigList(block->block.bytes);
  ASSERT_TRUE(configs) << configs.error().Text();
  ASSERT_EQ(configs->size(), 1u) << "the 0xfe0a config is skipped";
  const ECHConfig& c = configs->front();
  EXPECT_EQ(c.Version, 0xfe0d);
  EXPECT_EQ(c.Length, 71);
  EXPECT_EQ(c.ConfigID, 0x2a);
  EXPECT_EQ(c.KemID, 0x0020);
  ASSERT_EQ(c.PublicKey.size(), 32u);
  EXPECT_EQ(c.PublicKey.front(), 1);
  EXPECT_EQ(c.PublicKey.back(), 32);
  EXPECT_EQ(c.SymmetricCipherSuite, (std::vector<ECHCipher>{{1, 1}, {1, 3}}));
  EXPECT_EQ(c.MaxNameLength, 0);
  EXPECT_EQ(c.PublicName, "public.example");
  EXPECT_EQ(c.Extensions, (std::vector<ECHExtension>{{0x1234, Text("ab")}}));
  EXPECT_EQ(c.Raw, Bytes(block->block.bytes.begin() + 2, block->block.bytes.begin() + 2 + 75));
}

TEST(EchParser, MalformedLists) {
  const Bytes good = GoodConfig();
  struct Case {
    std::string name;
    Bytes list;
    std::string error;  // empty: parses
  } cases[] = {
      {"two configs", List(Cat({good, good})), ""},
      {"empty list", List({}), ""},
      {"only another version", List(Cat({U16(0xfe0a), U16(2), {7, 7}})), ""},
      {"no length", {0x00}, "tls: malformed ECHConfigList"},
      {"list length one more", List(good, +1), "tls: malformed ECHConfigList"},
      {"list length one less", List(good, -1), "tls: malformed ECHConfigList"},
      {"three bytes left", List(Cat({good, {0xfe, 0x0d, 0x00}})), "tls: malformed ECHConfig"},
      {"config length past the list", List(GoodConfig(+1)),
       "tls: malformed ECHConfig, invalid length field"},
      {"bytes left inside the config", List(Cat({GoodConfig(+1), {0x00}})),
       "tls: malformed ECHConfig, invalid length field"},
      // The config's fields run past its declared length into the next config's bytes.
      {"fields past the config length", List(Cat({GoodConfig(-2), Cat({U16(0xfe0a), U16(0)})})),
       "tls: malformed ECHConfig, invalid extensions field"},
      {"three-byte cipher suites",
       List(ConfigBytes(Cat({U16(0)}), Cat({U16(3), {0, 1, 0}}), Cat({{0}}), Cat({U16(0)}))),
       "tls: malformed ECHConfig, invalid cipher_suites aead_id field"},
      {"one-byte cipher suites",
       List(ConfigBytes(Cat({U16(0)}), Cat({U16(1), {0}}), Cat({{0}}), Cat({U16(0)}))),
       "tls: malformed ECHConfig, invalid cipher_suites kdf_id field"},
      {"public key past the config",
       List(ConfigBytes(Cat({U16(200), {1}}), Cat({U16(0)}), Cat({{0}}), Cat({U16(0)}))),
       "tls: malformed ECHConfig, invalid public_key field"},
      {"public name past the config",
       List(ConfigBytes(Cat({U16(0)}), Cat({U16(0)}), Cat({{9}, Text("abc")}), Cat({U16(0)}))),
       "tls: malformed ECHConfig, invalid public_name field"},
      {"extension type cut",
       List(ConfigBytes(Cat({U16(0)}), Cat({U16(0)}), Cat({{0}}), Cat({U16(1), {0}}))),
       "tls: malformed ECHConfig, invalid extensions type field"},
      {"extension data cut",
       List(ConfigBytes(Cat({U16(0)}), Cat({U16(0)}), Cat({{0}}), Cat({U16(4), U16(1), U16(5)}))),
       "tls: malformed ECHConfig, invalid extensions data field"},
      {"no config id", List(Cat({U16(0xfe0d), U16(0)})),
       "tls: malformed ECHConfig, invalid config_id field"},
      {"no kem id", List(Cat({U16(0xfe0d), U16(2), {1, 0}})),
       "tls: malformed ECHConfig, invalid kem_id field"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseECHConfigList(c.list);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().Text();
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().Text(), c.error) << c.name;
    }
  }
  EXPECT_EQ(ParseECHConfigList(List(Cat({good, good})))->size(), 2u);
  EXPECT_EQ(ParseECHConfig(Bytes{0xfe}).error().Text(),
            "tls: malformed ECHConfig, invalid version field");
}

Bytes KeysBlob(const std::vector<tls::EncryptedClientHelloKey>& keys) {
  Bytes out;
  for (const auto& k : keys) {
    out = Cat({out, U16(k.PrivateKey.size()), k.PrivateKey, U16(k.Config.size()), k.Config});
  }
  return out;
}

std::string KeysPem(const std::vector<tls::EncryptedClientHelloKey>& keys) {
  return pem::Encode("ECH KEYS", KeysBlob(keys));
}

std::vector<tls::EncryptedClientHelloKey> SampleKeys(uint8_t seed) {
  return {{GoodConfig(), Bytes(32, seed), false}, {GoodConfig(), Bytes(32, seed + 1), false}};
}

bool SameKeys(const std::vector<tls::EncryptedClientHelloKey>& a,
              const std::vector<tls::EncryptedClientHelloKey>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Config != b[i].Config || a[i].PrivateKey != b[i].PrivateKey ||
        a[i].SendAsRetry != b[i].SendAsRetry) {
      return false;
    }
  }
  return true;
}

TEST(EchKeys, PemRoundTripAndErrors) {
  auto keys = SampleKeys(7);
  auto parsed = ParseECHKeysPEM("comment before the block\n" + KeysPem(keys));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_TRUE(SameKeys(*parsed, keys));

  std::string good = KeysPem(keys);
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"second block", good + pem::Encode("ECH KEYS", KeysBlob(keys)), "invalid ECH keys pem"},
      {"empty line after", good + "\n", "invalid ECH keys pem"},
      {"other type", pem::Encode("PRIVATE KEY", KeysBlob(keys)), "invalid ECH keys pem"},
      {"no block", "hello", "invalid ECH keys pem"},
      {"no entries", pem::Encode("ECH KEYS", {}), "parse ECH keys: empty ECH keys"},
      {"key cut", pem::Encode("ECH KEYS", Cat({U16(32), Bytes(31, 1)})),
       "parse ECH keys: error parsing private key"},
      {"config cut", pem::Encode("ECH KEYS", Cat({U16(1), {1}, U16(9), {1, 2}})),
       "parse ECH keys: error parsing config"},
  };
  for (const auto& c : cases) {
    auto result = ParseECHKeysPEM(c.text);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Text(), c.error) << c.name;
  }
}

Result<tls::EchKeyList> KeysOf(const tls::TlsSettings& settings) {
  return settings.GetEncryptedClientHelloKeys(tls::ClientHelloInfo{});
}

TEST(EchKeys, LoadInlineAndFromWatchedFile) {
  testing::TempDir home;
  testing::TempDir outside;
  auto paths = testing::HomePolicy(home.path());

  tls::TlsSettings untouched;
  ASSERT_TRUE(LoadECHKey("", untouched, paths));
  EXPECT_FALSE(untouched.GetEncryptedClientHelloKeys);

  tls::TlsSettings inlined;
  ASSERT_TRUE(LoadECHKey(KeysPem(SampleKeys(1)), inlined, paths));
  EXPECT_TRUE(SameKeys(**KeysOf(inlined), SampleKeys(1)));

  std::string file = home.Write("ech.pem", KeysPem(SampleKeys(1)));
  tls::TlsSettings watched;
  ASSERT_TRUE(LoadECHKey("ech.pem", watched, paths));
  EXPECT_TRUE(SameKeys(**KeysOf(watched), SampleKeys(1)));
  testing::ReplaceFile(file, KeysPem(SampleKeys(3)));
  EXPECT_TRUE(testing::WaitUntil([&] { return SameKeys(**KeysOf(watched), SampleKeys(3)); }));
  {
    // Once the watcher has read the corrupt file back, a moment more lets it finish with it.
    testing::FileReads reads(file);
    home.Write("ech.pem", "-----BEGIN ECH KEYS-----\ncorrupt\n");
    EXPECT_TRUE(reads.WaitReadAfterWrite());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(SameKeys(**KeysOf(watched), SampleKeys(3))) << "a corrupt file keeps the old keys";
  home.Write("ech.pem", KeysPem(SampleKeys(5)));
  EXPECT_TRUE(testing::WaitUntil([&] { return SameKeys(**KeysOf(watched), SampleKeys(5)); }));

  std::string unsafe = outside.Write("ech.pem", KeysPem(SampleKeys(1)));
  tls::TlsSettings refused;
  auto status = LoadECHKey(unsafe, refused, paths);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: path "
            "is not subpath of home directory or SAFE_PATHS: " +
                unsafe + " \n allowed paths: [" + home.path() + "]");
  EXPECT_FALSE(refused.GetEncryptedClientHelloKeys);

  home.Write("bad.pem", pem::Encode("ECH KEYS", {}));
  auto bad = LoadECHKey("bad.pem", refused, paths);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: parse "
            "ECH keys: empty ECH keys");
}

Status RunClientHandle(const Config* config, tls::TlsSettings& settings) {
  boost::asio::io_context io;
  Status result = Fail("not run");
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        result = co_await ClientHandle(context::Background(), config, settings);
      },
      boost::asio::detached);
  io.run();
  return result;
}

TEST(EchClient, ClientHandleSetsListAndVersions) {
  Bytes list = List(GoodConfig());
  std::string asked;
  Config fixed{[&](context::ContextPtr, std::string name) -> Task<Result<Bytes>> {
    asked = name;
    co_return list;
  }};
  tls::TlsSettings settings;
  settings.ServerName = "hidden.example";
  settings.MinVersion = tls::VersionTLS12;
  ASSERT_TRUE(RunClientHandle(&fixed, settings));
  EXPECT_EQ(asked, "hidden.example");
  EXPECT_EQ(settings.EncryptedClientHelloConfigList, list);
  EXPECT_EQ(settings.MinVersion, tls::VersionTLS13);
  EXPECT_EQ(settings.MaxVersion, 0) << "an unset highest version stays unset";

  tls::TlsSettings none;
  ASSERT_TRUE(RunClientHandle(nullptr, none));
  EXPECT_TRUE(none.EncryptedClientHelloConfigList.empty());

  Config failing{[](context::ContextPtr, std::string) -> Task<Result<Bytes>> {
    co_return Fail("no HTTPS record");
  }};
  auto failed = RunClientHandle(&failing, none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "resolve ECH config error: no HTTPS record");

  // The OpenSSL client cannot encrypt the hello; it refuses rather than leak the name.
  auto ctx = tls::openssl::NewClientContext(std::make_shared<tls::TlsSettings>(settings));
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().Text(), "tls: encrypted client hello is not supported by this TLS client");
}

}  // namespace
}  // namespace tessik::ech
