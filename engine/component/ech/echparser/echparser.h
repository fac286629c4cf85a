#pragma once
// Parser of the ECH config list (the ECHConfigList of the encrypted client hello, version
// 0xfe0d), as published in DNS HTTPS records and carried in ECH key files.
//
// Every field is read within its declared length: a config whose fields overrun its length
// field, or stop short of it, is malformed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tessik::ech::echparser {

inline constexpr uint16_t kECHConfigVersion = 0xfe0d;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
  bool operator==(const ECHCipher&) const = default;
};

struct ECHExtension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;
  bool operator==(const ECHExtension&) const = default;
};

struct ECHConfig {
  std::vector<uint8_t> Raw;  // the whole config: version, length and contents
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::vector<uint8_t> PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::string PublicName;
  std::vector<ECHExtension> Extensions;
};

// The parse error: the name of the field that could not be read, or none.
struct EchConfigErr {
  std::string field;
  // "tls: malformed ECHConfig, invalid <field> field", or "tls: malformed ECHConfig".
  std::string Text() const;
  Error ToError() const { return Error::New(Text()); }
};

// The configs of a list in order; configs of other versions are skipped.
Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data);

// Parses the config at the start of `data` (more bytes may follow it). None when the config
// has another version and is to be skipped.
Result<std::optional<ECHConfig>> ParseECHConfig(std::span<const uint8_t> data);

}  // namespace tessik::ech::echparser
