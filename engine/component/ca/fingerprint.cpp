// Certificate pinning by SHA-256.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <array>

#include "common/utils/hex.h"
#include "component/ca/ca.h"
#include "component/tls/openssl_native.h"
#include "component/tls/verify.h"

namespace tessik::ca {
namespace {

// Browser names belong to "client-fingerprint"; users mix the two settings up.
constexpr std::array<std::string_view, 10> kClientFingerprintNames = {
    "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"};

using Digest = std::array<uint8_t, SHA256_DIGEST_LENGTH>;

Digest Sha256(std::span<const uint8_t> bytes) {
  Digest out;
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = utils::HexDigitValue(text[i]);
    int lo = utils::HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      size_t at = hi < 0 ? i : i + 1;
      return Fail(
          Errorf("invalid hexadecimal character {:?} at offset {}", std::string(1, text[at]), at));
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) {
    if (utils::HexDigitValue(text.back()) < 0) {
      return Fail(Errorf("invalid hexadecimal character {:?} at offset {}",
                         std::string(1, text.back()), text.size() - 1));
    }
    return Fail("odd length hexadecimal string");
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Verifies the leaf for the name at `now`, trusting only `root`, with `intermediates`.
Status VerifyUpTo(std::span<const tls::Certificate> intermediates, const tls::Certificate& leaf,
                  const tls::Certificate& root, std::string_view serverName,
                  std::chrono::system_clock::time_point now) {
  auto anchor = tls::CertPool::New();
  anchor->AddCert(root);
  // The matched certificate is the anchor even when it is an intermediate.
  auto verified = tls::VerifyChain(
      leaf, intermediates,
      tls::ChainCheck{.roots = anchor.get(), .serverName = serverName, .now = now});
  if (!verified) return Fail(verified.error());
  return {};
}

}  // namespace

std::string CalculateFingerprint(std::span<const uint8_t> der) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(SHA256_DIGEST_LENGTH * 2);
  for (uint8_t b : Sha256(der)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<Verifier> NewFingerprintVerifier(std::string_view pin, tls::ClockFunc clock) {
  for (auto name : kClientFingerprintNames) {
    if (pin == name) {
      return Fail(
          "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
          "fingerprint, use `client-fingerprint`");
    }
  }
  std::string compact;
  for (char c : pin) {
    if (c != ':') compact.push_back(c);
  }
  auto decoded = DecodeHex(TrimSpace(compact));
  if (!decoded) {
    return Fail(
        Error::WithCause(fmt::format("fingerprint string decode error: {}", decoded.error().Text()),
                         decoded.error()));
  }
  if (decoded->size() != SHA256_DIGEST_LENGTH) {
    return Fail("fingerprint string length error,need sha256 fingerprint");
  }
  Digest expected;
  std::copy(decoded->begin(), decoded->end(), expected.begin());

  return Verifier([expected, clock = std::move(clock)](std::span<const tls::Certificate> chain,
                                                       std::string_view serverName) -> Status {
    for (size_t i = 0; i < chain.size(); ++i) {
      if (Sha256(chain[i].Raw()) != expected) continue;
      // A pinned leaf is the whole trust decision: no name, time or chain check.
      if (i == 0) return {};
      auto now = clock ? clock() : std::chrono::system_clock::now();
      return VerifyUpTo(chain.subspan(1, i), chain[0], chain[i], serverName, now);
    }
    return Fail("certificate fingerprints do not match");
  });
}

}  // namespace tessik::ca
