#pragma once
// The Shadowsocks stream-cipher stream: [IV, a write of its own][data XORed with the
// keystream of that IV], per direction, with no framing: every data byte is one byte on the
// wire. Nothing detects a changed byte or a wrong key.
//
// Reads decrypt in the caller's buffer; writes encrypt into a pooled buffer (or, for a
// handed-over buffer, in place), so an idle connection holds no buffer. Read and write may run
// in two coroutines at once; two reads (or two writes) may not.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/net/conn.h"
#include "common/net/read_waiter.h"
#include "transport/shadowsocks/cipher_conn.h"
#include "transport/shadowsocks/shadowstream/cipher.h"

namespace tessik::shadowstream {

class Conn final : public shadowsocks::CipherConn {
 public:
  Conn(std::unique_ptr<net::Conn> inner, std::shared_ptr<const Cipher> method);
  ~Conn() override;

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override;
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override;
  // Encrypts everything `source` gives until its end (no error at the end).
  net::Awaitable<Result<int64_t>> ReadFrom(net::Conn& source);

  // The IV this side sends, chosen now when it was not yet; the same bytes on every call.
  Result<std::span<const uint8_t>> ObtainWriteIV();
  // The IV the peer sent, read now when it was not yet.
  net::Awaitable<Result<std::span<const uint8_t>>> ObtainReadIV();

  net::Awaitable<Result<buf::IOBuffer>> WaitReadBuffer() override;

  const Cipher& Method() const { return *method_; }

 private:
  net::Awaitable<Status> StartReader();
  net::Awaitable<Status> StartWriter();

  std::shared_ptr<const Cipher> method_;
  std::unique_ptr<Stream> reader_;
  std::unique_ptr<Stream> writer_;
  std::array<uint8_t, 32> readIV_{};
  std::array<uint8_t, 32> writeIV_{};
  bool haveReadIV_ = false;
  bool haveWriteIV_ = false;
};

}  // namespace tessik::shadowstream
