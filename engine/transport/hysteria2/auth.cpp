#include "transport/hysteria2/auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>

#include "log/log.h"

namespace tessik::transport::hysteria2 {
namespace {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length is not secret; the bytes are compared without an early exit.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<uint64_t> Decimal(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string RandomPadding() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t random[2 + 512];
  if (RAND_bytes(random, sizeof random) != 1) return std::string(64, 'A');
  size_t length = 64 + ((random[0] << 8 | random[1]) % 448);
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = kAlphabet[random[2 + i] % kAlphabet.size()];
  return out;
}

httpclient::Header AuthRequestHeader(std::string_view password, uint64_t recvBps) {
  httpclient::Header h;
  h.Set(HeaderAuth, std::string(password));
  h.Set(HeaderCCRX, std::to_string(recvBps));
  h.Set(HeaderPadding, RandomPadding());
  return h;
}

Result<AuthReply> ParseAuthReply(int status, const httpclient::Header& header) {
  if (status != StatusAuthOK) {
    return Fail(Errorf("authentication failed, status code: {}", status));
  }
  return AuthReply{header.Get(HeaderUDP) == "true", header.Get(HeaderCCRX)};
}

httpclient::Header AuthReplyHeader(bool udp, std::string_view rx) {
  httpclient::Header h;
  h.Set(HeaderUDP, udp ? "true" : "false");
  h.Set(HeaderCCRX, std::string(rx));
  h.Set(HeaderPadding, RandomPadding());
  return h;
}

uint64_t ClientRx(const httpclient::Header& request) {
  return Decimal(request.Get(HeaderCCRX)).value_or(0);
}

Users::Users(std::map<std::string, std::string> passwords) : passwords_(std::move(passwords)) {
  for (auto a = passwords_.begin(); a != passwords_.end(); ++a) {
    for (auto b = std::next(a); b != passwords_.end(); ++b) {
      if (a->second != b->second) continue;
      log::Warnln("hysteria2 users {} and {} share one password", a->first, b->first);
    }
  }
}

std::optional<std::string> Users::Match(std::string_view offered) const {
  std::optional<std::string> found;
  for (const auto& [name, password] : passwords_) {
    if (ConstantTimeEqual(password, offered) && !found) found = name;
  }
  return found;
}

}  // namespace tessik::transport::hysteria2
