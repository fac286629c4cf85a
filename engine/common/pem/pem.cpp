#include "common/pem/pem.h"

#include <fmt/format.h>

#include <array>

namespace tessik::pem {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
// Longer than PATH_MAX on Linux and MAX_PATH-style limits elsewhere.
constexpr size_t kMaxPathLength = 4096;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return TrimRight(s);
}

// Splits off one line; the line excludes its "\n" (and a "\r" before it).
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t nl = data.find('\n');
  std::string_view line = data;
  std::string_view rest;
  if (nl != std::string_view::npos) {
    line = data.substr(0, nl);
    rest = data.substr(nl + 1);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, rest};
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; white space between characters is ignored.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (!IsSpace(c)) clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    std::array<int, 4> v{};
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding only at the end of the last quantum, and at most two characters.
        if (i + 4 != clean.size() || j < 2) return std::nullopt;
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[j] = Base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(kBase64Alphabet[(n >> 6) & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t n = bytes[i] << 16;
    if (left == 2) n |= bytes[i + 1] << 8;
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(left == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Position of the next "-----BEGIN " that starts a line, from `from` on.
size_t FindBegin(std::string_view data, size_t from) {
  while (from < data.size()) {
    size_t at = data.find(kBegin, from);
    if (at == std::string_view::npos) return at;
    if (at == 0 || data[at - 1] == '\n') return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// Tries to decode the block whose BEGIN line starts at the front of `data`.
std::optional<Decoded> DecodeAt(std::string_view data) {
  auto [typeLine, rest] = GetLine(data.substr(kBegin.size()));
  typeLine = TrimRight(typeLine);
  if (typeLine.size() < kDashes.size() || !typeLine.ends_with(kDashes)) return std::nullopt;
  Decoded out;
  out.block.type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));

  // Optional "Key: Value" headers, ended by an empty line.
  {
    auto [first, _] = GetLine(rest);
    if (first.find(':') != std::string_view::npos) {
      while (!rest.empty()) {
        auto [line, next] = GetLine(rest);
        if (TrimSpace(line).empty()) {
          rest = next;
          break;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        out.block.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                       std::string(TrimSpace(line.substr(colon + 1))));
        rest = next;
      }
    }
  }

  std::string endLine = fmt::format("{}{}{}", kEnd, out.block.type, kDashes);
  size_t endAt;
  if (rest.starts_with(endLine)) {
    endAt = 0;
  } else {
    endAt = rest.find("\n" + endLine);
    if (endAt == std::string_view::npos) return std::nullopt;
    ++endAt;
  }
  auto body = DecodeBase64(rest.substr(0, endAt));
  if (!body) return std::nullopt;
  auto [tail, after] = GetLine(rest.substr(endAt + endLine.size()));
  if (!TrimSpace(tail).empty()) return std::nullopt;
  out.block.bytes = std::move(*body);
  out.rest = after;
  return out;
}

}  // namespace

std::optional<Decoded> Decode(std::string_view data) {
  size_t at = FindBegin(data, 0);
  while (at != std::string_view::npos) {
    if (auto decoded = DecodeAt(data.substr(at))) return decoded;
    at = FindBegin(data, at + 1);
  }
  return std::nullopt;
}

std::string Encode(std::string_view type, std::span<const uint8_t> bytes) {
  std::string body = EncodeBase64(bytes);
  std::string out = fmt::format("{}{}{}\n", kBegin, type, kDashes);
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out.push_back('\n');
  }
  out += fmt::format("{}{}{}\n", kEnd, type, kDashes);
  return out;
}

std::string Describe(std::string_view data) {
  size_t at = data.find(kBegin);
  if (at == std::string_view::npos) return fmt::format("{} bytes, no PEM block", data.size());
  std::string_view typeLine = GetLine(data.substr(at + kBegin.size())).first;
  size_t dashes = typeLine.find(kDashes);
  if (dashes != std::string_view::npos) typeLine = typeLine.substr(0, dashes);
  std::string type;
  for (char c : typeLine.substr(0, 64)) {
    // Only what a PEM type may hold, so the description cannot carry anything else.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '-' || c == '_' || c == '.';
    type.push_back(ok ? c : '?');
  }
  return fmt::format("{} bytes, first PEM header \"{}\"", data.size(), type);
}

bool LooksInline(std::string_view text) {
  if (text.size() > kMaxPathLength) return true;
  if (text.find(kBegin) != std::string_view::npos) return true;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace tessik::pem
