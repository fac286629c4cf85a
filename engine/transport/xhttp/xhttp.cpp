#include "transport/xhttp/xhttp.h"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <random>

#include "common/base64/base64.h"
#include "common/convert/link_url.h"
#include "common/httpclient/url.h"

namespace tessik::xhttp {

namespace {

std::mt19937_64& Prng() {
  thread_local std::mt19937_64 prng{std::random_device{}()};
  return prng;
}

// Uniform in [0, 1) from 53 random bits.
double Unit() {
  return static_cast<double>(Prng()() >> 11) / static_cast<double>(uint64_t{1} << 53);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<int32_t> ParseInt(std::string_view s) {
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Fail(Errorf("strconv.Atoi: parsing \"{}\": value out of range", s));
  }
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return Fail(Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", s));
  }
  return v;
}

Result<Range> Normalized(std::string_view text, std::string_view def, std::string_view key,
                         bool positiveMax) {
  auto r = ParseRange(text, def);
  if (!r)
    return Fail(Error::WithCause(fmt::format("invalid {}: {}", key, r.error().Text()), r.error()));
  if (positiveMax && r->Max <= 0) {
    return Fail(Errorf("invalid {}: must be greater than zero", key));
  }
  return *r;
}

// RFC 7541 Appendix B: the code length in bits of every byte.
constexpr std::array<uint8_t, 256> kHuffmanBits = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28,
    28, 28, 28, 28, 28, 28, 28, 28, 6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10, 13, 6,  7,  7,  7,  7,  7,  7,
    7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,  6,  7,  6,  5,  5,  6,  7,  7,
    7,  7,  7,  15, 11, 14, 13, 28, 20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24, 22, 21, 20, 22, 22, 23, 23, 21,
    23, 22, 22, 24, 21, 22, 23, 23, 21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25, 19, 21, 26, 27, 27, 26, 27, 24,
    21, 21, 26, 26, 28, 27, 27, 27, 20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26};

constexpr std::string_view kBase62 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// (text, ok): `n` characters of `alphabet` drawn from the cryptographic source.
std::pair<std::string, bool> RandStringFromCharset(int n, std::string_view alphabet) {
  if (n <= 0 || alphabet.empty()) return {"", false};
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(static_cast<size_t>(n));
  std::array<uint8_t, 256> pool{};
  while (out.size() < static_cast<size_t>(n)) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) return {"", false};
    for (uint8_t b : pool) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  return {std::move(out), true};
}

std::string JoinCookie(std::string_view existing, std::string_view name, std::string_view value) {
  std::string out(existing);
  if (!out.empty()) out += "; ";
  out += name;
  out += '=';
  out += value;
  return out;
}

void AddCookie(httpclient::Header& header, std::string_view name, std::string_view value) {
  header.Set("Cookie", JoinCookie(header.Get("Cookie"), name, value));
}

// Where a session id or a sequence number goes, client side.
void ApplyPlacement(httpclient::Request& req, std::string_view placement, std::string_view key,
                    std::string_view value) {
  if (value.empty()) return;
  if (placement == "path") {
    if (!req.URL.EncodedPath.ends_with('/')) req.URL.EncodedPath += '/';
    req.URL.EncodedPath += value;
  } else if (placement == "query") {
    req.URL.RawQuery = QuerySet(req.URL.RawQuery, key, value);
  } else if (placement == "cookie") {
    AddCookie(req.Header, key, value);
  } else if (placement == "header") {
    req.Header.Set(httpclient::CanonicalHeaderKey(key), std::string(value));
  }
}

std::vector<std::string> PiecesOf(std::string_view payload, int min, int max) {
  std::vector<std::string> pieces;
  if (payload.empty()) return pieces;
  const std::string encoded = base64::Encode(payload, base64::RawURLEncoding);
  std::uniform_int_distribution<int> draw(std::max(min, 1), std::max({min, max, 1}));
  for (size_t at = 0; at < encoded.size();) {
    size_t n = std::min(static_cast<size_t>(draw(Prng())), encoded.size() - at);
    pieces.push_back(encoded.substr(at, n));
    at += n;
  }
  return pieces;
}

}  // namespace

int32_t Range::Rand() const {
  if (Min >= Max) return Min;
  return std::uniform_int_distribution<int32_t>(Min, Max)(Prng());
}

