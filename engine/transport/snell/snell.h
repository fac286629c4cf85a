#pragma once
// The client side of Snell (versions 1 to 3): the Shadowsocks AEAD stream framing with keys
// derived by Argon2id from the pre-shared key and each direction's 16-byte salt (version 1
// ChaCha20-Poly1305 with a 32-byte key, versions 2 and 3 AES-128-GCM), a request header, and
// the server's reply byte in front of the response. Version 3 carries UDP datagrams inside
// such a stream.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/sync/mutex.h"
#include "component/pool/pool.h"
#include "context/context.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/socks5/socks5.h"

namespace tessik::snell {

inline constexpr uint8_t Version = 1;
inline constexpr uint8_t CommandConnect = 1;
inline constexpr uint8_t CommandConnectV2 = 5;
inline constexpr uint8_t CommandUDP = 6;
inline constexpr uint8_t CommandUDPForward = 1;
inline constexpr uint8_t CommandTunnel = 0;
inline constexpr uint8_t CommandError = 2;
inline constexpr size_t MaxUDPPayload = 0x3FFF;

// The 32 bytes of Argon2id (3 passes, 8 KiB, 1 lane) over `psk` and `salt`.
Result<std::vector<uint8_t>> DeriveKey(std::span<const uint8_t> psk, std::span<const uint8_t> salt);

// The cipher the AEAD framing asks for each direction's instance.
class SnellCipher final : public shadowaead::Cipher {
 public:
  SnellCipher(std::vector<uint8_t> psk, size_t keySize, shadowaead::AeadMaker makeAEAD)
      : psk_(std::move(psk)), keySize_(keySize), makeAEAD_(std::move(makeAEAD)) {}
  Result<std::unique_ptr<shadowaead::Aead>> Decrypter(std::span<const uint8_t> salt) const override;
  Result<std::unique_ptr<shadowaead::Aead>> Encrypter(std::span<const uint8_t> salt) const override;
  size_t KeySize() const override { return keySize_; }
  size_t SaltSize() const override { return 16; }

 private:
  std::vector<uint8_t> psk_;
  size_t keySize_;
  shadowaead::AeadMaker makeAEAD_;
};

std::shared_ptr<const SnellCipher> NewAES128GCM(std::span<const uint8_t> psk);
std::shared_ptr<const SnellCipher> NewChacha20Poly1305(std::span<const uint8_t> psk);

// A Snell client stream: its first read consumes the server's reply byte (0: the response
// follows; 2: an error with a code and a message).
class Snell final : public net::ConnWrapper {
 public:
  explicit Snell(std::unique_ptr<net::Conn> aead) : ConnWrapper(std::move(aead)) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  // Through Read: the reply byte is not the caller's.
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  bool ReplyRead() const { return reply_; }
  void ResetReply() { reply_ = false; }
  // The stream goes on after the zero chunk that ended a response (version 2's reuse).
  void ResumeAfterZeroChunk();

 private:
  bool reply_ = false;
};

// `conn` inside the AEAD framing with the version's cipher.
std::unique_ptr<Snell> StreamConn(std::unique_ptr<net::Conn> conn, std::span<const uint8_t> psk,
                                  int version);

// The request header for host:port; a host above 255 bytes fails with "host too long".
Task<Status> WriteHeader(net::Conn& conn, std::string_view host, uint16_t port, int version);
// {1, 6, 0}; "unsupport UDP version" below version 3.
Task<Status> WriteUDPHeader(net::Conn& conn, int version);
// Ends the current request of a reused (version 2) connection: one zero chunk.
Task<Status> HalfClose(net::Conn& conn);

// Version 2's reusable connections: at most 10 idle, none idle for more than 15000 ms. A
// connection comes back only once its response ended (the server's zero chunk was read);
// handing it back ends the request with the client's zero chunk, and a connection whose
// zero chunk cannot be written is closed.
class PoolConn;
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Dials the server and wraps the stream for Snell; writes no header.
  using Factory = std::function<Task<Result<std::unique_ptr<Snell>>>(context::ContextPtr)>;
  // `now` moves the idle clock by hand in tests.
  static std::shared_ptr<Pool> New(Factory factory,
                                   std::function<pool::Clock::time_point()> now = {});

  Task<Result<std::unique_ptr<PoolConn>>> GetContext(context::ContextPtr ctx);
  Task<Result<std::unique_ptr<PoolConn>>> Get() { return GetContext(context::Background()); }
  // Half-closes `snell` and keeps it idle.
  Task<void> Put(std::unique_ptr<Snell> snell);
  size_t IdleCount() const { return pool_.IdleCount(); }

 private:
  Pool(Factory factory, std::function<pool::Clock::time_point()> now);
  pool::Pool<std::unique_ptr<Snell>> pool_;
};

class PoolConn final : public net::ConnWrapper {
 public:
  PoolConn(std::unique_ptr<Snell> snell, std::shared_ptr<Pool> pool,
           asio::any_io_executor executor);
  ~PoolConn() override;
  // A zero chunk before the reply of a reused connection is skipped; one after it ends the
  // response, with the zero-chunk error.
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  // Back to the pool when the response ended, else closed; never an error.
  Status Close() override;
  // Once closed the connection is the pool's (or gone): nothing reaches it any more.
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;

 private:
  Snell& snell() { return static_cast<Snell&>(*inner_); }
  std::shared_ptr<Pool> pool_;
  asio::any_io_executor executor_;
  net::Addr local_;
  net::Addr remote_;
  bool ended_ = false;
};

// Datagrams over a Snell stream on which the UDP header has been written.
class PacketConn final : public net::PacketConn {
 public:
  explicit PacketConn(std::unique_ptr<net::Conn> stream) : stream_(std::move(stream)) {}
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                         const net::Addr& to) override;
  Status Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return stream_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return stream_.get(); }

 private:
  std::unique_ptr<net::Conn> stream_;
  sync::Mutex rMux_;
  sync::Mutex wMux_;
};

// Sends `payload` to `target` in packets of at most 16383 bytes; the bytes sent.
Task<Result<size_t>> WritePacket(net::Conn& w, const socks5::Addr& target,
                                 std::span<const uint8_t> payload);
// One packet from the server: its sender and the payload bytes copied into `payload`.
Task<Result<net::ReadFromResult>> ReadPacket(net::Conn& r, std::span<uint8_t> payload);

}  // namespace tessik::snell
