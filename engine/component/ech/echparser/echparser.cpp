#include "component/ech/echparser/echparser.h"

namespace tessik::ech::echparser {
namespace {

// A bounded reader: every read either succeeds within the bytes or consumes nothing.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  bool Empty() const { return data_.empty(); }

  bool U8(uint8_t& out) {
    if (data_.empty()) return false;
    out = data_[0];
    data_ = data_.subspan(1);
    return true;
  }
  bool U16(uint16_t& out) {
    if (data_.size() < 2) return false;
    out = static_cast<uint16_t>(data_[0] << 8 | data_[1]);
    data_ = data_.subspan(2);
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (data_.size() < n) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  // A field with a 1- or 2-byte length prefix; consumes nothing when it does not fit.
  bool Prefixed8(Reader& out) {
    if (data_.empty() || data_.size() < 1u + data_[0]) return false;
    out = Reader(data_.subspan(1, data_[0]));
    data_ = data_.subspan(1u + data_[0]);
    return true;
  }
  bool Prefixed16(Reader& out) {
    if (data_.size() < 2) return false;
    size_t n = static_cast<size_t>(data_[0] << 8 | data_[1]);
    if (data_.size() < 2 + n) return false;
    out = Reader(data_.subspan(2, n));
    data_ = data_.subspan(2 + n);
    return true;
  }
  std::span<const uint8_t> Rest() const { return data_; }

 private:
  std::span<const uint8_t> data_;
};

std::unexpected<Error> Malformed(std::string field) {
  return Fail(EchConfigErr{std::move(field)}.ToError());
}

}  // namespace

std::string EchConfigErr::Text() const {
  if (field.empty()) return "tls: malformed ECHConfig";
  return "tls: malformed ECHConfig, invalid " + field + " field";
}

Result<std::optional<ECHConfig>> ParseECHConfig(std::span<const uint8_t> data) {
  Reader outer(data);
  ECHConfig config;
  if (!outer.U16(config.Version)) return Malformed("version");
  std::span<const uint8_t> contents;
  if (!outer.U16(config.Length) || !outer.Bytes(config.Length, contents)) {
    return Malformed("length");
  }
  config.Raw.assign(data.begin(), data.begin() + 4 + config.Length);
  if (config.Version != kECHConfigVersion) return std::optional<ECHConfig>();

  // Fields are read from the declared contents only, so a config cannot borrow bytes of
  // the next one.
  Reader r(contents);
  if (!r.U8(config.ConfigID)) return Malformed("config_id");
  if (!r.U16(config.KemID)) return Malformed("kem_id");
  Reader publicKey(std::span<const uint8_t>{});
  if (!r.Prefixed16(publicKey)) return Malformed("public_key");
  config.PublicKey.assign(publicKey.Rest().begin(), publicKey.Rest().end());
  Reader suites(std::span<const uint8_t>{});
  if (!r.Prefixed16(suites)) return Malformed("cipher_suites");
  while (!suites.Empty()) {
    ECHCipher cipher;
    if (!suites.U16(cipher.KDFID)) return Malformed("cipher_suites kdf_id");
    if (!suites.U16(cipher.AEADID)) return Malformed("cipher_suites aead_id");
    config.SymmetricCipherSuite.push_back(cipher);
  }
  if (!r.U8(config.MaxNameLength)) return Malformed("maximum_name_length");
  Reader publicName(std::span<const uint8_t>{});
  if (!r.Prefixed8(publicName)) return Malformed("public_name");
  config.PublicName.assign(publicName.Rest().begin(), publicName.Rest().end());
  Reader extensions(std::span<const uint8_t>{});
  if (!r.Prefixed16(extensions)) return Malformed("extensions");
  while (!extensions.Empty()) {
    ECHExtension extension;
    if (!extensions.U16(extension.Type)) return Malformed("extensions type");
    Reader body(std::span<const uint8_t>{});
    if (!extensions.Prefixed16(body)) return Malformed("extensions data");
    extension.Data.assign(body.Rest().begin(), body.Rest().end());
    config.Extensions.push_back(std::move(extension));
  }
  // Bytes left inside the declared length mean the length and the fields disagree.
  if (!r.Empty()) return Malformed("length");
  return std::optional<ECHConfig>(std::move(config));
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data) {
  if (data.size() < 2 || static_cast<size_t>(data[0] << 8 | data[1]) != data.size() - 2) {
    return Fail("tls: malformed ECHConfigList");
  }
  std::span<const uint8_t> rest = data.subspan(2);
  std::vector<ECHConfig> configs;
  while (!rest.empty()) {
    if (rest.size() < 4) return Malformed("");
    size_t length = static_cast<size_t>(rest[2] << 8 | rest[3]);
    auto config = ParseECHConfig(rest);
    if (!config) return Fail(config.error());
    rest = rest.subspan(length + 4);  // ParseECHConfig checked that the config fits
    if (*config) configs.push_back(std::move(**config));
  }
  return configs;
}

}  // namespace tessik::ech::echparser
