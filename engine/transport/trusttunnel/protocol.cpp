#include "transport/trusttunnel/protocol.h"

#include <algorithm>
#include <cstring>

#include "common/base64/base64.h"
#include "common/net/io.h"
#include "constant/version.h"

namespace tessik::trusttunnel {

namespace {

// The client record's fixed part up to and including N, and the server record's.
constexpr size_t kClientFixed = 41;
constexpr size_t kServerFixed = 40;

std::string_view AppName() {
  return constant::EngineName.substr(0, std::min<size_t>(constant::EngineName.size(), 255));
}

void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t LoadBe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

Result<net::IpAddr> RecordIp(const net::Addr& addr) {
  if (!addr.IsIp() || !addr.Ip().IsValid()) return Fail(Error::New("only support IP"));
  return addr.Ip();
}

Error InvalidLength(uint32_t length) {
  return Errorf("invalid udp length: {}", length);
}

// The payload of `length` bytes into `out`, or the short-buffer error with nothing read.
Task<Result<size_t>> ReadRecordPayload(net::Conn& body, std::span<uint8_t> out, size_t length) {
  if (length > out.size()) co_return Fail(ErrShortBuffer());
  if (length == 0) co_return size_t{0};
  if (auto st = co_await net::ReadFull(body, out.first(length)); !st) {
    co_return Fail(Is(st.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : st.error());
  }
  co_return length;
}

}  // namespace

const std::string& TcpUserAgent() {
  static const std::string agent =
      "windows " + std::string(constant::EngineName) + "/" + std::string(constant::EngineVersion);
  return agent;
}

std::string BasicAuthValue(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  return "Basic " + base64::Encode(plain, base64::StdEncoding);
}

std::optional<BasicAuth> ParseBasicAuth(std::string_view value) {
  constexpr std::string_view kScheme = "basic ";
  if (value.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    const char c = value[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScheme[i]) return std::nullopt;
  }
  auto decoded = base64::DecodeString(value.substr(kScheme.size()), base64::StdEncoding);
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicAuth{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::array<uint8_t, 16> Put16BytesIp(const net::IpAddr& ip) {
  std::array<uint8_t, 16> out{};
  if (ip.Is4()) {
    const auto v4 = ip.As4Array();
    std::memcpy(out.data() + 12, v4.data(), 4);
  } else if (ip.Is6()) {
    out = ip.As16Array();
  }
  return out;
}

net::IpAddr Parse16BytesIp(std::span<const uint8_t, 16> bytes) {
  const bool zeroPrefix =
      std::all_of(bytes.begin(), bytes.begin() + 12, [](uint8_t b) { return b == 0; });
  const bool lastIsOne = bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 1;
  if (zeroPrefix && !lastIsOne) return net::IpAddr::V4(bytes[12], bytes[13], bytes[14], bytes[15]);
  std::array<uint8_t, 16> v6;
  std::copy(bytes.begin(), bytes.end(), v6.begin());
  return net::IpAddr::V6(v6);
}

size_t ClientHeaderSize() {
  return kClientFixed + AppName().size();
}

Result<std::vector<uint8_t>> ClientRecord(std::span<const uint8_t> payload, const net::Addr& to) {
  auto ip = RecordIp(to);
  if (!ip) return Fail(ip.error());
  const std::string_view name = AppName();
  std::vector<uint8_t> record(kClientFixed + name.size() + payload.size());
  uint8_t* p = record.data();
  StoreBe32(p, static_cast<uint32_t>(record.size() - 4));
  // Source address and port stay zero.
  const auto dest = Put16BytesIp(*ip);
  std::memcpy(p + 22, dest.data(), 16);
  StoreBe16(p + 38, to.Port());
  p[40] = static_cast<uint8_t>(name.size());
  std::memcpy(p + kClientFixed, name.data(), name.size());
  if (!payload.empty()) {
    std::memcpy(p + kClientFixed + name.size(), payload.data(), payload.size());
  }
  return record;
}

Result<std::vector<uint8_t>> ServerRecord(std::span<const uint8_t> payload, const net::Addr& from) {
  auto ip = RecordIp(from);
  if (!ip) return Fail(ip.error());
  std::vector<uint8_t> record(kServerFixed + payload.size());
  uint8_t* p = record.data();
  StoreBe32(p, static_cast<uint32_t>(record.size() - 4));
  const auto source = Put16BytesIp(*ip);
  std::memcpy(p + 4, source.data(), 16);
  StoreBe16(p + 20, from.Port());
  // Destination address and port stay zero.
  if (!payload.empty()) std::memcpy(p + kServerFixed, payload.data(), payload.size());
  return record;
}

net::Awaitable<Result<size_t>> BodyReadConn::Read(std::span<uint8_t> buffer) {
  co_return co_await body_.Read(buffer);
}

net::Awaitable<Result<size_t>> BodyReadConn::Write(std::span<const uint8_t>) {
  co_return Fail(ErrClosedPipe());
}

Task<Result<Record>> ReadServerRecord(net::Conn& body, std::span<uint8_t> out) {
  std::array<uint8_t, kServerFixed> head;
  if (auto st = co_await net::ReadFull(body, head); !st) co_return Fail(st.error());
  const uint32_t length = LoadBe32(head.data());
  if (length < kServerFixed - 4) co_return Fail(InvalidLength(length));
  const auto from =
      net::Addr::Udp(Parse16BytesIp(std::span(head).subspan<4, 16>()), LoadBe16(head.data() + 20));
  auto n = co_await ReadRecordPayload(body, out, length - (kServerFixed - 4));
  if (!n) co_return Fail(n.error());
  co_return Record{*n, from};
}

Task<Result<Record>> ReadClientRecord(net::Conn& body, std::span<uint8_t> out) {
  std::array<uint8_t, kClientFixed> head;
  if (auto st = co_await net::ReadFull(body, head); !st) co_return Fail(st.error());
  const uint32_t length = LoadBe32(head.data());
  const size_t nameLength = head[40];
  const auto to =
      net::Addr::Udp(Parse16BytesIp(std::span(head).subspan<22, 16>()), LoadBe16(head.data() + 38));
  // The application's name is read and dropped before the length is judged.
  std::array<uint8_t, 255> name;
  if (nameLength > 0) {
    if (auto st = co_await net::ReadFull(body, std::span(name).first(nameLength)); !st) {
      co_return Fail(Is(st.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : st.error());
    }
  }
  if (length < kClientFixed - 4 + nameLength) co_return Fail(InvalidLength(length));
  auto n = co_await ReadRecordPayload(body, out, length - (kClientFixed - 4) - nameLength);
  if (!n) co_return Fail(n.error());
  co_return Record{*n, to};
}

}  // namespace tessik::trusttunnel
