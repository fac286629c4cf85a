#include "testing/ech_keys.h"

#include "common/base64/base64.h"
#include "component/tls/engine/bytes.h"
#include "component/tls/engine/hpke.h"

namespace tessik::testing {

EchKeys MakeEchKeys(const std::string& publicName) {
  namespace hpke = tls::engine::hpke;
  using tls::engine::ByteWriter;
  auto kp = hpke::GenerateKeyPair(hpke::kKemX25519HkdfSha256);
  std::vector<uint8_t> contents;
  ByteWriter w(contents);
  w.U8(7);  // config_id
  w.U16(hpke::kKemX25519HkdfSha256);
  w.U16(32);
  w.Bytes(kp->publicKey);
  w.U16(4);
  w.U16(hpke::kKdfHkdfSha256);
  w.U16(hpke::kAeadAes128Gcm);
  w.U8(32);  // maximum_name_length
  w.U8(static_cast<uint8_t>(publicName.size()));
  w.Text(publicName);
  w.U16(0);
  std::vector<uint8_t> config;
  ByteWriter cw(config);
  cw.U16(0xfe0d);
  cw.U16(static_cast<uint16_t>(contents.size()));
  cw.Bytes(contents);
  EchKeys out;
  ByteWriter lw(out.configList);
  lw.U16(static_cast<uint16_t>(config.size()));
  lw.Bytes(config);
  out.keys.push_back(tls::EncryptedClientHelloKey{.Config = config, .PrivateKey = kp->privateKey});
  return out;
}

std::string EchKeysPem(const EchKeys& keys) {
  std::vector<uint8_t> block;
  auto put = [&block](const std::vector<uint8_t>& bytes) {
    block.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    block.push_back(static_cast<uint8_t>(bytes.size()));
    block.insert(block.end(), bytes.begin(), bytes.end());
  };
  put(keys.keys[0].PrivateKey);
  put(keys.keys[0].Config);
  return "-----BEGIN ECH KEYS-----\n" + base64::Encode(block, base64::StdEncoding) +
         "\n-----END ECH KEYS-----\n";
}

}  // namespace tessik::testing
