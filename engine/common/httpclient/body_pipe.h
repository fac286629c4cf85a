#pragma once
// A request body fed by writes: what the caller writes into `Writer` is what the client reads
// from `Body`, with no buffer in between (a write returns once the client has taken all of its
// bytes). Closing `Writer` ends the body; when the client drops `Body` (its request failed or
// ended), writes fail with ErrClosedPipe(). Both ends may be used from any thread.

#include <memory>

#include "common/httpclient/message.h"
#include "common/net/conn.h"

namespace tessik::httpclient {

struct BodyPipe {
  std::unique_ptr<Reader> Body;
  std::unique_ptr<net::Conn> Writer;
};

BodyPipe NewBodyPipe();

}  // namespace tessik::httpclient
