#pragma once
// Reading exact amounts from a stream, for the parsers of wire formats.

#include <span>

#include "common/net/conn.h"

namespace tessik::net {

// "unexpected EOF": the stream ended inside a structure that had begun.
const Error& ErrUnexpectedEOF();

// Reads exactly out.size() bytes. A stream that ends before the first byte gives ErrEOF(),
// one that ends after it ErrUnexpectedEOF(); read errors pass unchanged.
Awaitable<Status> ReadFull(Conn& conn, std::span<uint8_t> out);

}  // namespace tessik::net
