#include "transport/hysteria2/protocol.h"

#include <openssl/rand.h>

#include "common/net/io.h"
#include "component/quic/wire.h"

namespace tessik::transport::hysteria2 {
namespace {

Status AppendPadding(std::vector<uint8_t>& out, size_t length) {
  quic::AppendVarint(out, length);
  size_t at = out.size();
  out.resize(at + length);
  if (length > 0 && RAND_bytes(out.data() + at, static_cast<int>(length)) != 1) {
    return Fail("hysteria2: no random padding");
  }
  return {};
}

void AppendPrefixed(std::vector<uint8_t>& out, std::string_view text) {
  quic::AppendVarint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// One varint from a stream: its first byte says how many follow.
net::Awaitable<Result<uint64_t>> ReadVarint(net::Conn& stream) {
  uint8_t bytes[8];
  if (auto read = co_await net::ReadFull(stream, std::span(bytes, 1)); !read) {
    co_return Fail(read.error());
  }
  size_t n = size_t{1} << (bytes[0] >> 6);
  if (n > 1) {
    if (auto read = co_await net::ReadFull(stream, std::span(bytes + 1, n - 1)); !read) {
      co_return Fail(read.error());
    }
  }
  uint64_t v = 0;
  quic::Reader(std::span(bytes, n)).Varint(v);
  co_return v;
}

// A varint length of at most `limit`, then that many bytes; a longer one fails with `what`.
net::Awaitable<Result<std::string>> ReadPrefixed(net::Conn& stream, size_t limit,
                                                 std::string_view what) {
  auto length = co_await ReadVarint(stream);
  if (!length) co_return Fail(length.error());
  if (*length > limit) co_return Fail(Errorf("invalid {} length: {}", what, *length));
  std::string text(*length, '\0');
  if (!text.empty()) {
    auto read = co_await net::ReadFull(
        stream, std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    if (!read) co_return Fail(Is(read.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : read.error());
  }
  co_return text;
}

Status CheckLengths(size_t text, size_t textLimit, size_t padding) {
  if (text > textLimit) return Fail(Errorf("text longer than {} bytes", textLimit));
  if (padding > MaxPaddingLength) return Fail("padding longer than 4096 bytes");
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> EncodeTCPRequest(std::string_view address, size_t paddingLength) {
  if (auto ok = CheckLengths(address.size(), MaxAddressLength, paddingLength); !ok) {
    return Fail(ok.error());
  }
  std::vector<uint8_t> out;
  quic::AppendVarint(out, TCPRequestID);
  AppendPrefixed(out, address);
  if (auto ok = AppendPadding(out, paddingLength); !ok) return Fail(ok.error());
  return out;
}

net::Awaitable<Result<std::string>> ReadTCPRequest(net::Conn& stream) {
  auto address = co_await ReadPrefixed(stream, MaxAddressLength, "address");
  if (!address) co_return Fail(address.error());
  auto padding = co_await ReadPrefixed(stream, MaxPaddingLength, "padding");
  if (!padding) co_return Fail(padding.error());
  co_return std::move(*address);
}

Result<std::vector<uint8_t>> EncodeTCPResponse(bool ok, std::string_view message,
                                               size_t paddingLength) {
  if (auto fits = CheckLengths(message.size(), MaxMessageLength, paddingLength); !fits) {
    return Fail(fits.error());
  }
  std::vector<uint8_t> out{ok ? TCPResponseOK : TCPResponseError};
  AppendPrefixed(out, message);
  if (auto padded = AppendPadding(out, paddingLength); !padded) return Fail(padded.error());
  return out;
}

net::Awaitable<Result<TCPResponse>> ReadTCPResponse(net::Conn& stream) {
  uint8_t status = 0;
  if (auto read = co_await net::ReadFull(stream, std::span(&status, 1)); !read) {
    co_return Fail(read.error());
  }
  auto message = co_await ReadPrefixed(stream, MaxMessageLength, "message");
  if (!message) co_return Fail(message.error());
  auto padding = co_await ReadPrefixed(stream, MaxPaddingLength, "padding");
  if (!padding) co_return Fail(padding.error());
  co_return TCPResponse{status == TCPResponseOK, std::move(*message)};
}

size_t UDPMessage::HeaderSize() const {
  return UDPFixedHeaderSize + quic::VarintSize(Addr.size()) + Addr.size();
}

std::vector<uint8_t> UDPMessage::Pack() const {
  std::vector<uint8_t> out(Size());
  quic::Writer w(out);
  w.Uint(4, SessionID);
  w.Uint(2, MsgID);
  w.U8(FragID);
  w.U8(FragCount);
  w.Varint(Addr.size());
  w.Bytes(std::span(reinterpret_cast<const uint8_t*>(Addr.data()), Addr.size()));
  w.Bytes(Data);
  return out;
}

Result<UDPMessage> UnpackUDPMessage(std::span<const uint8_t> datagram) {
  quic::Reader r(datagram);
  UDPMessage m;
  uint64_t msgID = 0;
  uint64_t addrLength = 0;
  if (!r.U32(m.SessionID) || !r.Uint(2, msgID) || !r.U8(m.FragID) || !r.U8(m.FragCount) ||
      !r.Varint(addrLength)) {
    return Fail(net::ErrUnexpectedEOF());
  }
  m.MsgID = static_cast<uint16_t>(msgID);
  if (addrLength == 0 || addrLength > MaxAddressLength) return Fail("invalid address");
  std::span<const uint8_t> addr;
  if (!r.Bytes(static_cast<size_t>(addrLength), addr)) return Fail(net::ErrUnexpectedEOF());
  m.Addr.assign(addr.begin(), addr.end());
  m.Data = r.Rest();
  return m;
}

}  // namespace tessik::transport::hysteria2
