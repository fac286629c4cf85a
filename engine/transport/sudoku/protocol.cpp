#include "transport/sudoku/protocol.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "common/net/addr.h"
#include "common/net/host_port.h"
#include "common/net/io.h"
#include "common/text/unicode.h"
#include "transport/sudoku/crypto/record_conn.h"

namespace tessik::sudoku {

namespace {

std::string_view sudokuTrim(std::string_view s) {
  return text::TrimSpace(s);
}

std::string sudokuLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::vector<uint8_t>> sudokuHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  size_t n = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, &end) != 0 ||
      end != text.data() + text.size() || n != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::string joinAddress(const std::string& host, uint16_t port) {
  return net::JoinHostPort(host, port);
}

Result<std::string> decodeAddressFrom(std::span<const uint8_t> b, size_t* used) {
  if (b.empty()) return Fail(net::ErrUnexpectedEOF());
  const uint8_t type = b[0];
  size_t need = 0;
  std::string host;
  switch (type) {
    case 1:
      need = 1 + 4 + 2;
      if (b.size() < need) break;
      host = net::IpAddr::FromBytes(b.subspan(1, 4)).String();
      break;
    case 3: {
      if (b.size() < 2) {
        need = 2;
        break;
      }
      need = 2 + b[1] + 2;
      if (b.size() < need) break;
      host.assign(reinterpret_cast<const char*>(b.data() + 2), b[1]);
      break;
    }
    case 4:
      need = 1 + 16 + 2;
      if (b.size() < need) break;
      host = net::IpAddr::FromBytes(b.subspan(1, 16)).String();
      break;
    default:
      return Fail(Errorf("unknown address type: {}", type));
  }
  if (b.size() < need) return Fail(net::ErrUnexpectedEOF());
  const uint16_t port = static_cast<uint16_t>(b[need - 2] << 8 | b[need - 1]);
  if (used != nullptr) *used = need;
  return joinAddress(host, port);
}

}  // namespace

std::vector<TablePtr> ProtocolConfig::TableList() const {
  if (!Tables.empty()) return Tables;
  if (Table) return {Table};
  return {};
}

void ProtocolConfig::SetTables(std::vector<TablePtr> tables) {
  Table.reset();
  Tables.clear();
  if (tables.size() == 1) {
    Table = std::move(tables.front());
  } else {
    Tables = std::move(tables);
  }
}

Status ProtocolConfig::Validate() const {
  if (Tables.empty() && !Table) return Fail("table cannot be nil (or provide tables)");
  for (size_t i = 0; i < Tables.size(); ++i) {
    if (!Tables[i]) return Fail(Errorf("tables[{}] cannot be nil", i));
  }
  if (Key.empty()) return Fail("key cannot be empty");
  if (AEADMethod != "none" && AEADMethod != "aes-128-gcm" && AEADMethod != "chacha20-poly1305") {
    return Fail(
        Errorf("invalid aead-method: {}, must be one of: aes-128-gcm, chacha20-poly1305, none",
               AEADMethod));
  }
  if (PaddingMin < 0 || PaddingMin > 100) {
    return Fail(Errorf("padding-min must be between 0 and 100, got {}", PaddingMin));
  }
  if (PaddingMax < 0 || PaddingMax > 100) {
    return Fail(Errorf("padding-max must be between 0 and 100, got {}", PaddingMax));
  }
  if (PaddingMax < PaddingMin) {
    return Fail(Errorf("padding-max ({}) must be >= padding-min ({})", PaddingMax, PaddingMin));
  }
  if (!EnablePureDownlink && AEADMethod == "none") {
    return Fail("bandwidth optimized downlink requires AEAD");
  }
  if (HandshakeTimeoutSeconds < 0) {
    return Fail(Errorf("handshake-timeout must be >= 0, got {}", HandshakeTimeoutSeconds));
  }
  const std::string mode = sudokuLower(sudokuTrim(HTTPMaskMode));
  if (!mode.empty() && mode != "legacy" && mode != "stream" && mode != "poll" && mode != "auto" &&
      mode != "ws") {
    return Fail(Errorf("invalid http-mask-mode: {}, must be one of: legacy, stream, poll, auto, ws",
                       HTTPMaskMode));
  }
  std::string_view root = sudokuTrim(HTTPMaskPathRoot);
  if (!root.empty()) {
    while (!root.empty() && root.front() == '/') root.remove_prefix(1);
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || root.find('/') != std::string_view::npos) {
      return Fail("invalid http-mask-path-root: must be a single path segment");
    }
    for (char c : root) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) {
        return Fail(Errorf("invalid http-mask-path-root: contains invalid character '{}'", c));
      }
    }
  }
  const std::string mux = sudokuLower(sudokuTrim(HTTPMaskMultiplex));
  if (!mux.empty() && mux != "off" && mux != "auto" && mux != "on") {
    return Fail(Errorf("invalid http-mask-multiplex: {}, must be one of: off, auto, on",
                       HTTPMaskMultiplex));
  }
  return {};
}

