#include "component/sniffer/sniffer.h"

namespace tessik::sniffer {

namespace {

uint16_t BE16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

Result<std::string> ReadClientHello(std::span<const uint8_t> d) {
  const size_t n = d.size();
  if (n < 42) return Fail(ErrNoClue());
  const size_t sessionIdLen = d[38];
  if (sessionIdLen > 32) return Fail(ErrNoClue());
  size_t pos = 39 + sessionIdLen;
  if (n < pos + 2) return Fail(ErrNoClue());

  const size_t cipherSuitesLen = BE16(d, pos);
  pos += 2;
  if (cipherSuitesLen % 2 == 1 || n - pos < cipherSuitesLen) return Fail(ErrNotClientHello());
  pos += cipherSuitesLen;

  if (pos >= n) return Fail(ErrNoClue());
  const size_t compressionLen = d[pos];
  ++pos;
  if (n - pos < compressionLen) return Fail(ErrNoClue());
  pos += compressionLen;

  if (n - pos < 2) return Fail(ErrNotClientHello());
  const size_t extensionsLen = BE16(d, pos);
  pos += 2;
  if (extensionsLen != n - pos) return Fail(ErrNotClientHello());

  while (pos < n) {
    if (n - pos < 4) return Fail(ErrNotClientHello());
    const uint16_t type = BE16(d, pos);
    const size_t length = BE16(d, pos + 2);
    pos += 4;
    if (n - pos < length) return Fail(ErrNotClientHello());
    const auto body = d.subspan(pos, length);
    pos += length;
    if (type != 0) continue;  // not server_name
    if (body.size() < 2 || size_t{BE16(body, 0)} + 2 != body.size()) {
      return Fail(ErrNotClientHello());
    }
    size_t p = 2;
    while (p < body.size()) {
      if (body.size() - p < 3) return Fail(ErrNotClientHello());
      const uint8_t nameType = body[p];
      const size_t nameLen = BE16(body, p + 1);
      p += 3;
      if (body.size() - p < nameLen) return Fail(ErrNotClientHello());
      if (nameType == 0) {
        std::string name(reinterpret_cast<const char*>(body.data() + p), nameLen);
        if (!name.empty() && name.back() == '.') return Fail(ErrNotClientHello());
        return name;
      }
      p += nameLen;
    }
  }
  return Fail(ErrNotTLSHeader());
}

SniffResult SniffTLS(std::span<const uint8_t> d) {
  if (d.size() < 5) return std::unexpected(SniffError{ErrNoClue()});
  if (d[0] != 22 || d[1] != 3) return std::unexpected(SniffError{ErrNotTLSHeader()});
  const size_t recordLen = BE16(d, 3);
  if (d.size() < recordLen + 5) {
    const size_t need = recordLen + 5;
    return std::unexpected(
        SniffError{Error::WithCause(fmt::format("{}, need at least length: {}", ErrNoClue(), need),
                                    ErrNoClue()),
                   need});
  }
  auto name = ReadClientHello(d.subspan(5, recordLen));
  if (!name) return std::unexpected(SniffError{name.error()});
  return std::move(*name);
}

}  // namespace tessik::sniffer
