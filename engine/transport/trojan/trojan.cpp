#include "transport/trojan/trojan.h"

#include <openssl/sha.h>

#include <cstring>

#include "common/buf/io_buffer.h"
#include "common/net/io.h"
#include "common/pool/alloc.h"

namespace tessik::trojan {

namespace {

const Error& Sentinel(int which) {
  static const auto& errors = *new std::array<Error, 7>{
      Error::Sentinel("read addr error"),   Error::Sentinel("parse addr error"),
      Error::Sentinel("read length error"), Error::Sentinel("packet invalid"),
      Error::Sentinel("read crlf error"),   Error::Sentinel("read packet error"),
      Error::Sentinel("address is invalid")};
  return errors[static_cast<size_t>(which)];
}
enum { kReadAddr, kParseAddr, kReadLength, kPacketInvalid, kReadCrlf, kReadPacket, kBadAddr };

// The UDP address of a record's IP address, or none for a name (which no reader accepts).
net::Addr SourceOf(const socks5::Addr& addr) {
  return addr.Type() == socks5::AtypDomainName ? net::Addr() : addr.UDPAddr();
}

}  // namespace

HexKey Key(std::string_view password) {
  uint8_t digest[SHA224_DIGEST_LENGTH];
  SHA224(reinterpret_cast<const uint8_t*>(password.data()), password.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  HexKey key;
  for (size_t i = 0; i < SHA224_DIGEST_LENGTH; ++i) {
    key[2 * i] = static_cast<uint8_t>(kHex[digest[i] >> 4]);
    key[2 * i + 1] = static_cast<uint8_t>(kHex[digest[i] & 0xf]);
  }
  return key;
}

net::Awaitable<Status> WriteHeader(net::Conn& conn, const HexKey& key, uint8_t command,
                                   const socks5::Addr& addr) {
  std::array<uint8_t, 56 + 2 + 1 + socks5::MaxAddrLen + 2> header;
  size_t at = 0;
  std::memcpy(header.data(), key.data(), key.size());
  at += key.size();
  header[at++] = '\r';
  header[at++] = '\n';
  header[at++] = command;
  std::memcpy(header.data() + at, addr.data(), addr.size());
  at += addr.size();
  header[at++] = '\r';
  header[at++] = '\n';
  auto written = co_await conn.Write(std::span(header).first(at));
  if (!written) co_return Fail(written.error());
  co_return Status{};
}

net::Awaitable<WriteCount> WritePacket(net::Conn& conn, const socks5::Addr& addr,
                                       std::span<const uint8_t> payload) {
  WriteCount count;
  if (addr.empty()) {
    count.status = Fail(Sentinel(kBadAddr));
    co_return count;
  }
  pool::ScopedSlice record(addr.size() + 4 + std::min(payload.size(), MaxPacketPayload));
  do {
    size_t piece = std::min(payload.size(), MaxPacketPayload);
    uint8_t* out = record.data();
    std::memcpy(out, addr.data(), addr.size());
    out += addr.size();
    *out++ = static_cast<uint8_t>(piece >> 8);
    *out++ = static_cast<uint8_t>(piece);
    *out++ = '\r';
    *out++ = '\n';
    if (piece > 0) std::memcpy(out, payload.data(), piece);
    auto written = co_await conn.Write(record.Span().first(addr.size() + 4 + piece));
    if (!written) {
      count.status = Fail(written.error());
      co_return count;
    }
    count.n += piece;
    payload = payload.subspan(piece);
  } while (!payload.empty());
  co_return count;
}

net::Awaitable<Result<PacketRead>> ReadPacket(net::Conn& conn, std::span<uint8_t> buffer) {
  if (buffer.size() < socks5::MaxAddrLen) co_return Fail(Sentinel(kReadAddr));
  auto addr = co_await socks5::ReadAddr(conn);
  if (!addr) co_return Fail(Sentinel(kReadAddr));
  PacketRead read;
  read.from = SourceOf(*addr);
  if (!read.from.IsValid()) co_return Fail(Sentinel(kParseAddr));
  uint8_t length[2];
  if (!co_await net::ReadFull(conn, length)) co_return Fail(Sentinel(kReadLength));
  size_t size = static_cast<size_t>(length[0] << 8 | length[1]);
  if (size > MaxPacketPayload) co_return Fail(Sentinel(kPacketInvalid));
  uint8_t crlf[2];
  if (!co_await net::ReadFull(conn, crlf)) co_return Fail(Sentinel(kReadCrlf));
  read.n = std::min(size, buffer.size());
  if (!co_await net::ReadFull(conn, buffer.first(read.n))) co_return Fail(Sentinel(kReadPacket));
  read.rest = size - read.n;
  co_return read;
}

PacketConn::PacketConn(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)) {}
PacketConn::~PacketConn() = default;

net::Awaitable<Result<net::ReadFromResult>> PacketConn::ReadFrom(std::span<uint8_t> buffer) {
  auto guard = co_await readMu_.Lock();
  if (!guard) co_return Fail(guard.error());
  if (remain_ > 0) {
    auto n = co_await conn_->Read(buffer.first(std::min(remain_, buffer.size())));
    if (!n) co_return Fail(n.error());
    remain_ -= *n;
    net::ReadFromResult result{*n, rAddr_};
    if (remain_ == 0) rAddr_ = net::Addr();
    co_return result;
  }
  auto packet = co_await ReadPacket(*conn_, buffer);
  if (!packet) co_return Fail(packet.error());
  if (packet->rest > 0) {
    remain_ = packet->rest;
    rAddr_ = packet->from;
  }
  co_return net::ReadFromResult{packet->n, packet->from};
}

net::Awaitable<Result<net::WaitReadResult>> PacketConn::WaitReadFrom() {
  auto guard = co_await readMu_.Lock();
  if (!guard) co_return Fail(guard.error());
  auto addr = co_await socks5::ReadAddr(*conn_);
  if (!addr) co_return Fail(addr.error());
  net::Addr from = SourceOf(*addr);
  if (!from.IsValid()) co_return Fail(Sentinel(kParseAddr));
  buf::IOBuffer packet = buf::NewPacket();
  std::span<uint8_t> head = packet.FreeBytes().first(4);
  if (auto st = co_await net::ReadFull(*conn_, head); !st) co_return Fail(st.error());
  size_t size = static_cast<size_t>(head[0] << 8 | head[1]);
  if (size == 0) co_return net::WaitReadResult{buf::IOBuffer(), from};
  if (size > MaxWaitPayload) co_return Fail(Sentinel(kPacketInvalid));
  if (auto st = co_await net::ReadFull(*conn_, packet.FreeBytes().first(size)); !st) {
    co_return Fail(st.error());
  }
  packet.Extend(size);
  co_return net::WaitReadResult{std::move(packet), from};
}

net::Awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> payload,
                                                   const net::Addr& to) {
  auto written = co_await WritePacket(*conn_, socks5::ParseAddrToSocksAddr(to), payload);
  if (!written.status) co_return Fail(written.status.error());
  co_return written.n;
}

Status PacketConn::Close() {
  return conn_->Close();
}
net::Addr PacketConn::LocalAddr() const {
  return conn_->LocalAddr();
}
Status PacketConn::SetDeadline(net::Deadline t) {
  return conn_->SetDeadline(t);
}
Status PacketConn::SetReadDeadline(net::Deadline t) {
  return conn_->SetReadDeadline(t);
}
Status PacketConn::SetWriteDeadline(net::Deadline t) {
  return conn_->SetWriteDeadline(t);
}

}  // namespace tessik::trojan
