#pragma once
// PEM armour ("-----BEGIN TYPE-----" ... "-----END TYPE-----") as certificates, keys and the
// ECH key block use it. Decoding is strict about the armour and the base64 body and tolerant
// of text around blocks, which is what users paste into configuration files.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessik::pem {

struct Block {
  std::string type;                                          // "CERTIFICATE", "PRIVATE KEY", ...
  std::vector<std::pair<std::string, std::string>> headers;  // "Proc-Type: ..." lines, in order
  std::vector<uint8_t> bytes;                                // the decoded body
};

struct Decoded {
  Block block;
  // What follows the block's END line and that line's line break.
  std::string_view rest;
};

// Finds the first well-formed block of `data`; text before it is skipped, and a malformed
// block is passed over in favour of a later one. None when no block is found.
std::optional<Decoded> Decode(std::string_view data);

// Encodes a block with a 64-column body and a trailing line break.
std::string Encode(std::string_view type, std::span<const uint8_t> bytes);

// A description of an input that is safe to put into an error text or a log line: its
// length and the type of its first PEM header, never its contents (the input may be a
// private key that was pasted into the wrong setting).
std::string Describe(std::string_view data);

// True when the text cannot be a file path: it holds PEM armour, a control character, or is
// longer than any path the system accepts. Such text is never echoed back as a "path".
bool LooksInline(std::string_view text);

}  // namespace tessik::pem
