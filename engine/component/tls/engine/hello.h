#pragma once
// The client hello as data: a spec (cipher suites and an ordered extension list with typed
// bodies) that a preset fills, a caller may edit, and `BuildClientHello` encodes. The encoded
// hello, its random, its session ID and the private keys of its key shares are kept together
// in `ClientHelloState`, which the connection sends as it stands: callers may patch its raw
// bytes after building (the session ID of the camouflaged handshake is written that way).
//
// Values are plain data; one connection owns its state.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tessik::tls::engine {

class EcdhKey;
struct ClientSession;

// Extension code points.
namespace ext {
inline constexpr uint16_t ServerName = 0;
inline constexpr uint16_t StatusRequest = 5;
inline constexpr uint16_t SupportedGroups = 10;
inline constexpr uint16_t ECPointFormats = 11;
inline constexpr uint16_t SignatureAlgorithms = 13;
inline constexpr uint16_t ALPN = 16;
inline constexpr uint16_t SignedCertificateTimestamp = 18;
inline constexpr uint16_t Padding = 21;
inline constexpr uint16_t ExtendedMasterSecret = 23;
inline constexpr uint16_t CompressCertificate = 27;
inline constexpr uint16_t RecordSizeLimit = 28;
inline constexpr uint16_t DelegatedCredentials = 34;
inline constexpr uint16_t SessionTicket = 35;
inline constexpr uint16_t PreSharedKey = 41;
inline constexpr uint16_t EarlyData = 42;
inline constexpr uint16_t SupportedVersions = 43;
inline constexpr uint16_t Cookie = 44;
inline constexpr uint16_t PskKeyExchangeModes = 45;
inline constexpr uint16_t SignatureAlgorithmsCert = 50;
inline constexpr uint16_t KeyShare = 51;
inline constexpr uint16_t QuicTransportParameters = 57;
inline constexpr uint16_t ApplicationSettingsOld = 0x4469;
inline constexpr uint16_t ApplicationSettings = 0x44CD;
inline constexpr uint16_t EncryptedClientHello = 0xFE0D;
inline constexpr uint16_t ECHOuterExtensions = 0xFD00;
inline constexpr uint16_t RenegotiationInfo = 0xFF01;
}  // namespace ext

// A GREASE placeholder in a spec's lists (RFC 8701); every placeholder becomes a random
// GREASE value when a preset is instantiated.
inline constexpr uint16_t kGrease = 0x0A0A;
// The pre-standard hybrid group that some browser versions offered.
inline constexpr uint16_t kX25519Kyber768Draft = 0x6399;

inline bool IsGrease(uint16_t v) {
  return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff);
}

// Certificate compression algorithms (RFC 8879).
inline constexpr uint16_t kCertCompressionZlib = 1;
inline constexpr uint16_t kCertCompressionBrotli = 2;
inline constexpr uint16_t kCertCompressionZstd = 3;

struct KeyShareEntry {
  uint16_t group = 0;
  std::vector<uint8_t> data{};  // empty: generated when the hello is built
};

// How an extension's body is produced.
enum class ExtensionKind : uint8_t {
  Typed,     // from the typed fields below, by the extension's type
  Raw,       // `data` as it stands
  Padding,   // pads the hello to 512 bytes when it is between 256 and 511 (or omitted)
  GreaseEch  // a GREASE encrypted client hello: `values` = {kdf, aead}, `payloadLengths`
};

struct Extension {
  uint16_t type = 0;
  ExtensionKind kind = ExtensionKind::Typed;
  // Lists, by type: supported groups, versions, signature schemes (also delegated
  // credentials and certificate schemes), certificate compression algorithms, the record
  // size limit (one value).
  std::vector<uint16_t> values{};
  // Point formats and PSK modes; the whole body of Raw extensions.
  std::vector<uint8_t> data{};
  // ALPN and application settings protocols.
  std::vector<std::string> protocols{};
  std::vector<KeyShareEntry> keyShares{};
  // GREASE ECH: the payload length is picked at random from these.
  std::vector<uint16_t> payloadLengths{};

  static Extension Empty(uint16_t type) { return Extension{.type = type}; }
  static Extension List16(uint16_t type, std::vector<uint16_t> values) {
    return Extension{.type = type, .values = std::move(values)};
  }
  static Extension Bytes8(uint16_t type, std::vector<uint8_t> data) {
    return Extension{.type = type, .data = std::move(data)};
  }
  static Extension RawBody(uint16_t type, std::vector<uint8_t> body) {
    return Extension{.type = type, .kind = ExtensionKind::Raw, .data = std::move(body)};
  }
};

struct ClientHelloSpec {
  uint16_t legacyVersion = 0x0303;
  std::vector<uint16_t> cipherSuites;
  std::vector<uint8_t> compressionMethods{0};
  std::vector<Extension> extensions;
  // Whether the hello carries a 32-byte legacy session ID (middlebox compatibility).
  bool sessionId = true;

