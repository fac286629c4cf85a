#include "common/convert/protected_config.h"

#include <openssl/evp.h>
#include <tessik/config_protection.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "common/base64/base64.h"

namespace tessik::convert {

namespace {

constexpr std::string_view kYamlMarkers[] = {
    "proxies:", "proxy-groups:", "rules:", "mixed-port:", "port:"};
constexpr std::string_view kConfigMarkers[] = {
    "proxies:", "proxy-groups:", "rules:",     "mixed-port:",
    "port:",    "socks-port:",   "allow-lan:", "mode:"};

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each substituted character maps back to its standard one; zero marks "not substituted".
constexpr std::array<char, 256> MakeReverseTable() {
  std::array<char, 256> table{};
  constexpr std::string_view substituted = config_protection::kSubstitutionTable;
  static_assert(substituted.size() == 64, "the substitution table has 64 characters");
  for (size_t i = 0; i < 64; ++i) {
    table[static_cast<uint8_t>(substituted[i])] = kStdAlphabet[i];
  }
  return table;
}

constexpr std::array<char, 256> kReverseTable = MakeReverseTable();

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::string urlSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> tryDecodeBase64(std::string_view input) {
  // A raw decode fails at the first "=", so a padded text goes straight to the padded decoder.
  size_t end = input.size();
  while (end > 0 && (input[end - 1] == '\n' || input[end - 1] == '\r')) --end;
  if (end == 0 || input[end - 1] != '=') {
    auto raw = base64::DecodeString(input, base64::RawStdEncoding);
    if (raw) return raw;
  }
  return base64::DecodeString(input, base64::StdEncoding);
}

Result<std::string> TryDecodeBase64(std::string_view text) {
  const bool padded = text.size() % 4 == 0;
  const base64::Encoding standard = padded ? base64::StdEncoding : base64::RawStdEncoding;
  const base64::Encoding url = padded ? base64::URLEncoding : base64::RawURLEncoding;
  if (auto decoded = base64::DecodeString(text, standard)) return decoded;
  if (auto decoded = base64::DecodeString(text, url)) return decoded;
  return Fail(Error::New("invalid base64-encoded string"));
}

bool isYAMLConfig(std::string_view input) {
  if (input.size() < 10) return false;
  const std::string_view head = input.substr(0, 512);
  return std::any_of(std::begin(kYamlMarkers), std::end(kYamlMarkers),
                     [head](std::string_view marker) { return head.contains(marker); });
}

bool isValidConfig(std::string_view input) {
  if (input.empty()) return false;
  if (std::any_of(std::begin(kConfigMarkers), std::end(kConfigMarkers),
                  [input](std::string_view marker) { return input.contains(marker); })) {
    return true;
  }
  if (input.size() < 2) return false;
  return (input.front() == '{' && input.back() == '}') ||
         (input.front() == '[' && input.back() == ']');
}

Result<std::string> aesDecryptCBC(std::string_view cipherText, std::string_view key,
                                  std::string_view iv) {
  if (key.size() != 16 || iv.size() != 16) return Fail(Error::New("invalid key or iv length"));
  if (cipherText.empty() || cipherText.size() % 16 != 0) {
    return Fail(Error::New("ciphertext is not a multiple of the block size"));
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return Fail(Error::New("aes: cipher set-up failed"));
  }
  // Padding is checked leniently below: a file whose padding is off still decodes.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string plain(cipherText.size(), '\0');
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(cipherText.data()),
                        static_cast<int>(cipherText.size())) != 1) {
    return Fail(Error::New("aes: decryption failed"));
  }
  plain.resize(static_cast<size_t>(written));
  if (!plain.empty()) {
    const size_t n = static_cast<uint8_t>(plain.back());
    if (n >= 1 && n <= 16 && n <= plain.size() &&
        std::all_of(plain.end() - static_cast<std::ptrdiff_t>(n), plain.end(),
                    [n](char c) { return static_cast<uint8_t>(c) == n; })) {
      plain.resize(plain.size() - n);
    }
  }
  if (plain.empty()) return Fail(Error::New("aes: empty plaintext"));
  return plain;
}

namespace {

// The attempts work on views and make a new text only for what they decode, so a large file
// is not copied for attempts that fail.
std::optional<std::string> AesAttempt(std::string_view input) {
  if (input.size() < 16) return std::nullopt;
  std::string cipherText;
  if (auto decoded = tryDecodeBase64(input)) {
    cipherText = std::move(*decoded);
  } else if (input.size() % 16 == 0) {
    cipherText = input;
  } else {
    return std::nullopt;
  }
  if (cipherText.size() < 16 || cipherText.size() % 16 != 0) return std::nullopt;
  auto plain = aesDecryptCBC(cipherText, config_protection::kKey, config_protection::kIv);
  if (!plain) return std::nullopt;
  if (auto inner = tryDecodeBase64(*plain)) {
    if (inner->size() >= 10) return std::move(*inner);
  } else if (plain->size() >= 10) {
    return std::move(*plain);
  }
  if (isValidConfig(*plain)) return std::move(*plain);
  return std::nullopt;
}

std::optional<std::string> ObfuscatedAttempt(std::string_view input) {
  if (input.empty()) return std::nullopt;
  std::string mapped(input);
  for (char& c : mapped) {
    const char standard = kReverseTable[static_cast<uint8_t>(c)];
    if (standard != 0) c = standard;
  }
  auto decoded = base64::DecodeString(mapped, base64::StdEncoding);
  if (decoded && !decoded->empty() && isValidConfig(*decoded)) return std::move(*decoded);
  return std::nullopt;
}

bool Accepted(const std::string& candidate, std::string_view input) {
  return isValidConfig(candidate) && candidate != input;
}

}  // namespace

std::string DecodeAESBase64(std::string input) {
  auto decoded = AesAttempt(input);
  return decoded ? std::move(*decoded) : std::move(input);
}

std::string DecodeObfuscatedBase64(std::string input) {
  auto decoded = ObfuscatedAttempt(input);
  return decoded ? std::move(*decoded) : std::move(input);
}

std::string DecryptConfig(std::string input) {
  if (input.empty() || isYAMLConfig(input)) return input;
  if (auto candidate = AesAttempt(input); candidate && Accepted(*candidate, input)) {
    return std::move(*candidate);
  }
  if (auto candidate = tryDecodeBase64(input); candidate && Accepted(*candidate, input)) {
    return std::move(*candidate);
  }
  if (auto candidate = ObfuscatedAttempt(input); candidate && Accepted(*candidate, input)) {
    return std::move(*candidate);
  }
  return input;
}

}  // namespace tessik::convert
