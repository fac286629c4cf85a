#include "transport/anytls/padding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstring>

#include "common/pool/alloc.h"

namespace tessik::anytls {

namespace {

constexpr std::string_view kDefaultScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

constexpr size_t kFrameHeader = 7;
// The authentication packet's buffer after the digest and the length field.
constexpr uint16_t kMaxAuthPadding = 16384 - 32 - 2;

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Uniform in [low, high).
int64_t RandomIn(int64_t low, int64_t high) {
  const uint64_t span = static_cast<uint64_t>(high - low);
  const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  uint64_t r = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r)) != 1) r = 0;
  } while (r >= limit);
  return low + static_cast<int64_t>(r % span);
}

}  // namespace

std::string ToBytes(const StringMap& map) {
  std::string out;
  for (const auto& [key, value] : map) {
    if (!out.empty()) out += '\n';
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view text) {
  StringMap map;
  while (true) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (size_t eq = line.find('='); eq != std::string_view::npos) {
      map.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return map;
}

std::string_view DefaultPaddingScheme() {
  return kDefaultScheme;
}

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : std::span(digest, length)) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::shared_ptr<const PaddingFactory> PaddingFactory::New(std::string_view scheme) {
  auto factory = std::make_shared<PaddingFactory>();
  factory->raw_ = std::string(scheme);
  factory->md5_ = Md5Hex(scheme);
  factory->scheme_ = StringMapFromBytes(scheme);
  if (factory->scheme_.empty()) return nullptr;
  auto stop = factory->scheme_.find("stop");
  if (stop == factory->scheme_.end()) return nullptr;
  auto value = ParseInt(stop->second);
  if (!value) return nullptr;
  factory->stop_ = static_cast<uint32_t>(*value);
  return factory;
}

std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t pkt) const {
  std::vector<int64_t> sizes;
  auto line = scheme_.find(std::to_string(pkt));
  if (line == scheme_.end()) return sizes;
  std::string_view items = line->second;
  while (true) {
    size_t comma = items.find(',');
    std::string_view item = items.substr(0, comma);
    if (item == "c") {
      sizes.push_back(kCheckMark);
    } else if (size_t dash = item.find('-', 1); dash != std::string_view::npos) {
      auto a = ParseInt(item.substr(0, dash));
      auto b = ParseInt(item.substr(dash + 1));
      if (a && b) {
        int64_t low = std::min(*a, *b);
        int64_t high = std::max(*a, *b);
        // A Padding frame's length has 16 bits: a larger size cannot be filled.
        if (low > 0 && high <= kMaxRecordItem) {
          sizes.push_back(low == high ? low : RandomIn(low, high));
        }
      }
    }
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  return sizes;
}

bool UpdatePaddingScheme(std::string_view scheme, PaddingSlot& slot) {
  auto factory = PaddingFactory::New(scheme);
  if (!factory) return false;
  slot.Store(std::move(factory));
  return true;
}

uint16_t AuthPaddingLength(const PaddingFactory& factory) {
  auto sizes = factory.GenerateRecordPayloadSizes(0);
  if (sizes.empty() || sizes.front() <= 0) return 0;
  return static_cast<uint16_t>(std::min<int64_t>(sizes.front(), kMaxAuthPadding));
}

Task<Status> WriteShaped(const PaddingFactory& factory, uint32_t pkt,
                         std::span<const uint8_t> bytes, net::Conn& conn) {
  for (int64_t size : factory.GenerateRecordPayloadSizes(pkt)) {
    if (size == kCheckMark) {
      if (bytes.empty()) break;
      continue;
    }
    const auto s = static_cast<size_t>(size);
    if (s < bytes.size()) {
      auto n = co_await conn.Write(bytes.first(s));
      if (!n) co_return Fail(n.error());
      bytes = bytes.subspan(s);
      continue;
    }
    // The record holds what remains, filled up to its size when a Padding frame fits.
    const size_t pad = s - bytes.size();
    const size_t fill = bytes.empty() ? s + kFrameHeader : (pad >= 8 ? pad : 0);
    pool::ScopedSlice record(bytes.size() + fill);
    if (!bytes.empty()) std::memcpy(record.data(), bytes.data(), bytes.size());
    if (fill > 0) {
      uint8_t* frame = record.data() + bytes.size();
      const size_t payload = fill - kFrameHeader;
      std::memset(frame, 0, fill);
      frame[5] = static_cast<uint8_t>(payload >> 8);
      frame[6] = static_cast<uint8_t>(payload);
    }
    auto n = co_await conn.Write(record.Span());
    if (!n) co_return Fail(n.error());
    bytes = {};
  }
  if (!bytes.empty()) {
    auto n = co_await conn.Write(bytes);
    if (!n) co_return Fail(n.error());
  }
  co_return Status{};
}

}  // namespace tessik::anytls
