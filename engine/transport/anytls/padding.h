#pragma once
// The AnyTLS padding scheme: which TLS record sizes the first writes ("packets") of a session
// take. Packet 0 is the authentication packet, packet 1 the first write of the session, and so
// on until "stop". Both ends know a scheme; the client sends the digest of its own and the
// server sends its text back when the two differ.
//
// Scheme text: "key=value" lines joined by line feeds. "stop" (a decimal integer) is required;
// a packet number ("0", "1", ...) maps to a comma-separated list of items: "a-b" (a size drawn
// from min(a,b) up to max(a,b)-1, or exactly a when a equals b; a smaller end of 0 or below is
// ignored) or "c" (a check mark: the packet ends there when nothing remains to write).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"

namespace tessik::anytls {

// Key-value settings in the line form shared with the settings frames.
using StringMap = std::map<std::string, std::string, std::less<>>;
// "key=value" lines joined by a line feed, none at the end.
std::string ToBytes(const StringMap& map);
// Split at line feeds, each line at its first "="; lines without "=" are dropped, a later
// line replaces an earlier one with the same key.
StringMap StringMapFromBytes(std::string_view text);

// MD5 of `text` as 32 lower-case hex digits.
std::string Md5Hex(std::string_view text);

// The built-in scheme, 137 bytes.
std::string_view DefaultPaddingScheme();

// The check mark in a packet's size list.
inline constexpr int64_t kCheckMark = -1;
// Sizes a Padding frame can carry: a larger item is ignored.
inline constexpr int64_t kMaxRecordItem = 65535;

class PaddingFactory {
 public:
  // None when the text is not a valid scheme (empty, no "stop", or "stop" not an integer).
  static std::shared_ptr<const PaddingFactory> New(std::string_view scheme);

  const std::string& RawScheme() const { return raw_; }
  uint32_t Stop() const { return stop_; }
  // MD5 of the raw text, 32 lower-case hex digits.
  const std::string& Md5() const { return md5_; }
  // The sizes of packet `pkt`, drawn anew; the check mark as kCheckMark; empty without a line.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t pkt) const;

 private:
  StringMap scheme_;
  std::string raw_;
  uint32_t stop_ = 0;
  std::string md5_;
};

using PaddingPtr = std::shared_ptr<const PaddingFactory>;

// The scheme in force, shared by the sessions of one client or one server; replaced whole.
// Thread-safe.
class PaddingSlot {
 public:
  PaddingPtr Load() const {
    std::lock_guard lock(mu_);
    return factory_;
  }
  void Store(PaddingPtr factory) {
    std::lock_guard lock(mu_);
    factory_ = std::move(factory);
  }

 private:
  mutable std::mutex mu_;
  PaddingPtr factory_;
};

// Parses `scheme` into `slot`; false (slot unchanged) when it is not a valid scheme.
bool UpdatePaddingScheme(std::string_view scheme, PaddingSlot& slot);

// Writes `bytes` as packet `pkt` of a session: records of the scheme's sizes, the short ones
// filled with a Padding frame, the rest in one more write. A failed write ends it.
Task<Status> WriteShaped(const PaddingFactory& factory, uint32_t pkt,
                         std::span<const uint8_t> bytes, net::Conn& conn);

// The padding length of the authentication packet: packet 0's first size, 0 when there is
// none or it is a check mark, at most what fits the 16384-byte packet after digest and length.
uint16_t AuthPaddingLength(const PaddingFactory& factory);

}  // namespace tessik::anytls
