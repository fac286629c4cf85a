#include "transport/sudoku/obfs/httpmask/header.h"

#include <openssl/evp.h>

#include <chrono>

#include "common/net/host_port.h"
#include "transport/sudoku/obfs/sudoku/table.h"

namespace tessik::sudoku::httpmask {

namespace {

std::string_view trimView(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

template <size_t N>
std::string_view pick(const std::array<std::string_view, N>& list) {
  return list[headerDraw(N)];
}

void appendCommonHeaders(std::string& h, std::string_view host) {
  h += "Host: ";
  h += host;
  h += "\r\nUser-Agent: ";
  h += pick(kUserAgents);
  h += "\r\nAccept: ";
  h += pick(kAccepts);
  h += "\r\nAccept-Language: ";
  h += pick(kAcceptLanguages);
  h += "\r\nAccept-Encoding: ";
  h += pick(kAcceptEncodings);
  h += "\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n";
}

}  // namespace

uint32_t headerDraw(uint32_t n) {
  thread_local ShuffleRand rng(
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()));
  return rng.Bounded(n);
}

std::string randomRequestHeader(std::string_view host, std::string_view pathRoot) {
  const std::string path = joinPathRoot(pathRoot, pick(kPaths));
  std::string h;
  h.reserve(1024);
  if (headerDraw(10) >= 2) {
    h += "POST " + path + " HTTP/1.1\r\n";
    appendCommonHeaders(h, host);
    h += "Content-Type: ";
    h += pick(kContentTypes);
    h += fmt::format("\r\nContent-Length: {}\r\n", 4096 + headerDraw(10481665));
    if (headerDraw(2) == 0) h += "X-Requested-With: XMLHttpRequest\r\n";
    if (headerDraw(3) == 0) h += "Referer: https://" + trimPortForHost(host) + "/\r\n";
  } else {
    h += "GET " + path + " HTTP/1.1\r\n";
    appendCommonHeaders(h, host);
    h += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    std::array<uint8_t, 16> key{};
    for (uint8_t& b : key) b = static_cast<uint8_t>(headerDraw(256));
    std::array<char, 25> b64{};
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), key.data(), 16);
    h += "Sec-WebSocket-Key: ";
    h += std::string_view(b64.data(), 24);
    h += "\r\nOrigin: https://" + trimPortForHost(host) + "\r\n";
  }
  h += "\r\n";
  return h;
}

net::Awaitable<Status> WriteRandomRequestHeaderWithPathRoot(net::Conn& conn, std::string_view host,
                                                            std::string_view pathRoot) {
  const std::string h = randomRequestHeader(host, pathRoot);
  auto w = co_await conn.Write(std::span(reinterpret_cast<const uint8_t*>(h.data()), h.size()));
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

bool LooksLikeHTTPRequestStart(std::span<const uint8_t> peek) {
  if (peek.size() != 4) return false;
  const std::string_view s(reinterpret_cast<const char*>(peek.data()), 4);
  for (std::string_view m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"}) {
    if (s == m) return true;
  }
  return false;
}

net::Awaitable<ConsumedHeader> ConsumeHeader(net::BufReader& reader) {
  ConsumedHeader out;
  // One line up to and including its LF, no longer than the reader's buffer.
  auto readLine = [&reader]() -> net::Awaitable<Result<std::vector<uint8_t>>> {
    std::vector<uint8_t> line;
    for (;;) {
      if (line.size() >= reader.Size()) co_return Fail(net::ErrBufferFull());
      auto b = co_await reader.ReadByte();
      if (!b) co_return Fail(b.error());
      line.push_back(*b);
      if (*b == '\n') co_return line;
    }
  };
  auto first = co_await readLine();
  if (!first) {
    out.error = first.error();
    co_return out;
  }
  out.consumed = *first;
  const std::string_view line(reinterpret_cast<const char*>(first->data()), first->size());
  bool known = false;
  for (std::string_view m : {"POST ", "GET ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "}) {
    if (line.starts_with(m)) known = true;
  }
  if (!known) {
    out.error = Error::New(fmt::format("invalid method or garbage: {}", trimView(line)));
    co_return out;
  }
  for (;;) {
    auto next = co_await readLine();
    if (!next) {
      out.error = next.error();
      co_return out;
    }
    out.consumed.insert(out.consumed.end(), next->begin(), next->end());
    const size_t n = next->size();
    if (n == 1 || (n == 2 && (*next)[0] == '\r')) co_return out;
  }
}

std::string normalizePathRoot(std::string_view root) {
  std::string_view r = trimView(root);
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  if (r.empty()) return "";
  for (char c : r) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return "";
  }
  return "/" + std::string(r);
}

std::string joinPathRoot(std::string_view root, std::string_view path) {
  const std::string r = normalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  return path.front() == '/' ? r + std::string(path) : r + "/" + std::string(path);
}

std::optional<std::string> stripPathRoot(std::string_view root, std::string_view path) {
  const std::string r = normalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (!path.starts_with(r + "/")) return std::nullopt;
  return std::string(path.substr(r.size()));
}

std::string normalizeTunnelMode(std::string_view mode) {
  std::string m(trimView(mode));
  for (char& c : m) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (m == "ws" || m == "auto" || m == "poll" || m == "stream") return m;
  return "legacy";
}

std::string trimPortForHost(std::string_view host) {
  if (host.empty()) return "";
  auto hp = net::SplitHostPort(host);
  if (hp && !hp->host.empty()) return hp->host;
  return std::string(host);
}

}  // namespace tessik::sudoku::httpmask
