#include "component/ech/ech.h"

#include "common/fswatch/watched_value.h"
#include "common/pem/pem.h"
#include "common/read_file.h"
#include "component/tls/mimic.h"

namespace tessik::ech {
namespace {

using KeyList = std::vector<tls::EncryptedClientHelloKey>;

bool ReadPrefixed16(std::span<const uint8_t>& data, std::vector<uint8_t>& out) {
  if (data.size() < 2) return false;
  size_t n = static_cast<size_t>(data[0] << 8 | data[1]);
  if (data.size() < 2 + n) return false;
  out.assign(data.begin() + 2, data.begin() + 2 + static_cast<std::ptrdiff_t>(n));
  data = data.subspan(2 + n);
  return true;
}

Result<KeyList> LoadECHKeyFile(const std::string& path) {
  auto contents = ReadSmallFile(path);
  if (!contents) return Fail(contents.error());
  return ParseECHKeysPEM(*contents);
}

}  // namespace

Task<Status> ClientHandle(context::ContextPtr ctx, const Config* config,
                          tls::TlsSettings& settings) {
  if (config == nullptr) co_return Status{};
  if (!config->GetEncryptedClientHelloConfigList) {
    co_return Fail("resolve ECH config error: no source of ECH configs");
  }
  auto list =
      co_await config->GetEncryptedClientHelloConfigList(std::move(ctx), settings.ServerName);
  if (!list) {
    co_return Fail(
        Error::WithCause("resolve ECH config error: " + list.error().Text(), list.error()));
  }
  settings.EncryptedClientHelloConfigList = std::move(*list);
  // ECH exists only in TLS 1.3.
  if (settings.MinVersion != 0 && settings.MinVersion < tls::VersionTLS13) {
    settings.MinVersion = tls::VersionTLS13;
  }
  if (settings.MaxVersion != 0 && settings.MaxVersion < tls::VersionTLS13) {
    settings.MaxVersion = tls::VersionTLS13;
  }
  co_return Status{};
}

Task<Status> ClientHandleMimic(context::ContextPtr ctx, const Config* config,
                               tls::MimicTlsSettings& settings) {
  co_return co_await ClientHandle(std::move(ctx), config, settings);
}

Result<KeyList> UnmarshalECHKeys(std::span<const uint8_t> data) {
  KeyList keys;
  while (!data.empty()) {
    tls::EncryptedClientHelloKey key;
    if (!ReadPrefixed16(data, key.PrivateKey)) return Fail("error parsing private key");
    if (!ReadPrefixed16(data, key.Config)) return Fail("error parsing config");
    key.SendAsRetry = false;
    keys.push_back(std::move(key));
  }
  if (keys.empty()) return Fail("empty ECH keys");
  return keys;
}

Result<KeyList> ParseECHKeysPEM(std::string_view text) {
  auto decoded = pem::Decode(text);
  if (!decoded || decoded->block.type != "ECH KEYS" || !decoded->rest.empty()) {
    return Fail("invalid ECH keys pem");
  }
  auto keys = UnmarshalECHKeys(decoded->block.bytes);
  if (!keys) return Fail(Error::Wrap(keys.error(), "parse ECH keys"));
  return keys;
}

Status LoadECHKey(std::string_view keyText, tls::TlsSettings& settings,
                  const ca::PathPolicy& paths) {
  if (keyText.empty()) return {};
  auto inlineKeys = ParseECHKeysPEM(keyText);
  if (inlineKeys) {
    auto fixed = std::make_shared<const KeyList>(std::move(*inlineKeys));
    settings.GetEncryptedClientHelloKeys =
        [fixed](const tls::ClientHelloInfo&) -> Result<tls::EchKeyList> { return fixed; };
    return {};
  }
  auto combined = [&](const Error& pathError) {
    return Errorf("parse ECH keys failed, maybe format error:{}, or path error: {}",
                  inlineKeys.error().Text(), pathError.Text());
  };
  auto path = ca::ResolveSafeFile(keyText, paths);
  if (!path) return Fail(combined(path.error()));
  auto loaded = LoadECHKeyFile(*path);
  if (!loaded) return Fail(combined(loaded.error()));
  auto watched = fswatch::WatchedValue<KeyList>::Start(
      std::move(*loaded), {*path}, [file = *path] { return LoadECHKeyFile(file); });
  settings.GetEncryptedClientHelloKeys =
      [watched](const tls::ClientHelloInfo&) -> Result<tls::EchKeyList> {
    return watched->Current();
  };
  return {};
}

}  // namespace tessik::ech
