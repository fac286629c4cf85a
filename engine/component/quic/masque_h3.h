#pragma once
// The small HTTP/3 layer of the MASQUE tunnel (RFC 9114 with HTTP datagrams, RFC 9297, and
// Extended CONNECT, RFC 9220), for both ends of one QUIC connection. The nghttp3 layer of
// common/httpclient cannot send extra SETTINGS entries nor read the peer's, and it knows no
// HTTP datagrams, which CONNECT-IP needs.
//
// What it speaks: our control stream with one SETTINGS frame (given by the caller), the peer's
// control stream read for its SETTINGS (QPACK streams and unknown stream types are drained),
// request streams with HEADERS and DATA frames (frames of unknown types skipped), field
// sections in QPACK without a dynamic table (static table references, literals, Huffman
// strings), and datagrams routed by quarter stream id.
//
// Threads: a session and its streams run on the QUIC connection's worker; every operation is
// called there (callers on other workers go through RunOn).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"
#include "component/quic/quic.h"

namespace tessik::sync {
template <typename T>
class Channel;
}

namespace tessik::quic::h3dg {

namespace frame {
inline constexpr uint64_t Data = 0x0;
inline constexpr uint64_t Headers = 0x1;
inline constexpr uint64_t Settings = 0x4;
}  // namespace frame

namespace setting {
inline constexpr uint64_t QpackMaxTableCapacity = 0x1;
inline constexpr uint64_t EnableConnectProtocol = 0x8;
inline constexpr uint64_t H3Datagram = 0x33;
}  // namespace setting

// HTTP/3 error codes (RFC 9114, section 8.1).
namespace error {
inline constexpr uint64_t NoError = 0x100;
inline constexpr uint64_t GeneralProtocol = 0x101;
inline constexpr uint64_t StreamCreation = 0x103;
inline constexpr uint64_t ClosedCriticalStream = 0x104;
inline constexpr uint64_t FrameUnexpected = 0x105;
inline constexpr uint64_t Frame = 0x106;
inline constexpr uint64_t Settings = 0x109;
inline constexpr uint64_t MissingSettings = 0x10a;
inline constexpr uint64_t Message = 0x10e;
}  // namespace error

// The largest field section, SETTINGS frame or skipped frame we take.
inline constexpr size_t kMaxFrameBytes = 64 * 1024;

using Fields = std::vector<std::pair<std::string, std::string>>;
using SettingList = std::vector<std::pair<uint64_t, uint64_t>>;

// The first value of `name` (lower case), or none.
const std::string* FindField(const Fields& fields, std::string_view name);

// A field section in QPACK without a dynamic table: names and values as literals, or static
// table references where a whole field or a name matches. Names must be lower case.
Result<std::vector<uint8_t>> EncodeFields(const Fields& fields);
// Decodes a field section that needs no dynamic table; "qpack: ..." on malformed input or a
// reference to the dynamic table.
Result<Fields> DecodeFields(std::span<const uint8_t> section);

// The value of `id` in a SETTINGS list, or none.
std::optional<uint64_t> FindSetting(const SettingList& settings, uint64_t id);

class Session;

// One request stream: frames both ways, the body as a byte stream, its datagrams.
class RequestStream {
 public:
  ~RequestStream();
  RequestStream(const RequestStream&) = delete;
  RequestStream& operator=(const RequestStream&) = delete;

  uint64_t StreamId() const;
  Task<Status> WriteHeaders(const Fields& fields);
  // The next HEADERS frame's fields (frames of unknown types before it are skipped); ErrEOF()
  // when the stream ends first.
  Task<Result<Fields>> ReadHeaders();
  // One DATA frame.
  Task<Status> WriteData(std::span<const uint8_t> bytes);
  // Body bytes from the DATA frames, in order: at least one byte, or ErrEOF() at the end of
  // the stream. Frames of other types between them are skipped.
  Task<Result<size_t>> ReadBody(std::span<uint8_t> buffer);
  // One HTTP datagram of this stream (RFC 9297: its quarter stream id, then `payload`).
  Status SendDatagram(std::span<const uint8_t> payload);
  // The next datagram of this stream (its payload after the quarter stream id); fails once
  // the connection ended or the stream was closed.
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram();
  // A datagram already received, without waiting (on the connection's worker).
  std::optional<std::vector<uint8_t>> TryReceiveDatagram();
  // The most a datagram's payload may have now.
  size_t MaxDatagramPayload() const;
  // Ends the sending side (FIN) after what was written; reading goes on.
  Status CloseWrite();
  // Ends the sending side and stops reading; a waiting ReceiveDatagram fails.
  void Close();
  const std::shared_ptr<Connection>& Conn() const;

 private:
  friend class Session;
  struct State;
  explicit RequestStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Opens our control stream with SETTINGS `local` (no more than these entries are sent) and
  // starts reading the peer's unidirectional streams and the connection's datagrams.
  static Task<Result<std::shared_ptr<Session>>> Start(std::shared_ptr<Connection> conn,
                                                      SettingList local);
  ~Session();

  // Waits until the peer's SETTINGS arrived; fails with the connection's error when it ends
  // first, or with the protocol error that closed it.
  Task<Result<SettingList>> PeerSettings();
  // A new request stream (client), waiting for stream credit.
  Task<Result<std::unique_ptr<RequestStream>>> OpenRequest();
  // The peer's next request stream (server).
  Task<Result<std::unique_ptr<RequestStream>>> AcceptRequest();
  // Closes the connection with an HTTP/3 error code.
  void Close(uint64_t code, std::string_view reason);
  const std::shared_ptr<Connection>& Conn() const { return conn_; }

  struct Shared;

 private:
  explicit Session(std::shared_ptr<Connection> conn);
  std::unique_ptr<RequestStream> Wrap(std::unique_ptr<Stream> stream);
  static Task<void> AcceptUniLoopOf(std::shared_ptr<Connection> conn,
                                    std::shared_ptr<Shared> shared);
  static Task<void> DatagramLoopOf(std::shared_ptr<Connection> conn,
                                   std::shared_ptr<Shared> shared);

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Stream> control_;
};

}  // namespace tessik::quic::h3dg
