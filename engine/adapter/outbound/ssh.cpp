#include "adapter/outbound/ssh.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <random>
#include <utility>

#include "adapter/outbound/ssh_session.h"
#include "adapter/outbound/util.h"
#include "common/base64/base64.h"
#include "common/read_file.h"
#include "component/profile/cachefile/cache_file.h"
#include "constant/path.h"
#include "log/log.h"

namespace tessik::outbound {

struct Ssh::State {
  std::string address;
  std::shared_ptr<sshclient::SessionConfig> config;
  // Serialises connecting; held across the handshake.
  sync::Mutex cMutex;
  std::mutex clientMu;  // guards client
  std::shared_ptr<sshclient::Session> client;
  // The first-key check's key, loaded from the cache file at the first check.
  std::mutex keyMu;
  bool keyLoaded = false;
  std::string firstKey;
};

namespace {

std::string sshOpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// Checks a private key the way it will be used: PEM forms through OpenSSL (a wrong pass phrase
// fails here), the OpenSSH container by its header (libssh2 opens it when authenticating).
Status sshCheckPrivateKey(const std::string& text, const std::string& passphrase) {
  if (text.find("OPENSSH PRIVATE KEY") != std::string::npos) {
    const size_t begin = text.find('\n');
    const size_t end = text.find("-----END");
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
      return Fail("ssh: no key found");
    }
    std::string body;
    for (char c : text.substr(begin + 1, end - begin - 1)) {
      if (c != '\n' && c != '\r' && c != ' ') body.push_back(c);
    }
    auto raw = base64::DecodeString(body);
    if (!raw) return Fail(Error::Wrap(raw.error(), "ssh: invalid openssh private key"));
    static constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
    if (raw->compare(0, kMagic.size(), kMagic) != 0 || raw->size() < kMagic.size() + 4) {
      return Fail("ssh: invalid openssh private key format");
    }
    const auto* p = reinterpret_cast<const uint8_t*>(raw->data()) + kMagic.size();
    const size_t n =
        (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
    if (n > raw->size() - kMagic.size() - 4) return Fail("ssh: invalid openssh private key format");
    const std::string cipher(reinterpret_cast<const char*>(p + 4), n);
    if (cipher != "none" && passphrase.empty()) {
      return Fail("ssh: this private key is passphrase protected");
    }
    return {};
  }
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return Fail("ssh: out of memory");
  ERR_clear_error();
  EVP_PKEY* key =
      PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(passphrase.c_str()));
  BIO_free(bio);
  if (key == nullptr) return Fail(Errorf("ssh: cannot parse private key: {}", sshOpenSslError()));
  EVP_PKEY_free(key);
  return {};
}

// The type name at the start of a key's wire encoding; "" when it has none.
std::string sshBlobType(std::string_view blob) {
  if (blob.size() < 4) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(blob.data());
  const size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
  if (n > blob.size() - 4) return {};
  return std::string(blob.substr(4, n));
}

// One authorized-keys line: key type, Base64 key, optional comment; the key's wire encoding.
Result<std::string> sshParseAuthorizedKey(std::string_view line) {
  auto field = [&line]() {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    size_t end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    std::string_view out = line.substr(0, end);
    line.remove_prefix(end);
    return out;
  };
  const std::string_view type = field();
  const std::string_view encoded = field();
  if (type.empty() || encoded.empty()) return Fail("ssh: no key found");
  auto blob = base64::DecodeString(encoded);
  if (!blob) return Fail(Error::Wrap(blob.error(), "ssh: invalid key encoding"));
  const std::string inner = sshBlobType(*blob);
  if (inner.empty()) return Fail("ssh: short key data");
  if (inner != type)
    return Fail(Errorf("ssh: key type {} does not match its data ({})", type, inner));
  return std::move(*blob);
}

Error sshMismatch(std::string_view type, std::span<const uint8_t> blob) {
  return Errorf("host key mismatch, server send :{} {}", type, base64::Encode(blob));
}

std::string sshFingerprint(std::span<const uint8_t> blob) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(blob.data(), blob.size(), digest);
  return "SHA256:" +
         base64::Encode(std::span<const uint8_t>(digest, sizeof(digest)), base64::RawStdEncoding);
}

std::string sshBlobText(std::span<const uint8_t> blob) {
  return std::string(reinterpret_cast<const char*>(blob.data()), blob.size());
}

}  // namespace

std::string RandomSshBanner() {
  static std::mutex mu;
  static std::mt19937 source{std::random_device{}()};
  std::lock_guard lock(mu);
  if (std::uniform_int_distribution<int>(0, 1)(source) == 0) {
    return "SSH-2.0-OpenSSH_7." + std::to_string(std::uniform_int_distribution<int>(0, 9)(source));
  }
  return "SSH-2.0-OpenSSH_8." + std::to_string(std::uniform_int_distribution<int>(0, 8)(source));
}

Ssh::Ssh(const BaseParams& params, SshOption option,
         std::shared_ptr<sshclient::SessionConfig> config)
    : Base(params), option_(std::move(option)), state_(std::make_shared<State>()) {
  state_->address = Addr();
  state_->config = std::move(config);
  SetDialer(option_.Basic.NewDialer(Base::DialOptions()));
}

Ssh::~Ssh() {
  (void)Close();
}

const std::string& Ssh::Banner() const {
  return state_->config->banner;
}