Result<Range> ParseRange(std::string_view text, std::string_view def) {
  std::string_view t = Trim(text);
  if (t.empty()) t = Trim(def);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dash = t.find('-', start);
    parts.push_back(t.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() == 1) {
    auto v = ParseInt(parts[0]);
    if (!v) return Fail(v.error());
    return Range{*v, *v};
  }
  if (parts.size() == 2) {
    auto a = ParseInt(Trim(parts[0]));
    if (!a) return Fail(a.error());
    auto b = ParseInt(Trim(parts[1]));
    if (!b) return Fail(b.error());
    if (*a >= 0 && *b >= *a) return Range{*a, *b};
  }
  return Fail(Errorf("invalid range: {}", text.empty() ? def : text));
}

Result<Range> Config::GetNormalizedXPaddingBytes() const {
  return Normalized(XPaddingBytes, "100-1000", "x-padding-bytes", false);
}
Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  return Normalized(ScMaxEachPostBytes, "1000000", "sc-max-each-post-bytes", true);
}
Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
  return Normalized(ScMinPostsIntervalMs, "30", "sc-min-posts-interval-ms", true);
}
Result<Range> Config::GetNormalizedScMaxBufferedPosts() const {
  return Normalized(ScMaxBufferedPosts, "30", "sc-max-buffered-posts", true);
}
Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  return Normalized(ScStreamUpServerSecs, "20-80", "sc-stream-up-server-secs", false);
}

Result<Range> Config::GetNormalizedUplinkChunkSize() const {
  auto r = Normalized(UplinkChunkSize, "0", "uplink-chunk-size", false);
  if (!r) return Fail(r.error());
  if (r->Max != 0) return Range{std::max(r->Min, 64), std::max(r->Max, 64)};
  const std::string placement = GetNormalizedUplinkDataPlacement();
  if (placement == "cookie") return Range{2048, 3072};
  if (placement == "header") return Range{3072, 4096};
  return GetNormalizedScMaxEachPostBytes();
}

std::string Config::NormalizedPath() const {
  std::string p = Path;
  if (p.empty()) return "/";
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  if (!p.ends_with('/')) p += '/';
  return p;
}

std::string Config::NormalizedMode() const {
  return Mode.empty() ? "auto" : Mode;
}
std::string Config::GetNormalizedUplinkHTTPMethod() const {
  return UplinkHTTPMethod.empty() ? "POST" : UplinkHTTPMethod;
}
std::string Config::GetNormalizedSessionPlacement() const {
  return SessionPlacement.empty() ? "path" : SessionPlacement;
}
std::string Config::GetNormalizedSeqPlacement() const {
  return SeqPlacement.empty() ? "path" : SeqPlacement;
}
std::string Config::GetNormalizedSessionKey() const {
  if (!SessionKey.empty()) return SessionKey;
  const std::string p = GetNormalizedSessionPlacement();
  if (p == "query" || p == "cookie") return "x_session";
  if (p == "header") return "X-Session";
  return "";
}
std::string Config::GetNormalizedSeqKey() const {
  if (!SeqKey.empty()) return SeqKey;
  const std::string p = GetNormalizedSeqPlacement();
  if (p == "query" || p == "cookie") return "x_seq";
  if (p == "header") return "X-Seq";
  return "";
}
std::string Config::GetNormalizedUplinkDataPlacement() const {
  return UplinkDataPlacement.empty() ? "body" : UplinkDataPlacement;
}

httpclient::Header Config::GetRequestHeader() const {
  httpclient::Header header;
  for (const auto& [name, value] : Headers) header.Set(name, value);
  TryDefaultHeadersWith(header);
  return header;
}

httpclient::Header Config::GetRequestHeaderWithPayload(std::string_view payload, int min,
                                                       int max) const {
  httpclient::Header header = GetRequestHeader();
  const auto pieces = PiecesOf(payload, min, max);
  for (size_t i = 0; i < pieces.size(); ++i) {
    header.Set(fmt::format("{}-{}", UplinkDataKey, i), pieces[i]);
  }
  return header;
}

std::vector<std::pair<std::string, std::string>> Config::GetRequestCookiesWithPayload(
    std::string_view payload, int min, int max) const {
  std::vector<std::pair<std::string, std::string>> cookies;
  const auto pieces = PiecesOf(payload, min, max);
  for (size_t i = 0; i < pieces.size(); ++i) {
    cookies.emplace_back(fmt::format("{}_{}", UplinkDataKey, i), pieces[i]);
  }
  return cookies;
}