  Extension* Find(uint16_t type);
  const Extension* Find(uint16_t type) const;
};

// The private key behind one key share of the hello.
struct KeyShareKey {
  uint16_t group = 0;
  // The (EC)DHE key: of the group itself, or the X25519 half of a hybrid group.
  std::shared_ptr<const EcdhKey> ecdh;
  // The ML-KEM decapsulation key of a hybrid group.
  std::vector<uint8_t> mlkemDecapsulationKey;
};

struct ClientHelloState {
  ClientHelloSpec spec;
  // The encoded handshake message (type, length, body), as it will be sent.
  std::vector<uint8_t> raw;
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> sessionId;
  std::vector<KeyShareKey> keyShareKeys;
  // The session whose ticket the pre_shared_key extension offers, if any.
  std::shared_ptr<const ClientSession> session;
  // Encrypted client hello: `raw` is then the outer hello and these describe the inner one.
  struct Ech {
    std::vector<uint8_t> innerRaw;  // the inner hello message, session ID included
    std::array<uint8_t, 32> innerRandom{};
    std::string publicName;
  };
  std::optional<Ech> ech;
  bool built = false;

  // The key of a group, or none.
  const KeyShareKey* KeyFor(uint16_t group) const;
};

// Randomized hellos: the probabilities that a randomized spec takes each choice.
struct RandomizedWeights {
  double TLSVersMax_Set_VersionTLS13 = 0.4;
  double CipherSuites_Remove_RandomCiphers = 0.4;
  double SigAndHashAlgos_Append_ECDSAWithSHA1 = 0.63;
  double SigAndHashAlgos_Append_ECDSAWithP521AndSHA512 = 0.59;
  double SigAndHashAlgos_Append_PSSWithSHA256 = 0.51;
  double SigAndHashAlgos_Append_PSSWithSHA384_PSSWithSHA512 = 0.9;
  double CurveIDs_Append_X25519 = 0.71;
  double CurveIDs_Append_CurveP521 = 0.46;
  double Extensions_Append_ALPN = 0.7;
  double Extensions_Append_Padding = 0.62;
  double Extensions_Append_Status = 0.74;
  double Extensions_Append_SCT = 0.46;
  double Extensions_Append_Reneg = 0.75;
  double Extensions_Append_EMS = 0.77;
  double FirstKeyShare_Set_CurveP256 = 0.25;
  double Extensions_Append_ALPS = 0.33;
  double KeyShare_Append_RandomGroups = 0.5;  // "append random key-share groups"
};

// Which hello to imitate: a browser family and version, or a randomized hello.
struct HelloIdentity {
  std::string client{};
  std::string version{};
  std::optional<std::array<uint8_t, 32>> seed{};
  std::optional<RandomizedWeights> weights{};

  bool IsEmpty() const { return client.empty() && version.empty() && !seed && !weights; }
  bool operator==(const HelloIdentity& other) const {
    return client == other.client && version == other.version && seed == other.seed;
  }
};

// What the hello is built for: the server name (SNI; omitted for addresses), the versions
// allowed in supported_versions, and the random source (empty: OpenSSL's).
struct HelloContext {
  std::string serverName;
  uint16_t minVersion = 0;
  uint16_t maxVersion = 0;
  std::function<void(std::span<uint8_t>)> rand;
};

// Fills `out` from the context's source or OpenSSL's generator.
void FillRandom(const HelloContext& context, std::span<uint8_t> out);

// Encodes the spec into `state.raw`. Key shares without data get fresh keys (a key already
// in `state.keyShareKeys` for the group is kept), the random and the session ID are drawn
// once and then kept, padding is computed last.
Status BuildClientHello(ClientHelloState& state, const HelloContext& context);

// The handshake message of a spec for a given random, session ID and key shares, without
// touching any state (used again for the second hello after a retry request).
Result<std::vector<uint8_t>> MarshalClientHello(const ClientHelloSpec& spec,
                                                const std::array<uint8_t, 32>& random,
                                                std::span<const uint8_t> sessionId,
                                                const HelloContext& context);

// A client hello as a server (or a test) reads it; spans point into `raw`.
struct ParsedClientHello {
  std::vector<uint8_t> raw;  // the whole handshake message
  uint16_t legacyVersion = 0;
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> sessionId{};
  std::vector<uint16_t> cipherSuites{};
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> extensions{};  // in order
  std::string serverName{};
  std::vector<uint16_t> supportedVersions{};
  std::vector<uint16_t> supportedGroups{};
  std::vector<uint16_t> signatureSchemes{};
  std::vector<std::string> alpn{};
  std::vector<KeyShareEntry> keyShares{};
  std::vector<uint16_t> certCompression{};

  const std::vector<uint8_t>* Find(uint16_t type) const;
};

// Parses a ClientHello handshake message (with its 4-byte header); every length is checked.
Result<ParsedClientHello> ParseClientHello(std::span<const uint8_t> message);

}  // namespace tessik::tls::engine
