#include "common/base64/base64.h"

#include <array>

namespace tessik::base64 {

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable(std::string_view alphabet) {
  std::array<uint8_t, 256> table{};
  for (uint8_t& entry : table) entry = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

constexpr auto kStdTable = MakeDecodeTable(kStdAlphabet);
constexpr auto kUrlTable = MakeDecodeTable(kUrlAlphabet);

bool IsLineBreak(char c) {
  return c == '\n' || c == '\r';
}

std::string EncodeBytes(Encoding encoding, const uint8_t* data, size_t size) {
  const std::string_view alphabet =
      encoding.alphabet == Alphabet::URL ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const size_t left = size - i;
  if (left == 0) return out;
  uint32_t n = uint32_t(data[i]) << 16;
  if (left == 2) n |= uint32_t(data[i + 1]) << 8;
  out.push_back(alphabet[(n >> 18) & 63]);
  out.push_back(alphabet[(n >> 12) & 63]);
  if (left == 2) out.push_back(alphabet[(n >> 6) & 63]);
  if (encoding.padded) out.append(left == 2 ? 1 : 2, '=');
  return out;
}

}  // namespace

std::string Encode(std::string_view bytes, Encoding encoding) {
  return EncodeBytes(encoding, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Encode(std::span<const uint8_t> bytes, Encoding encoding) {
  return EncodeBytes(encoding, bytes.data(), bytes.size());
}

Decoded DecodePrefix(std::string_view text, Encoding encoding) {
  const auto& table = encoding.alphabet == Alphabet::URL ? kUrlTable : kStdTable;
  Decoded result;
  // Every quantum of four characters gives at most three bytes.
  result.bytes.resize(text.size() / 4 * 3 + 3);
  char* out = result.bytes.data();
  size_t written = 0;
  auto finish = [&result, &written](bool ok, size_t offset) {
    result.bytes.resize(written);
    result.ok = ok;
    result.errorOffset = ok ? 0 : offset;
    return std::move(result);
  };
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  size_t si = 0;
  while (true) {
    // Whole quanta of four alphabet characters, the common case, without any branch per
    // character; line breaks, padding, faults and the end take the careful path below.
    while (si + 4 <= text.size()) {
      const uint32_t a = table[in[si]], b = table[in[si + 1]], c = table[in[si + 2]],
                     d = table[in[si + 3]];
      if ((a | b | c | d) & 0x80) break;
      const uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
      out[written] = static_cast<char>(n >> 16);
      out[written + 1] = static_cast<char>(n >> 8);
      out[written + 2] = static_cast<char>(n);
      written += 3;
      si += 4;
    }
    std::array<uint8_t, 4> quantum{};
    size_t have = 0;
    bool end = false;
    while (have < 4) {
      if (si == text.size()) {
        if (have == 0) return finish(true, 0);
        if (have == 1 || encoding.padded) return finish(false, si - have);
        end = true;
        break;
      }
      const char c = text[si++];
      const uint8_t v = table[static_cast<uint8_t>(c)];
      if (v != kInvalid) {
        quantum[have++] = v;
        continue;
      }
      if (IsLineBreak(c)) continue;
      if (c != '=' || !encoding.padded) return finish(false, si - 1);
      // Padding: only after two or three characters of the last quantum.
      if (have < 2) return finish(false, si - 1);
      if (have == 2) {
        while (si < text.size() && IsLineBreak(text[si])) ++si;
        if (si == text.size()) return finish(false, text.size());
        if (text[si] != '=') return finish(false, si - 1);
        ++si;
      }
      while (si < text.size() && IsLineBreak(text[si])) ++si;
      end = true;
      break;
    }
    const uint32_t n = (uint32_t(quantum[0]) << 18) | (uint32_t(quantum[1]) << 12) |
                       (uint32_t(quantum[2]) << 6) | quantum[3];
    out[written++] = static_cast<char>(n >> 16);
    if (have >= 3) out[written++] = static_cast<char>(n >> 8);
    if (have == 4) out[written++] = static_cast<char>(n);
    if (end) return finish(si == text.size(), si);
  }
}

Result<std::string> DecodeString(std::string_view text, Encoding encoding) {
  Decoded decoded = DecodePrefix(text, encoding);
  if (!decoded.ok) return Fail(Errorf("illegal base64 data at input byte {}", decoded.errorOffset));
  return std::move(decoded.bytes);
}

Result<std::vector<uint8_t>> Decode(std::string_view text, Encoding encoding) {
  auto decoded = DecodeString(text, encoding);
  if (!decoded) return Fail(decoded.error());
  return std::vector<uint8_t>(decoded->begin(), decoded->end());
}

}  // namespace tessik::base64