void Config::ApplyVudeToRequest(httpclient::Request& req, std::string_view sessionId,
                                std::string_view seq) const {
  ApplyPlacement(req, GetNormalizedSessionPlacement(), GetNormalizedSessionKey(), sessionId);
  ApplyPlacement(req, GetNormalizedSeqPlacement(), GetNormalizedSeqKey(), seq);
}

std::pair<std::string, std::string> Config::ExtractVudeFromRequest(
    const httpserver::Request& req, std::string_view basePath) const {
  const std::string sessionPlacement = GetNormalizedSessionPlacement();
  const std::string seqPlacement = GetNormalizedSeqPlacement();
  std::vector<std::string> segments;
  if (sessionPlacement == "path" || seqPlacement == "path") {
    std::string_view rest = req.Path();
    rest.remove_prefix(std::min(rest.size(), basePath.size()));
    for (size_t start = 0;;) {
      size_t slash = rest.find('/', start);
      segments.emplace_back(
          rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  std::string_view uri = req.RequestURI;
  const size_t q = uri.find('?');
  const std::string_view rawQuery = q == std::string_view::npos ? "" : uri.substr(q + 1);
  auto read = [&](std::string_view placement, const std::string& key, size_t segment) {
    if (placement == "path") return segment < segments.size() ? segments[segment] : std::string();
    if (placement == "query") return QueryGet(rawQuery, key);
    if (placement == "cookie") {
      if (key.empty()) return std::string();
      return CookieGet(req.Header, key).value_or("");
    }
    if (placement == "header") return req.Header.Get(key);
    return std::string();
  };
  std::string session = read(sessionPlacement, GetNormalizedSessionKey(), 0);
  std::string seq = read(seqPlacement, GetNormalizedSeqKey(), sessionPlacement == "path" ? 1 : 0);
  return {std::move(session), std::move(seq)};
}

Status Config::FillStreamRequest(httpclient::Request& req, std::string_view sessionId) const {
  req.Header = GetRequestHeader();
  auto padding = GetNormalizedXPaddingBytes();
  if (!padding) return Fail(padding.error());
  ApplyXPaddingToRequest(req, padding->Rand());
  ApplyVudeToRequest(req, sessionId, "");
  if (req.Body && !NoGRPCHeader) req.Header.Set("Content-Type", "application/grpc");
  return {};
}

Status Config::FillPacketRequest(httpclient::Request& req, std::string_view sessionId,
                                 std::string_view seq, std::string_view payload) const {
  const std::string placement = GetNormalizedUplinkDataPlacement();
  if (placement == "cookie" || placement == "header") {
    auto chunk = GetNormalizedUplinkChunkSize();
    if (!chunk) return Fail(chunk.error());
    req.Body = nullptr;
    req.ContentLength = 0;
    if (placement == "cookie") {
      req.Header = GetRequestHeader();
      for (const auto& [name, value] :
           GetRequestCookiesWithPayload(payload, chunk->Min, chunk->Max))
        AddCookie(req.Header, name, value);
    } else {
      req.Header = GetRequestHeaderWithPayload(payload, chunk->Min, chunk->Max);
    }
  } else {
    req.Header = GetRequestHeader();
    if (placement == "body" || placement == "auto") {
      std::string body(payload);
      req.ContentLength = static_cast<int64_t>(body.size());
      req.Body = std::make_unique<httpclient::BytesReader>(std::move(body));
    }
  }
  auto padding = GetNormalizedXPaddingBytes();
  if (!padding) return Fail(padding.error());
  ApplyXPaddingToRequest(req, padding->Rand());
  ApplyVudeToRequest(req, sessionId, seq);
  return {};
}

void Config::WriteResponseHeader(httpclient::Header& response, std::string_view method,
                                 const httpclient::Header& requestHeader) const {
  const std::string origin = requestHeader.Get("Origin");
  response.Set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  if (GetNormalizedSessionPlacement() == "cookie" || GetNormalizedSeqPlacement() == "cookie" ||
      XPaddingPlacement == "cookie" || GetNormalizedUplinkDataPlacement() == "cookie") {
    response.Set("Access-Control-Allow-Credentials", "true");
  }
  if (method == "OPTIONS") {
    const std::string m = requestHeader.Get("Access-Control-Request-Method");
    response.Set("Access-Control-Allow-Methods", m.empty() ? "*" : m);
    const std::string h = requestHeader.Get("Access-Control-Request-Headers");
    response.Set("Access-Control-Allow-Headers", h.empty() ? "*" : h);
  }
}

// --- Padding

size_t HuffmanCodedLength(std::string_view text) {
  uint64_t bits = 0;
  for (unsigned char c : text) bits += kHuffmanBits[c];
  return static_cast<size_t>((bits + 7) / 8);
}

std::string GenerateTokenishPaddingBase62(int n) {
  int length = std::max(1, static_cast<int>(std::ceil(n / 0.8)));
  auto [text, ok] = RandStringFromCharset(length, kBase62);
  if (!ok) return "";
  bool nextZ = false;
  for (int i = 0; i < 150; ++i) {
    const auto h = static_cast<int64_t>(HuffmanCodedLength(text));
    if (std::llabs(h - n) <= 2) break;
    if (h < n) {
      text.push_back(nextZ ? 'Z' : 'X');
      nextZ = !nextZ;
    } else {
      if (text.size() <= 1) break;
      text.pop_back();
    }
  }
  return text;
}

std::string GeneratePadding(std::string_view method, int n) {
  if (n <= 0) return "";
  if (method == "tokenish") {
    std::string t = GenerateTokenishPaddingBase62(n);
    if (!t.empty()) return t;
  }
  return std::string(static_cast<size_t>(n), 'X');
}

void ApplyXPaddingToHeader(httpclient::Header& header, int n, std::string_view placement,
                           std::string_view key, std::string_view headerName,
                           std::string_view rawURL, std::string_view method) {
  const std::string filler = GeneratePadding(method, n);
  if (placement == "header") {
    header.Set(headerName, filler);
  } else if (placement == "queryInHeader") {
    auto url = httpclient::ParseUrl(rawURL);
    if (!url) return;
    url->RawQuery = fmt::format("{}={}", key, filler);
    url->ForceQuery = false;
    header.Set(headerName, url->String());
  }
}

void Config::ApplyXPaddingToRequest(httpclient::Request& req, int n) const {
  std::string placement = "queryInHeader", key = "x_padding", headerName = "Referer", method;
  if (XPaddingObfsMode) {
    placement = XPaddingPlacement;
    key = XPaddingKey;
    headerName = XPaddingHeader;
    method = XPaddingMethod;
  }
  if (placement == "header" || placement == "queryInHeader") {
    ApplyXPaddingToHeader(req.Header, n, placement, key, headerName, req.URL.String(), method);
    return;
  }
  const std::string filler = GeneratePadding(method, n);
  if (key.empty() || filler.empty()) return;
  if (placement == "query") {
    req.URL.RawQuery = QuerySet(req.URL.RawQuery, key, filler);
  } else if (placement == "cookie") {
    AddCookie(req.Header, key, filler);
  }
}

void Config::ApplyXPaddingToResponse(httpclient::Header& response, int n) const {
  std::string placement = "header", key, headerName = "X-Padding", method;
  if (XPaddingObfsMode) {
    placement = XPaddingPlacement;
    key = XPaddingKey;
    headerName = XPaddingHeader;
    method = XPaddingMethod;
  }
  if (placement == "header") {
    ApplyXPaddingToHeader(response, n, placement, key, headerName, "", method);
  } else if (placement == "queryInHeader") {
    response.Set(headerName, fmt::format("?{}={}", key, GeneratePadding(method, n)));
  } else if (placement == "cookie") {
    const std::string filler = GeneratePadding(method, n);
    if (!key.empty() && !filler.empty()) {
      response.Add("Set-Cookie", fmt::format("{}={}; Path=/", key, filler));
    }
  }
}

std::string Config::ExtractXPaddingFromRequest(const httpserver::Request& req) const {
  std::string_view uri = req.RequestURI;
  const size_t q = uri.find('?');
  const std::string_view ownQuery = q == std::string_view::npos ? "" : uri.substr(q + 1);
  if (!XPaddingObfsMode) {
    const std::string referer = req.Header.Get("Referer");
    if (referer.empty()) return QueryGet(ownQuery, "x_padding");
    if (auto url = httpclient::ParseUrl(referer)) return QueryGet(url->RawQuery, "x_padding");
  }
  if (!XPaddingKey.empty()) {
    if (auto c = CookieGet(req.Header, XPaddingKey); c && !c->empty()) return *c;
  }
  if (!XPaddingHeader.empty()) {
    const std::string value = req.Header.Get(XPaddingHeader);
    if (!value.empty()) {
      if (XPaddingPlacement == "header") return value;
      if (auto url = httpclient::ParseUrl(value)) return QueryGet(url->RawQuery, XPaddingKey);
    }
  }
  if (!XPaddingKey.empty()) {
    std::string own = QueryGet(ownQuery, XPaddingKey);
    if (!own.empty()) return own;
  }
  return "";
}

bool Config::IsPaddingValid(std::string_view filler, int min, int max,
                            std::string_view method) const {
  if (filler.empty()) return false;
  if (max < 1) {
    if (auto r = GetNormalizedXPaddingBytes()) {
      min = r->Min;
      max = r->Max;
    }
  }
  if (method == "tokenish") {
    const auto h = static_cast<int64_t>(HuffmanCodedLength(filler));
    return std::max<int64_t>(min - 2, 0) <= h && h <= int64_t{max} + 2;
  }
  return static_cast<int64_t>(filler.size()) >= min && static_cast<int64_t>(filler.size()) <= max;
}

// --- Query and cookie helpers

std::string QueryGet(std::string_view rawQuery, std::string_view key) {
  return convert::ParseQuery(rawQuery).Get(key);
}

std::string QuerySet(std::string_view rawQuery, std::string_view key, std::string_view value) {
  convert::QueryValues values = convert::ParseQuery(rawQuery);
  values.Remove(key);
  values.Add(std::string(key), std::string(value));
  return values.Encode();
}

std::optional<std::string> CookieGet(const httpclient::Header& header, std::string_view name) {
  for (const std::string& line : header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (Trim(pair.substr(0, eq)) == name) return std::string(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// --- Browser profiles

namespace {

constexpr std::array<std::string_view, 11> kFillerChars = {" ", "(", ":", "-", ".", "/",
                                                           ")", ";", "=", "?", "_"};
constexpr std::array<std::string_view, 3> kFillerVersions = {"8", "99", "24"};
constexpr std::array<int, 25> kSafariMinor = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3,
                                              4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};

int64_t DaysOf(std::time_t t) {
  return static_cast<int64_t>(t) / 86400;
}

int64_t DaysOfDate(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  return DaysOf(timegm(&tm));
}

// The `index`-th permutation, in lexicographic order, of 0..n-1.
std::vector<int> Permutation(int n, int index) {
  std::vector<int> items(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) items[static_cast<size_t>(i)] = i;
  for (int k = 0; k < index; ++k) std::next_permutation(items.begin(), items.end());
  return items;
}

std::string SafariAt(std::time_t now, double r) {
  std::tm local{};
  localtime_r(&now, &local);
  int y = local.tm_year + 1900;
  const int d = static_cast<int>(std::floor(75 * r * r * r));
  auto baseOf = [d](int year) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = 8;
    tm.tm_mday = 23;
    return timegm(&tm) + static_cast<std::time_t>(d) * 86400;
  };
  std::time_t base = baseOf(y);
  if (now < base) base = baseOf(--y);
  auto i = static_cast<size_t>((now - base) / 1296000);
  i = std::min(i, kSafariMinor.size() - 1);
  return fmt::format("{}.{}", y - 1999, kSafariMinor[i]);
}

struct Profiles {
  int chrome;
  int firefox;
  std::string curl;
  std::string safari;
  std::string curlUA, firefoxUA, safariUA, chromeUA, edgeUA, chromeBrands, edgeBrands;
};

const Profiles& Current() {
  static const Profiles p = [] {
    const std::time_t now = std::time(nullptr);
    Profiles out;
    out.chrome = VersionsAt(now, Unit()).chrome;
    out.firefox = VersionsAt(now, Unit()).firefox;
    out.curl = VersionsAt(now, Unit()).curl;
    out.safari = SafariAt(now, Unit());
    out.curlUA = "curl/" + out.curl;
    out.firefoxUA = fmt::format(
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:{0}.0) Gecko/20100101 Firefox/{0}.0",
        out.firefox);
    out.safariUA = fmt::format(
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
        "Gecko) Version/{} Safari/605.1.15",
        out.safari);
    out.chromeUA = fmt::format(
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/{}.0.0.0 Safari/537.36",
        out.chrome);
    out.edgeUA = fmt::format("{} Edg/{}.0.0.0", out.chromeUA, out.chrome);
    out.chromeBrands = GetGreasedChUa(out.chrome, "chrome");
    out.edgeBrands = GetGreasedChUa(out.chrome, "edge");
    return out;
  }();
  return p;
}

// The keyword that leaves the User-Agent to the HTTP library.
constexpr std::string_view kLibraryDefault = "tessik";

}  // namespace

BrowserVersions VersionsAt(std::time_t now, double r) {
  const int64_t today = DaysOf(now);
  BrowserVersions v;
  v.chrome = static_cast<int>(
      144 +
      (today - DaysOfDate(2026, 1, 13) - static_cast<int64_t>(std::floor(105 * r * r)) - 35) / 35);
  v.firefox = static_cast<int>(
      128 +
      (today - DaysOfDate(2024, 7, 29) - static_cast<int64_t>(std::floor(50 * r * r)) - 25) / 30);
  v.curl = fmt::format(
      "8.{}.0",
      (today - DaysOfDate(2023, 3, 20) - static_cast<int64_t>(std::floor(165 * r * r)) - 60) / 57);
  v.safari = SafariAt(now, r);
  return v;
}

int ChromeVersion() {
  return Current().chrome;
}
int FirefoxVersion() {
  return Current().firefox;
}
std::string SafariVersion() {
  return Current().safari;
}
std::string CurlVersion() {
  return Current().curl;
}

std::string GetGreasedChUa(int v, std::string_view browser) {
  std::vector<std::string> entries;
  entries.push_back(fmt::format("\"Not{}A{}Brand\";v=\"{}\"", kFillerChars[v % 11],
                                kFillerChars[(v + 1) % 11], kFillerVersions[v % 3]));
  entries.push_back(fmt::format("\"Chromium\";v=\"{}\"", v));
  if (browser == "chrome") entries.push_back(fmt::format("\"Google Chrome\";v=\"{}\"", v));
  if (browser == "edge") entries.push_back(fmt::format("\"Microsoft Edge\";v=\"{}\"", v));
  const int n = static_cast<int>(entries.size());
  std::vector<int> order;
  if (n == 1) order = {0};
  if (n == 2) order = {v % 2, (v + 1) % 2};
  if (n == 3) order = Permutation(3, v % 6);
  if (n == 4) order = Permutation(4, v % 24);
  std::vector<std::string> placed(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) placed[static_cast<size_t>(order[i])] = entries[i];
  std::string out;
  for (size_t i = 0; i < placed.size(); ++i) {
    if (i) out += ", ";
    out += placed[i];
  }
  return out;
}

void TryDefaultHeadersWith(httpclient::Header& header) {
  std::string ua = header.Has("User-Agent") ? header.Get("User-Agent") : "chrome";
  if (ua.empty() && header.Has("User-Agent")) return;
  const Profiles& p = Current();
  std::string browser = ua;
  if (ua == kLibraryDefault) {
    header.Del("User-Agent");
    return;
  }
  if (browser != "chrome" && browser != "edge" && browser != "firefox" && browser != "safari" &&
      browser != "curl") {
    return;
  }
  if (browser == "chrome" || browser == "edge") {
    const bool edge = browser == "edge";
    header.SetRaw("Sec-CH-UA", edge ? p.edgeBrands : p.chromeBrands);
    header.SetRaw("Sec-CH-UA-Mobile", "?0");
    header.SetRaw("Sec-CH-UA-Platform", "\"Windows\"");
    header.SetRaw("DNT", "1");
    header.Set("User-Agent", edge ? p.edgeUA : p.chromeUA);
    header.Set("Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "firefox") {
    header.Set("User-Agent", p.firefoxUA);
    header.SetRaw("DNT", "1");
    header.Set("Accept-Language", "en-US,en;q=0.5");
  } else if (browser == "safari") {
    header.Set("User-Agent", p.safariUA);
    header.Set("Accept-Language", "en-US,en;q=0.9");
  } else {
    header.Set("User-Agent", p.curlUA);
    return;
  }
  header.Set("Sec-Fetch-Mode", "cors");
  header.Set("Sec-Fetch-Dest", "empty");
  header.Set("Sec-Fetch-Site", "same-origin");
  auto setIfMissing = [&header](std::string_view name, std::string value) {
    if (header.Get(name).empty()) header.Set(name, std::move(value));
  };
  setIfMissing("Priority", browser == "firefox"  ? "u=4"
                           : browser == "safari" ? "u=3, i"
                                                 : "u=1, i");
  setIfMissing("Cache-Control", "no-cache");
  setIfMissing("Pragma", "no-cache");
  setIfMissing("Accept", "*/*");
}

}  // namespace tessik::xhttp
