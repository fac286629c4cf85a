#pragma once
// A stream whose protocol header travels with the first payload: the first write puts header
// and payload on the stream beneath in one write (so that a server reading the header finds
// the start of the data with it, and a disguise carries it as its body); every later write
// passes through unchanged. One writer at a time, like any stream.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"

namespace tessik::net {

class FirstWriteConn : public ConnWrapper {
 public:
  explicit FirstWriteConn(std::unique_ptr<Conn> inner) : ConnWrapper(std::move(inner)) {}

  Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) final {
    if (sent_) co_return co_await inner_->Write(bytes);
    auto message = FirstMessage(bytes);
    if (!message) co_return Fail(message.error());
    auto written = co_await inner_->Write(*message);
    if (!written) co_return Fail(written.error());
    sent_ = true;
    co_return bytes.size();
  }

  Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) final {
    if (sent_) co_return co_await inner_->WriteBuffer(std::move(buffer));
    if (HeaderInFront(buffer)) {
      auto st = co_await inner_->WriteBuffer(std::move(buffer));
      if (st) sent_ = true;
      co_return st;
    }
    auto written = co_await Write(buffer.Bytes());
    buffer.Release();
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }

  bool WriterReplaceable() const override { return sent_; }

 protected:
  // The header followed by `payload`, as the first write puts them on the stream.
  virtual Result<std::vector<uint8_t>> FirstMessage(std::span<const uint8_t> payload) const = 0;
  // Puts the header into the head room of the first buffer written, when it fits there, and
  // says whether it did; otherwise header and payload are copied into one message.
  virtual bool HeaderInFront(buf::IOBuffer&) const { return false; }
  // True once the first write went out.
  bool FirstWriteDone() const { return sent_; }

 private:
  bool sent_ = false;
};

}  // namespace tessik::net
