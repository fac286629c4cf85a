#include "common/utils/uuid.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>

#include "common/utils/hex.h"

namespace tessik::utils {

namespace {

// Per-thread wyrand state, seeded once from the operating system. General-purpose only.
uint64_t FastRandom64() {
  thread_local uint64_t state = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }();
  state += 0xa0761d6478bd642fULL;
  const unsigned __int128 product =
      static_cast<unsigned __int128>(state) * (state ^ 0xe7037ed1a0b428dbULL);
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

bool StartsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Decodes the 32-digit or the 36-character hyphenated form.
bool DecodeCore(std::string_view text, UUID& out) {
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return false;
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (hyphenated && (at == 8 || at == 13 || at == 18 || at == 23)) {
      if (text[at] != '-') return false;
      ++at;
    }
    const int high = HexDigitValue(text[at]);
    const int low = HexDigitValue(text[at + 1]);
    if (high < 0 || low < 0) return false;
    out.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    at += 2;
  }
  return true;
}

void SetVersionAndVariant(UUID& uuid, int version) {
  uuid.bytes[6] = static_cast<uint8_t>((uuid.bytes[6] & 0x0F) | (version << 4));
  uuid.bytes[8] = static_cast<uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 9562 variant
}

// 100 ns intervals between 1582-10-15 and 1970-01-01.
constexpr uint64_t kGregorianToUnix100ns = 0x01B21DD213814000ULL;

}  // namespace

void UnsafeRandRead(std::span<uint8_t> buffer) {
  uint64_t v = FastRandom64();
  for (size_t offset = 0; offset < buffer.size(); offset += 8) {
    v = (v ^ 0xa0761d6478bd642fULL) * 0xe7037ed1a0b428dbULL;
    const size_t chunk = std::min<size_t>(8, buffer.size() - offset);
    for (size_t i = 0; i < chunk; ++i) buffer[offset + i] ^= static_cast<uint8_t>(v >> (8 * i));
    v = (v << 32) | (v >> 32);
  }
}

uint64_t FastIntn(uint64_t n) {
  // Multiply-shift keeps the bias below 2^-64 * n, far below anything a choice can show.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(FastRandom64()) * n) >> 64);
}

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  AppendTo(out);
  return out;
}

void UUID::WriteTo(char* out) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t w = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[w++] = '-';
    out[w++] = kDigits[bytes[i] >> 4];
    out[w++] = kDigits[bytes[i] & 0x0F];
  }
}

void UUID::AppendTo(std::string& out) const {
  char text[kTextSize];
  WriteTo(text);
  out.append(text, kTextSize);
}

Result<UUID> UUID::FromString(std::string_view text) {
  std::string_view core = text;
  if (StartsWithFolded(core, "urn:uuid:")) {
    core.remove_prefix(9);
  } else if (core.size() >= 2 && core.front() == '{' && core.back() == '}') {
    core = core.substr(1, core.size() - 2);
  }
  UUID uuid;
  if (!DecodeCore(core, uuid)) return Fail(Errorf("invalid UUID format: {}", text));
  return uuid;
}

UUID NewUUIDV4() {
  UUID uuid;
  UnsafeRandRead(uuid.bytes);
  SetVersionAndVariant(uuid, 4);
  return uuid;
}

UUID NewUUIDV6() {
  static std::atomic<uint64_t> lastStamp{0};
  const auto sinceUnix =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
          std::chrono::system_clock::now().time_since_epoch());
  uint64_t stamp = (static_cast<uint64_t>(sinceUnix.count()) + kGregorianToUnix100ns) &
                   ((uint64_t{1} << 60) - 1);
  // Two ids made within one clock tick (or across a clock step back) still sort in order.
  uint64_t last = lastStamp.load();
  for (;;) {
    const uint64_t next = stamp > last ? stamp : last + 1;
    if (lastStamp.compare_exchange_weak(last, next)) {
      stamp = next;
      break;
    }
  }
  UUID uuid;
  const uint32_t high = static_cast<uint32_t>(stamp >> 28);
  const uint16_t mid = static_cast<uint16_t>(stamp >> 12);
  const uint16_t low = static_cast<uint16_t>(stamp & 0x0FFF);
  for (int i = 0; i < 4; ++i) uuid.bytes[i] = static_cast<uint8_t>(high >> (24 - 8 * i));
  uuid.bytes[4] = static_cast<uint8_t>(mid >> 8);
  uuid.bytes[5] = static_cast<uint8_t>(mid);
  uuid.bytes[6] = static_cast<uint8_t>(low >> 8);
  uuid.bytes[7] = static_cast<uint8_t>(low);
  UnsafeRandRead(std::span(uuid.bytes).subspan(8));
  SetVersionAndVariant(uuid, 6);
  return uuid;
}

UUID NewUUIDV5(const UUID& nameSpace, std::string_view name) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, nameSpace.bytes.data(), nameSpace.bytes.size()) == 1 &&
                  EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  UUID uuid;
  // SHA-1 is in OpenSSL's default provider; failing here means a broken installation.
  if (!ok || length < uuid.bytes.size()) std::abort();
  std::copy_n(digest, uuid.bytes.size(), uuid.bytes.begin());
  SetVersionAndVariant(uuid, 5);
  return uuid;
}

UUID UUIDMap(std::string_view text) {
  if (auto parsed = UUID::FromString(text)) return *parsed;
  return NewUUIDV5(kNilUUID, text);
}

}  // namespace tessik::utils
