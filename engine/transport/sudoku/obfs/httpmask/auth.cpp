#include "transport/sudoku/obfs/httpmask/auth.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "common/base64/base64.h"
#include "common/convert/link_url.h"
#include "common/httpclient/url.h"
#include "transport/sudoku/labels.h"

namespace tessik::sudoku::httpmask {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::shared_ptr<const tunnelAuth> newTunnelAuth(std::string_view key, std::chrono::seconds skew) {
  const std::string_view k = trimSpace(key);
  if (k.empty()) return nullptr;
  auto auth = std::make_shared<tunnelAuth>();
  std::string material(kTunnelTokenLabel);
  material += k;
  SHA256(reinterpret_cast<const uint8_t*>(material.data()), material.size(), auth->key.data());
  OPENSSL_cleanse(material.data(), material.size());
  if (skew.count() > 0) auth->skew = skew;
  return auth;
}

std::array<uint8_t, 16> tunnelAuth::sign(std::string_view mode, std::string_view method,
                                         std::string_view path, int64_t unixSeconds) const {
  std::string m(trimSpace(method));
  for (char& c : m) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (m.empty()) m = "GET";
  std::string msg(mode);
  msg.push_back('\0');
  msg += m;
  msg.push_back('\0');
  msg += trimSpace(path);
  msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>(uint64_t(unixSeconds) >> (8 * i)));
  std::array<uint8_t, 32> mac{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), mac.data(), &len);
  std::array<uint8_t, 16> out{};
  std::copy_n(mac.begin(), 16, out.begin());
  return out;
}

std::string tunnelAuth::token(std::string_view mode, std::string_view method, std::string_view path,
                              WallClock::time_point now) const {
  const int64_t t =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::array<uint8_t, 24> raw{};
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(uint64_t(t) >> (8 * (7 - i)));
  const auto mac = sign(mode, method, path, t);
  std::copy(mac.begin(), mac.end(), raw.begin() + 8);
  return base64::Encode(raw, base64::RawURLEncoding);
}

bool tunnelAuth::verifyValue(std::string_view value, std::string_view mode, std::string_view method,
                             std::string_view path, WallClock::time_point now) const {
  std::string_view v = trimSpace(value);
  if (v.empty()) return false;
  if (v.size() > 7) {
    std::string prefix(v.substr(0, 7));
    for (char& c : prefix) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (prefix == "bearer ") v = trimSpace(v.substr(7));
  }
  auto raw = base64::Decode(v, base64::RawURLEncoding);
  if (!raw || raw->size() != 24) return false;
  int64_t issued = 0;
  for (int i = 0; i < 8; ++i) issued = static_cast<int64_t>((uint64_t(issued) << 8) | (*raw)[i]);
  const int64_t t =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t diff = t > issued ? t - issued : issued - t;
  if (diff < 0 || diff > skew.count()) return false;
  const auto mac = sign(mode, method, path, issued);
  return CRYPTO_memcmp(mac.data(), raw->data() + 8, 16) == 0;
}

std::string issueToken(const tunnelAuth* auth, std::string_view mode, std::string_view method,
                       std::string_view path, WallClock::time_point now) {
  return auth != nullptr ? auth->token(mode, method, path, now) : "";
}

bool verifyToken(const tunnelAuth* auth, std::string_view value, std::string_view mode,
                 std::string_view method, std::string_view path, WallClock::time_point now) {
  return auth == nullptr || auth->verifyValue(value, mode, method, path, now);
}

std::string findAuthorizeField(std::string_view body, std::string_view prefix) {
  std::string_view rest = trimSpace(body);
  while (true) {
    const size_t nl = rest.find('\n');
    const std::string_view line = trimSpace(rest.substr(0, nl));
    if (line.starts_with(prefix)) return std::string(trimSpace(line.substr(prefix.size())));
    if (nl == std::string_view::npos) return "";
    rest = rest.substr(nl + 1);
  }
}

Result<authorizeResponse> parseAuthorizeResponse(std::string_view body) {
  const std::string_view b = trimSpace(body);
  const size_t at = b.find("token=");
  if (at == std::string_view::npos) return Fail("missing token");
  size_t end = at + 6;
  while (end < b.size() && tokenChar(b[end])) ++end;
  authorizeResponse out;
  out.token = std::string(b.substr(at + 6, end - at - 6));
  if (out.token.empty()) return Fail("empty token");
  const std::string ed = findAuthorizeField(b, "ed=");
  if (!ed.empty()) {
    auto decoded = base64::Decode(ed, base64::RawURLEncoding);
    if (!decoded)
      return Fail(Error::Wrap(decoded.error(), "decode early authorize payload failed"));
    out.earlyPayload = std::move(*decoded);
  }
  return out;
}

Result<std::string> setEarlyDataQuery(std::string_view url, std::span<const uint8_t> payload) {
  if (payload.empty()) return std::string(url);
  auto u = httpclient::ParseUrl(url);
  if (!u) return Fail(u.error());
  auto query = convert::ParseQuery(u->RawQuery);
  query.Remove("ed");
  query.Add("ed", base64::Encode(payload, base64::RawURLEncoding));
  u->RawQuery = query.Encode();
  return u->String();
}

Result<std::vector<uint8_t>> parseEarlyDataQuery(std::string_view rawQuery) {
  const std::string ed(trimSpace(convert::ParseQuery(rawQuery).Get("ed")));
  if (ed.empty()) return std::vector<uint8_t>{};
  return base64::Decode(ed, base64::RawURLEncoding);
}

}  // namespace tessik::sudoku::httpmask
