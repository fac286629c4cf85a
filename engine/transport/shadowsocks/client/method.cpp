#include "transport/shadowsocks/client/method.h"

#include <array>
#include <cstring>

#include "common/net/packet/packet.h"
#include "common/pool/alloc.h"
#include "common/sync/mutex.h"
#include "transport/shadowsocks/core/extra_aead.h"
#include "transport/shadowsocks/packet_conn.h"
#include "transport/shadowsocks/ss2022/ss2022.h"

namespace tessik::shadowsocks {

namespace {

// The methods offered, by their exact names; the value is the cipher's name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kMethods{{
    {"none", "dummy"},
    {"aes-128-gcm", "aes-128-gcm"},
    {"aes-192-gcm", "aes-192-gcm"},
    {"aes-256-gcm", "aes-256-gcm"},
    {"aes-128-ccm", "aes-128-ccm"},
    {"aes-192-ccm", "aes-192-ccm"},
    {"aes-256-ccm", "aes-256-ccm"},
    {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"},
    {"xchacha20-ietf-poly1305", "xchacha20-ietf-poly1305"},
    {"xchacha8-ietf-poly1305", "xchacha8-ietf-poly1305"},
    {"aes-128-ctr", "aes-128-ctr"},
    {"aes-192-ctr", "aes-192-ctr"},
    {"aes-256-ctr", "aes-256-ctr"},
    {"aes-128-cfb", "aes-128-cfb"},
    {"aes-192-cfb", "aes-192-cfb"},
    {"aes-256-cfb", "aes-256-cfb"},
    {"rc4-md5", "rc4-md5"},
    {"chacha20-ietf", "chacha20-ietf"},
    {"xchacha20", "xchacha20"},
    {"chacha20", "chacha20"},
}};

// The request header waits for the first write. Until it is out, neither side of a copy may
// step around this layer; afterwards it is transparent.
class EarlyHeaderConn final : public net::ConnWrapper,
                              public net::EarlyConn,
                              public net::PossiblyReplaceableReader {
 public:
  EarlyHeaderConn(std::unique_ptr<net::Conn> inner, const socks5::Addr& header)
      : ConnWrapper(std::move(inner)), header_(header) {}

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (!sent_) {
      auto first = co_await SendFirst(bytes);
      if (!first) co_return Fail(first.error());
      if (*first) co_return bytes.size();
    }
    co_return co_await inner_->Write(bytes);
  }

  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    if (sent_) co_return co_await inner_->WriteBuffer(std::move(buffer));
    auto n = co_await Write(buffer.Bytes());
    buffer.Release();
    if (!n) co_return Fail(n.error());
    co_return Status{};
  }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (!sent_) {
      if (auto s = co_await Flush(); !s) co_return Fail(s.error());
    }
    co_return co_await inner_->Read(out);
  }

  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    if (!sent_) {
      if (auto s = co_await Flush(); !s) co_return Fail(s.error());
    }
    co_return co_await inner_->ReadBuffer(buffer);
  }

  bool ReaderReplaceable() const override { return sent_; }
  bool WriterReplaceable() const override { return sent_; }
  bool ReaderPossiblyReplaceable() const override { return !sent_; }
  bool NeedHandshake() const override { return !sent_; }

 private:
  // Sends the header with `bytes` in one write, so they share the first chunk; false when the
  // header is already out (and nothing was sent).
  net::Awaitable<Result<bool>> SendFirst(std::span<const uint8_t> bytes) {
    auto guard = co_await once_.Lock();
    if (!guard) co_return Fail(guard.error());
    if (sent_) co_return false;
    pool::ScopedSlice first(header_.size() + bytes.size());
    std::memcpy(first.data(), header_.data(), header_.size());
    if (!bytes.empty()) std::memcpy(first.data() + header_.size(), bytes.data(), bytes.size());
    if (auto w = co_await inner_->Write(first.Span()); !w) co_return Fail(w.error());
    sent_ = true;
    co_return true;
  }

  // The server answers only once it has the header: a read that comes before any write sends
  // it alone instead of waiting for a write that may never come.
  net::Awaitable<Status> Flush() {
    auto sent = co_await SendFirst({});
    if (!sent) co_return Fail(sent.error());
    co_return Status{};
  }

  socks5::Addr header_;
  bool sent_ = false;
  // Serialises the one write that carries the header (a read may flush it while a write starts).
  sync::Mutex once_;
};

