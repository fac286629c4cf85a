#pragma once
// Base of the Sudoku layers that change the bytes in both directions (the obfuscated streams
// and the record layer): the buffer forms go through their Read and Write instead of straight
// to the wrapped connection, and a half-close reaches the first layer below that can.

#include "common/net/conn.h"

namespace tessik::sudoku {

class CodecConn : public net::ConnWrapper, public net::WriteCloser {
 public:
  using net::ConnWrapper::ConnWrapper;

  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return net::Conn::WriteBuffer(std::move(buffer));
  }
  // Does nothing, successfully, when nothing below can half-close.
  Status CloseWrite() override {
    if (auto* wc = net::FindWriteCloser(inner_.get())) return wc->CloseWrite();
    return {};
  }
};

}  // namespace tessik::sudoku