Status ProtocolConfig::ValidateClient() const {
  if (auto st = Validate(); !st) return st;
  if (ServerAddress.empty()) return Fail("server address cannot be empty");
  if (TargetAddress.empty()) return Fail("target address cannot be empty");
  return {};
}

Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostPort) {
  auto hp = net::SplitHostPort(hostPort);
  if (!hp) return Fail(hp.error());
  unsigned port = 0;
  const std::string& p = hp->port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535) {
    return Fail(Errorf("invalid port: {}", p));
  }
  std::string host = hp->host;
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  std::vector<uint8_t> out;
  if (auto ip = net::IpAddr::Parse(host)) {
    const net::IpAddr plain = ip->Unmap();
    if (plain.Is4()) {
      out.push_back(1);
    } else {
      out.push_back(4);
    }
    auto bytes = plain.Bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    if (host.size() > 255) return Fail("domain too long");
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

Result<std::string> DecodeAddressBytes(std::span<const uint8_t> bytes, size_t* used) {
  return decodeAddressFrom(bytes, used);
}

net::Awaitable<Result<std::string>> DecodeAddress(net::Conn& conn) {
  std::vector<uint8_t> buf(1);
  if (auto st = co_await net::ReadFull(conn, buf); !st) co_return Fail(st.error());
  size_t rest = 0;
  switch (buf[0]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      buf.resize(2);
      if (auto st = co_await net::ReadFull(conn, std::span(buf).subspan(1)); !st) {
        co_return Fail(st.error());
      }
      rest = buf[1] + 2;
      break;
    }
    default:
      co_return Fail(Errorf("unknown address type: {}", buf[0]));
  }
  const size_t have = buf.size();
  buf.resize(have + rest);
  if (auto st = co_await net::ReadFull(conn, std::span(buf).subspan(have)); !st) {
    co_return Fail(st.error());
  }
  co_return decodeAddressFrom(buf, nullptr);
}

Result<std::string> NormalizeTableType(std::string_view tableType) {
  auto normal = NormalizeASCIIMode(tableType);
  if (!normal) {
    return Fail(
        "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or "
        "up_entropy_down_ascii");
  }
  return *normal;
}

PaddingBounds paddingFromSettings(std::optional<int> min, std::optional<int> max) {
  PaddingBounds b{min.value_or(10), max.value_or(30)};
  if (max && !min && *max < 10) b.min = *max;
  if (min && !max && *min > 30) b.max = *min;
  return b;
}

bool isLegacyHTTPMaskMode(std::string_view mode) {
  const std::string m = sudokuLower(sudokuTrim(mode));
  return m.empty() || m == "legacy";
}

namespace {

std::vector<std::string> normalizeCustomPatterns(std::string_view customTable,
                                                 const std::vector<std::string>& customTables) {
  if (!customTables.empty()) return customTables;
  if (!sudokuTrim(customTable).empty()) return {std::string(customTable)};
  return {std::string()};
}

Result<std::vector<std::string>> normalizeTablePatterns(
    std::string_view tableType, std::string_view customTable,
    const std::vector<std::string>& customTables) {
  if (auto modes = ParseASCIIMode(tableType); !modes) return Fail(modes.error());
  return normalizeCustomPatterns(customTable, customTables);
}

}  // namespace

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(
    std::string_view key, std::string_view tableType, std::string_view customTable,
    const std::vector<std::string>& customTables) {
  auto patterns = normalizeTablePatterns(tableType, customTable, customTables);
  if (!patterns) return Fail(patterns.error());
  std::vector<TablePtr> tables;
  for (const auto& pattern : *patterns) {
    auto t = NewTableWithCustom(key, tableType, sudokuTrim(pattern));
    if (!t) return Fail(t.error());
    tables.push_back(std::move(*t));
  }
  return tables;
}

Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view key, std::string_view tableType, std::string_view customTable,
    const std::vector<std::string>& customTables) {
  auto patterns = normalizeTablePatterns(tableType, customTable, customTables);
  if (!patterns) return Fail(patterns.error());
  auto modes = ParseASCIIMode(tableType);
  if (modes->up == "entropy" && !sudokuTrim(patterns->front()).empty()) {
    patterns->insert(patterns->begin(), std::string());
  }
  return NewTablesWithCustomPatterns(key, tableType, "", *patterns);
}

Result<PickedTable> pickClientTable(const ProtocolConfig* config) {
  if (config == nullptr) return Fail("no table configured");
  auto tables = config->TableList();
  if (tables.empty()) return Fail("no table configured");
  if (tables.size() == 1) return PickedTable{tables[0], tables[0]->hint, false};
  uint8_t b = 0;
  if (RAND_bytes(&b, 1) != 1) {
    return Fail(Error::WithCause("random table pick failed: RAND_bytes failed",
                                 Error::New("RAND_bytes failed")));
  }
  const TablePtr& t = tables[b % tables.size()];
  return PickedTable{t, t->hint, true};
}

bool isValidPointEncoding(std::span<const uint8_t> bytes) {
  if (bytes.size() != crypto_core_ed25519_BYTES) return false;
  if (sodium_init() < 0) return false;
  return crypto_core_ed25519_is_valid_point(bytes.data()) == 1;
}

std::string ClientAEADSeed(std::string_view key) {
  const std::string_view trimmed = sudokuTrim(key);
  if (trimmed.empty()) return {};
  auto raw = sudokuHex(trimmed);
  if (!raw) return std::string(trimmed);
  if (raw->size() == 32 && isValidPointEncoding(*raw)) return sudokuLower(trimmed);
  if (raw->size() == 32 || raw->size() == 64) {
    auto point = crypto::RecoverPublicKey(trimmed);
    if (point) return crypto::EncodePoint(*point);
  }
  return std::string(trimmed);
}

std::string ServerAEADSeed(std::string_view key) {
  const std::string_view trimmed = sudokuTrim(key);
  if (auto raw = sudokuHex(trimmed); raw && raw->size() == 32 && isValidPointEncoding(*raw)) {
    return sudokuLower(trimmed);
  }
  return ClientAEADSeed(trimmed);
}

}  // namespace tessik::sudoku