net::Addr SourceOf(const socks5::Addr& addr) {
  return addr.ToSocksAddress().ToAddr();
}

// Datagrams with the destination's address in front, through the cipher's packet connection.
class ClientPacketConn final : public EnhancePacketConnWrapper {
 public:
  ClientPacketConn(std::unique_ptr<net::EnhancePacketConn> inner, net::Addr server)
      : EnhancePacketConnWrapper(std::move(inner)), server_(std::move(server)) {}

  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                         const net::Addr& to) override {
    socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
    if (addr.empty()) co_return Fail(Errorf("invalid destination address: {}", to));
    pool::ScopedSlice datagram(addr.size() + payload.size());
    std::memcpy(datagram.data(), addr.data(), addr.size());
    if (!payload.empty())
      std::memcpy(datagram.data() + addr.size(), payload.data(), payload.size());
    if (auto w = co_await inner_->WriteTo(datagram.Span(), server_); !w) co_return Fail(w.error());
    co_return payload.size();
  }

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    auto got = co_await inner_->ReadFrom(buffer);
    if (!got) co_return Fail(got.error());
    socks5::Addr addr = socks5::SplitAddr(buffer.first(got->n));
    if (addr.empty()) co_return Fail(ErrBadPacketAddress());
    size_t n = got->n - addr.size();
    std::memmove(buffer.data(), buffer.data() + addr.size(), n);
    co_return net::ReadFromResult{n, SourceOf(addr)};
  }

  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    auto got = co_await inner_->WaitReadFrom();
    if (!got) co_return Fail(got.error());
    socks5::Addr addr =
        got->data.HasStorage() ? socks5::SplitAddr(got->data.Bytes()) : socks5::Addr();
    if (addr.empty()) {
      got->data.Release();
      co_return Fail(ErrBadPacketAddress());
    }
    got->data.Advance(addr.size());
    got->from = SourceOf(addr);
    co_return std::move(*got);
  }

 private:
  net::Addr server_;
};

}  // namespace

const Error& ErrBadPacketAddress() {
  static const Error& e = *new Error(Error::Sentinel("shadowsocks: no address in datagram"));
  return e;
}

Result<std::shared_ptr<const Method>> Method::New(std::string_view name,
                                                  std::string_view password) {
  if (ss2022::IsMethod(name)) {
    auto method = ss2022::Method::New(name, password, ss2022::Role::kClient);
    if (!method) return Fail(method.error());
    return std::shared_ptr<const Method>(new Method(std::string(name), std::move(*method)));
  }
  if (core::IsExtraAead(name)) {
    auto cipher = core::PickExtraAead(name, password);
    if (!cipher) return Fail(cipher.error());
    return std::shared_ptr<const Method>(new Method(std::string(name), std::move(*cipher)));
  }
  for (auto [method, cipher] : kMethods) {
    if (method != name) continue;
    auto picked = core::PickCipher(cipher, {}, password);
    if (!picked) return Fail(picked.error());
    return std::shared_ptr<const Method>(new Method(std::string(name), std::move(*picked)));
  }
  return Fail(Errorf("unknown method: {}", name));
}

net::Awaitable<Result<std::unique_ptr<net::Conn>>> Method::DialConn(
    std::unique_ptr<net::Conn> conn, const socks5::Addr& destination) const {
  auto stream = cipher_->StreamConn(std::move(conn));
  if (auto w = co_await stream->Write(destination.Bytes()); !w) co_return Fail(w.error());
  co_return stream;
}

std::unique_ptr<net::Conn> Method::DialEarlyConn(std::unique_ptr<net::Conn> conn,
                                                 const socks5::Addr& destination) const {
  return std::make_unique<EarlyHeaderConn>(cipher_->StreamConn(std::move(conn)), destination);
}

std::unique_ptr<net::EnhancePacketConn> Method::DialPacketConn(
    std::unique_ptr<net::PacketConn> conn, net::Addr server) const {
  return std::make_unique<ClientPacketConn>(
      cipher_->PacketConn(packet::NewEnhancePacketConn(std::move(conn))), std::move(server));
}

}  // namespace tessik::shadowsocks
