#pragma once
// The HTTP mask's request header: in the "legacy" mode the client sends one randomised
// HTTP/1.1 request header in front of the Sudoku stream and the server reads it away; nothing
// else of HTTP is spoken. Also the path root (one optional first path segment under which every
// masked path lives), the tunnel mode names and the host-without-port helper that the tunnel
// modes share.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "common/net/stream_wrappers.h"

namespace tessik::sudoku::httpmask {

inline constexpr std::array<std::string_view, 8> kUserAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/121.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/121.0.0.0 Mobile Safari/537.36",
};
inline constexpr std::array<std::string_view, 4> kAccepts = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
inline constexpr std::array<std::string_view, 5> kAcceptLanguages = {
    "en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7",
    "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7", "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
inline constexpr std::array<std::string_view, 3> kAcceptEncodings = {
    "gzip, deflate, br", "gzip, deflate", "br, gzip, deflate"};
// The tunnel server also recognises masked paths by this list.
inline constexpr std::array<std::string_view, 10> kPaths = {
    "/api/v1/upload", "/data/sync",    "/uploads/raw", "/api/report", "/feed/update",
    "/v2/events",     "/v1/telemetry", "/session",     "/stream",     "/ws"};
inline constexpr std::array<std::string_view, 3> kContentTypes = {
    "application/octet-stream", "application/x-protobuf", "application/json"};

// A non-cryptographic draw in 0 ... n-1 from the calling thread's generator (seeded from the
// clock): what the header's look varies by, shared with the tunnel requests.
uint32_t headerDraw(uint32_t n);

// The header as it would be written (one whole request header, ending in an empty line).
std::string randomRequestHeader(std::string_view host, std::string_view pathRoot);
// Writes the header in one write; its error is returned.
net::Awaitable<Status> WriteRandomRequestHeaderWithPathRoot(net::Conn& conn, std::string_view host,
                                                            std::string_view pathRoot);
// True for exactly four bytes that start a request of a common method.
bool LooksLikeHTTPRequestStart(std::span<const uint8_t> peek);

struct ConsumedHeader {
  std::vector<uint8_t> consumed;  // every byte read, kept for a fallback to replay
  std::optional<Error> error;
};
// Reads one request header up to and including its empty line; what follows stays buffered.
net::Awaitable<ConsumedHeader> ConsumeHeader(net::BufReader& reader);

std::string normalizePathRoot(std::string_view root);
std::string joinPathRoot(std::string_view root, std::string_view path);
// The path under the root, keeping its leading "/"; nullopt when it is not under the root.
std::optional<std::string> stripPathRoot(std::string_view root, std::string_view path);
std::string normalizeTunnelMode(std::string_view mode);
std::string trimPortForHost(std::string_view host);

}  // namespace tessik::sudoku::httpmask