Status Ssh::Close() {
  std::shared_ptr<sshclient::Session> client;
  {
    std::lock_guard lock(state_->clientMu);
    client = std::move(state_->client);
  }
  if (client) return sshclient::CloseSession(client);
  return {};
}

Task<Result<std::shared_ptr<sshclient::Session>>> Ssh::connect(context::ContextPtr ctx) {
  auto current = [this]() {
    std::lock_guard lock(state_->clientMu);
    return state_->client;
  };
  auto guard = co_await state_->cMutex.Lock();
  if (!guard) co_return Fail(guard.error());
  if (auto client = current()) co_return client;

  auto c = co_await DialServer(ctx);
  if (!c) co_return Fail(c.error());
  net::Conn& raw = **c;
  std::shared_ptr<sshclient::Session> session;
  auto handshake = [&session, conn = std::move(*c),
                    config = *state_->config]() mutable -> Task<Status> {
    auto s = co_await sshclient::StartSession(std::move(conn), std::move(config));
    if (!s) co_return Fail(s.error());
    session = std::move(*s);
    co_return Status{};
  };
  // The session owns the connection; a context that ends first closes it under the handshake.
  auto st = co_await RunHandshake(std::move(ctx), raw, "ssh handshake", handshake());
  if (!st) {
    if (session) (void)sshclient::CloseSession(session);
    co_return Fail(st.error());
  }
  {
    std::lock_guard lock(state_->clientMu);
    state_->client = session;
  }
  auto watch = [state = state_, session]() -> Task<void> {
    co_await sshclient::WaitSessionEnd(session);
    (void)sshclient::CloseSession(session);
    auto guard = co_await state->cMutex.Lock();
    std::lock_guard lock(state->clientMu);
    if (state->client == session) state->client.reset();
  };
  Spawn(co_await asio::this_coro::executor, std::move(watch));
  co_return session;
}

Task<Result<std::unique_ptr<constant::Conn>>> Ssh::DialContext(context::ContextPtr ctx,
                                                               MetadataPtr metadata) {
  auto client = co_await connect(ctx);
  if (!client) co_return Fail(client.error());
  std::string host = !metadata->Host.empty() ? metadata->Host : metadata->DstIP.String();
  auto channel = co_await sshclient::OpenDirectTcpip(*client, std::move(host), metadata->DstPort);
  if (!channel) co_return Fail(channel.error());
  co_return NewConn(std::move(*channel), *this);
}

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option) {
  const std::string addr = net::JoinHostPort(option.Server, std::to_string(option.Port));
  auto config = std::make_shared<sshclient::SessionConfig>();
  config->user = option.UserName;
  for (size_t i = 0; i < option.HostKeyAlgorithms.size(); ++i) {
    if (i > 0) config->hostKeyAlgorithms += ",";
    config->hostKeyAlgorithms += option.HostKeyAlgorithms[i];
  }
  if (!option.PrivateKey.empty()) {
    std::string text = option.PrivateKey;
    if (text.find("PRIVATE KEY") == std::string::npos) {
      const auto& paths = constant::path();
      const std::string path = paths.Resolve(option.PrivateKey);
      if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
      auto read = ReadSmallFile(path);
      if (!read) return Fail(read.error());
      text = std::move(*read);
    }
    if (auto st = sshCheckPrivateKey(text, option.PrivateKeyPassphrase); !st) {
      return Fail(st.error());
    }
    config->privateKey = std::move(text);
    config->passphrase = option.PrivateKeyPassphrase;
  }
  config->password = option.Password;

  std::vector<std::string> pinned;
  for (const auto& line : option.HostKey) {
    auto key = sshParseAuthorizedKey(line);
    if (!key) return Fail(Errorf("parse host key :{}", key.error().Text()));
    pinned.push_back(std::move(*key));
  }
  config->banner = RandomSshBanner();

  BaseParams params = ServerParams(option.Basic, option.Name, addr, constant::AdapterType::Ssh,
                                   /*udp=*/false);
  auto adapter = std::make_shared<Ssh>(params, option, config);
  if (!pinned.empty()) {
    config->checkHostKey = [pinned = std::move(pinned)](std::string_view type,
                                                        std::span<const uint8_t> blob) -> Status {
      const std::string shown = sshBlobText(blob);
      for (const auto& key : pinned) {
        if (key == shown) return {};
      }
      return Fail(sshMismatch(type, blob));
    };
  } else {
    // The state outlives every handshake the adapter runs; a weak reference keeps no cycle.
    std::weak_ptr<Ssh::State> weak = adapter->state_;
    config->checkHostKey = [weak](std::string_view type, std::span<const uint8_t> blob) -> Status {
      auto state = weak.lock();
      if (!state) return Fail(ErrNetClosing());
      const std::string shown = sshBlobText(blob);
      std::lock_guard lock(state->keyMu);
      if (!state->keyLoaded) {
        state->firstKey = cachefile::Cache().GetSshHostKey(state->address);
        state->keyLoaded = true;
      }
      if (state->firstKey.empty()) {
        state->firstKey = shown;
        cachefile::Cache().SetSshHostKey(state->address, shown);
        log::Warnln("[SSH] {} trusted on first use: host key {} {}; set \"host-key\" to pin it",
                    state->address, type, sshFingerprint(blob));
        return {};
      }
      if (state->firstKey == shown) return {};
      return Fail(sshMismatch(type, blob));
    };
  }
  return adapter;
}

}  // namespace tessik::outbound
