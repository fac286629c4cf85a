#pragma once
// XHTTP: one proxied stream carried over ordinary HTTP requests (HTTP/1.1, HTTP/2 or HTTP/3),
// in one of three modes: one full-duplex request ("stream-one"), a long download plus a long
// upload ("stream-up"), or a long download plus numbered short uploads ("packet-up").
//
// This header holds what the client and the server share: the settings record, its ranges,
// the padding, the browser header profiles, where the session id, the sequence and a packet's
// payload travel, and the cross-origin headers of the server's answers. The record is read-only
// once handed over, so any number of connections share one.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/httpclient/header.h"
#include "common/httpclient/message.h"
#include "common/httpserver/server.h"

namespace tessik::xhttp {

struct Range {
  int32_t Min = 0;
  int32_t Max = 0;
  // Min when both are equal, else a uniform draw in [Min, Max].
  int32_t Rand() const;
  friend bool operator==(const Range&, const Range&) = default;
};

// A range text: "N" or "A-B" (blanks trimmed); `def` when `text` is blank.
Result<Range> ParseRange(std::string_view text, std::string_view def);

// The "reuse-settings" limits, range texts ("" is "0"); see reuse.h.
struct ReuseConfig {
  std::string MaxConcurrency{};
  std::string MaxConnections{};
  std::string CMaxReuseTimes{};
  std::string HMaxRequestTimes{};
  std::string HMaxReusableSecs{};
};

struct Config {
  std::string Host;
  std::string Path;
  std::string Mode;
  std::vector<std::pair<std::string, std::string>> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;
  std::optional<ReuseConfig> Reuse;
  std::shared_ptr<const Config> DownloadConfig;

  Result<Range> GetNormalizedXPaddingBytes() const;
  Result<Range> GetNormalizedScMaxEachPostBytes() const;
  Result<Range> GetNormalizedScMinPostsIntervalMs() const;
  Result<Range> GetNormalizedScMaxBufferedPosts() const;
  Result<Range> GetNormalizedScStreamUpServerSecs() const;
  Result<Range> GetNormalizedUplinkChunkSize() const;

  std::string NormalizedPath() const;
  std::string NormalizedMode() const;
  std::string GetNormalizedUplinkHTTPMethod() const;
  std::string GetNormalizedSessionPlacement() const;
  std::string GetNormalizedSeqPlacement() const;
  std::string GetNormalizedSessionKey() const;
  std::string GetNormalizedSeqKey() const;
  std::string GetNormalizedUplinkDataPlacement() const;

  // The configured headers under the browser profile the User-Agent among them picks.
  httpclient::Header GetRequestHeader() const;
  // The same, with `payload` in headers named "<key>-<i>" of [min, max] Base64 characters.
  httpclient::Header GetRequestHeaderWithPayload(std::string_view payload, int min, int max) const;
  // The cookies ("name", "value") that carry `payload`, named "<key>_<i>".
  std::vector<std::pair<std::string, std::string>> GetRequestCookiesWithPayload(
      std::string_view payload, int min, int max) const;

  void ApplyVudeToRequest(httpclient::Request& req, std::string_view sessionId,
                          std::string_view seq) const;
  // (session id, sequence) of an incoming request; each empty when absent.
  std::pair<std::string, std::string> ExtractVudeFromRequest(const httpserver::Request& req,
                                                             std::string_view basePath) const;
  // A streaming request: stream-one, the stream-up upload and every download GET.
  Status FillStreamRequest(httpclient::Request& req, std::string_view sessionId) const;
  // One packet-up post carrying `payload`.
  Status FillPacketRequest(httpclient::Request& req, std::string_view sessionId,
                           std::string_view seq, std::string_view payload) const;
  // The cross-origin headers of an answer to a request of `method` with header `requestHeader`.
  void WriteResponseHeader(httpclient::Header& response, std::string_view method,
                           const httpclient::Header& requestHeader) const;

  // Padding placed in an outgoing request or in an answer, by the obfs settings or the
  // fixed ones (Referer "?x_padding=" on requests, "X-Padding" on answers).
  void ApplyXPaddingToRequest(httpclient::Request& req, int n) const;
  void ApplyXPaddingToResponse(httpclient::Header& response, int n) const;
  // The filler of an incoming request, or empty.
  std::string ExtractXPaddingFromRequest(const httpserver::Request& req) const;
  bool IsPaddingValid(std::string_view filler, int min, int max, std::string_view method) const;
};

// --- Padding
// "X" n times, or for "tokenish" base-62 characters whose HPACK Huffman length is about n.
std::string GeneratePadding(std::string_view method, int n);
std::string GenerateTokenishPaddingBase62(int n);
// Bytes `text` takes under the static Huffman code of HPACK.
size_t HuffmanCodedLength(std::string_view text);
// The header placings of a filler: "header" sets `headerName`; "queryInHeader" sets it to
// `rawURL` with its query replaced by key=filler.
void ApplyXPaddingToHeader(httpclient::Header& header, int n, std::string_view placement,
                           std::string_view key, std::string_view headerName,
                           std::string_view rawURL, std::string_view method);

// --- Browser profiles
int ChromeVersion();
int FirefoxVersion();
std::string SafariVersion();
std::string CurlVersion();
// The brand list of a Chrome-family browser ("chrome", "edge") of version `v`.
std::string GetGreasedChUa(int v, std::string_view browser);
// Versions as they come out at `now` with the draw `r` in [0, 1); for the tests.
struct BrowserVersions {
  int chrome;
  int firefox;
  std::string curl;
  std::string safari;
};
BrowserVersions VersionsAt(std::time_t now, double r);
// Picks the profile from the map's User-Agent and applies its "fetch" headers.
void TryDefaultHeadersWith(httpclient::Header& header);

// --- Query helpers shared by both sides
std::string QueryGet(std::string_view rawQuery, std::string_view key);
std::string QuerySet(std::string_view rawQuery, std::string_view key, std::string_view value);
// The first cookie named `name` in the request's Cookie headers, when present.
std::optional<std::string> CookieGet(const httpclient::Header& header, std::string_view name);

}  // namespace tessik::xhttp
