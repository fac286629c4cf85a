#include <cstring>

#include "component/quic/quic.h"
#include "component/quic/wire.h"
#include "transport/masque/internal.h"
#include "transport/masque/masque.h"

namespace tessik::masque {

const Error& ErrLoginFailed() {
  static const Error& e = *new Error(Error::Sentinel(
      "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare "
      "Access service"));
  return e;
}

bool LoginRefused(const Error& err) {
  return detail::AccessDenied(err);
}

void AppendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value) {
  quic::AppendVarint(out, type);
  quic::AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

std::vector<uint8_t> AllRoutesAdvertisement() {
  std::vector<uint8_t> out;
  out.push_back(4);
  out.insert(out.end(), 4, 0x00);
  out.insert(out.end(), 4, 0xff);
  out.push_back(0);
  out.push_back(6);
  out.insert(out.end(), 16, 0x00);
  out.insert(out.end(), 16, 0xff);
  out.push_back(0);
  return out;
}

Task<Result<bool>> CapsuleReader::Fill(size_t n) {
  while (buf_.size() - pos_ < n) {
    if (pos_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + std::max<size_t>(16 * 1024, n - old));
    auto r = co_await read_(std::span<uint8_t>(buf_).subspan(old));
    if (!r) {
      buf_.resize(old);
      if (Is(r.error(), ErrEOF()) && old == 0) co_return false;
      if (Is(r.error(), ErrEOF())) co_return Fail("unexpected EOF");
      co_return Fail(r.error());
    }
    buf_.resize(old + *r);
  }
  co_return true;
}

Task<Result<CapsuleReader::Capsule>> CapsuleReader::Next() {
  auto varint = [this]() -> Task<Result<uint64_t>> {
    auto first = co_await Fill(1);
    if (!first) co_return Fail(first.error());
    if (!*first) co_return Fail(ErrEOF());
    const size_t n = size_t{1} << (buf_[pos_] >> 6);
    auto all = co_await Fill(n);
    if (!all) co_return Fail(all.error());
    if (!*all) co_return Fail("unexpected EOF");
    quic::Reader r(std::span<const uint8_t>(buf_).subspan(pos_, n));
    uint64_t v = 0;
    r.Varint(v);
    pos_ += n;
    co_return v;
  };
  auto type = co_await varint();
  if (!type) co_return Fail(type.error());
  auto length = co_await varint();
  if (!length) {
    co_return Fail(Is(length.error(), ErrEOF()) ? Error::New("unexpected EOF") : length.error());
  }
  if (*length > kMaxCapsuleLength) {
    co_return Fail(Errorf("connect-ip: capsule too large: {}", *length));
  }
  const size_t n = static_cast<size_t>(*length);
  auto all = co_await Fill(n);
  if (!all) co_return Fail(all.error());
  if (!*all) co_return Fail("unexpected EOF");
  Capsule c;
  c.type = *type;
  c.value.assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                 buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  co_return c;
}

std::optional<CapsuleReader::Capsule> CapsuleReader::TryNext() {
  quic::Reader r(std::span<const uint8_t>(buf_).subspan(pos_));
  uint64_t type = 0, length = 0;
  if (!r.Varint(type) || !r.Varint(length) || length > kMaxCapsuleLength) return std::nullopt;
  auto value = r.Rest();
  if (value.size() < length) return std::nullopt;
  Capsule c;
  c.type = type;
  c.value.assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(length));
  pos_ += r.Pos() + static_cast<size_t>(length);
  return c;
}

Status CheckReceivedPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return Fail("connect-ip: empty packet");
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return Fail("connect-ip: malformed datagram: too short");
  } else if (version == 6) {
    if (packet.size() < 40) return Fail("connect-ip: malformed datagram: too short");
  } else {
    return Fail(Errorf("connect-ip: unknown IP versions: {}", version));
  }
  return {};
}

Status ComposeDatagram(std::span<uint8_t> packet) {
  if (packet.empty()) return {};
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return Fail("connect-ip: IPv4 packet too short");
    if (packet[8] < 2) return Fail(Errorf("connect-ip: datagram TTL too small: {}", packet[8]));
    packet[8]--;
    const size_t headerLen = std::min<size_t>(size_t{packet[0] & 0x0fu} * 4, packet.size());
    packet[10] = packet[11] = 0;
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < headerLen; i += 2) sum += uint32_t{packet[i]} << 8 | packet[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t checksum = static_cast<uint16_t>(~sum);
    packet[10] = static_cast<uint8_t>(checksum >> 8);
    packet[11] = static_cast<uint8_t>(checksum);
    return {};
  }
  if (version == 6) {
    if (packet.size() < 40) return Fail("connect-ip: IPv6 packet too short");
    if (packet[7] < 2) {
      return Fail(Errorf("connect-ip: datagram Hop Limit too small: {}", packet[7]));
    }
    packet[7]--;
    return {};
  }
  return Fail(Errorf("connect-ip: unknown IP versions: {}", version));
}

}  // namespace tessik::masque

namespace tessik::masque::detail {

Result<httpclient::Url> ParseTemplate(std::string_view uri) {
  bool variables = false;
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '}') {
      return Fail(Error::WithCause("connect-ip: failed to parse URI: unbalanced '}' in template",
                                   Error::New("unbalanced '}' in template")));
    }
    if (uri[i] != '{') continue;
    const size_t end = uri.find('}', i);
    if (end == std::string_view::npos || end == i + 1 ||
        uri.substr(i + 1, end - i - 1).find('{') != std::string_view::npos) {
      return Fail(Error::WithCause("connect-ip: failed to parse URI: malformed template expression",
                                   Error::New("malformed template expression")));
    }
    variables = true;
    i = end;
  }
  if (variables) return Fail("connect-ip: IP flow forwarding not supported");
  auto url = httpclient::ParseUrl(uri);
  if (!url) {
    return Fail(
        Error::WithCause("connect-ip: failed to parse URI: " + url.error().Text(), url.error()));
  }
  if (url->Host.empty()) {
    return Fail(Error::WithCause("connect-ip: failed to parse URI: no host in URI",
                                 Error::New("no host in URI")));
  }
  return *url;
}

bool AccessDenied(const Error& err) {
  // 0x100 + the TLS alert: a handshake the server ended.
  constexpr uint64_t kAccessDenied = 0x100 + 49;
  auto info = quic::CloseInfoOf(err);
  return info && info->remote && !info->application && info->code == kAccessDenied;
}

std::string StatusLine(int code) {
  std::string_view reason;
  switch (code) {
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 203:
      reason = "Non-Authoritative Information";
      break;
    case 204:
      reason = "No Content";
      break;
    case 205:
      reason = "Reset Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 207:
      reason = "Multi-Status";
      break;
    case 208:
      reason = "Already Reported";
      break;
    case 226:
      reason = "IM Used";
      break;
    default:
      return std::to_string(code) + " status code " + std::to_string(code);
  }
  return std::to_string(code) + " " + std::string(reason);
}

}  // namespace tessik::masque::detail
