#pragma once
// The VLESS flow "xtls-rprx-vision" (both ends: the protocol is symmetric). While the tunnelled
// TLS handshake runs, every write travels in a padded frame:
//
//   [UUID (16), in front of a side's first frame] | command | content BE16 | padding BE16
//   | content | padding (zero bytes)
//
// command 0: more frames follow; 1: padding ends, later bytes go through the VLESS stream
// unframed; 2: padding ends, later bytes go on the raw stream beneath the outer secure layer
// (TLS or the VLESS encryption stream), bypassing its encryption. Direct copy is chosen when
// the inner ServerHello picks TLS 1.3 with a suite other than TLS_AES_128_CCM_8_SHA256; both
// sides see that ServerHello, so both choose alike.
//
// The connection owns the VLESS stream (and through it everything beneath); it keeps a plain
// pointer to the raw stream and to the secure layer inside that chain.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/buf/io_buffer.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/utils/uuid.h"

namespace tessik::vision {

// The refusal for a stream without a secure layer beneath VLESS.
const Error& ErrNoSecureLayer();

// Wraps `vless` (the VLESS stream; the client's or the server's) for the flow. `beneath` is the
// layer the VLESS stream runs on (inside `vless`'s chain). Fails (leaving `vless` to the caller
// to close, as it was not taken) when no TLS connection or encryption stream is found beneath,
// or when the outer TLS is not 1.3.
Result<std::unique_ptr<net::Conn>> NewConn(std::unique_ptr<net::Conn>& vless, net::Conn* beneath,
                                           const utils::UUID& uuid);

namespace detail {

// The name of a TLS 1.3 suite known to the flow, or nullopt.
std::optional<std::string> SuiteName(uint16_t suite);
// Whether the suite lets records go around the outer layer.
bool SuiteAllowsDirect(uint16_t suite);

// The recognition of the tunnelled TLS, shared by both directions.
struct TlsFilter {
  int packetsToFilter = 8;
  bool isTLS = false;
  bool isTLS12orAbove = false;
  bool enableXTLS = false;
  uint16_t cipher = 0;
  int remainingServerHello = 0;

  void Filter(std::span<const uint8_t> bytes);
};

// The bytes a frame puts in front of its content: the header, and the UUID while it is to go.
inline size_t FrameFront(bool withUUID) {
  return withUUID ? 21 : 5;
}
// The padding drawn for `length` bytes of content.
size_t DrawPadding(size_t length, bool longPadding);
// Frames the readable bytes of `buffer` in place: the UUID when given (and then cleared) and
// the header go into its head room, `padding` zero bytes into its free space, which must hold
// them (FrameFront bytes in front).
void ApplyPadding(buf::IOBuffer& buffer, uint8_t command, std::optional<utils::UUID>& uuid,
                  size_t padding);

// Where a long write is cut into pieces of at most 8171 bytes (their lengths, in order).
std::vector<size_t> ReshapeLengths(std::span<const uint8_t> bytes);

}  // namespace detail

}  // namespace tessik::vision
