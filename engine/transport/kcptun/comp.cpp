#include "transport/kcptun/comp.h"

#include <snappy.h>

#include <array>
#include <cstring>

#include "common/buf/little_endian.h"
#include "common/net/io.h"

namespace tessik::kcptun {

namespace {

constexpr size_t kMaxBlock = 65536;
constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkUncompressed = 0x01;
constexpr uint8_t kChunkPadding = 0xfe;
constexpr uint8_t kChunkStreamId = 0xff;
constexpr std::array<uint8_t, 10> kStreamId = {0xff, 0x06, 0x00, 0x00, 's',
                                               'N',  'a',  'P',  'p',  'Y'};
// A chunk's body: its checksum and at most a compressed block.
constexpr size_t kMaxChunkBody = 4 + 76490;

const std::array<uint32_t, 256>& Crc32cTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82f63b78u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

const Error& ErrCorrupt() {
  static const Error& e = *new Error(Error::Sentinel("snappy: corrupt input"));
  return e;
}

}  // namespace

uint32_t MaskedCrc32c(std::span<const uint8_t> bytes) {
  const auto& t = Crc32cTable();
  uint32_t c = 0xffffffffu;
  for (uint8_t b : bytes) c = t[(c ^ b) & 0xff] ^ (c >> 8);
  c = ~c;
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

net::Awaitable<Result<size_t>> CompStream::Write(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out;
  if (!headerWritten_) {
    out.insert(out.end(), kStreamId.begin(), kStreamId.end());
    headerWritten_ = true;
  }
  std::string compressed;
  for (size_t at = 0; at < bytes.size(); at += kMaxBlock) {
    auto block = bytes.subspan(at, std::min(kMaxBlock, bytes.size() - at));
    snappy::Compress(reinterpret_cast<const char*>(block.data()), block.size(), &compressed);
    // Stored as it is unless compressing saves at least an eighth.
    const bool stored = compressed.size() >= block.size() - block.size() / 8;
    const size_t bodyLen = 4 + (stored ? block.size() : compressed.size());
    size_t head = out.size();
    out.resize(head + 4 + bodyLen);
    uint8_t* p = out.data() + head;
    p[0] = stored ? kChunkUncompressed : kChunkCompressed;
    p[1] = static_cast<uint8_t>(bodyLen);
    p[2] = static_cast<uint8_t>(bodyLen >> 8);
    p[3] = static_cast<uint8_t>(bodyLen >> 16);
    buf::PutLe32(p + 4, MaskedCrc32c(block));
    if (stored) {
      std::memcpy(p + 8, block.data(), block.size());
    } else {
      std::memcpy(p + 8, compressed.data(), compressed.size());
    }
  }
  if (out.empty()) co_return size_t{0};
  auto written = co_await conn_->Write(out);
  if (!written) co_return Fail(written.error());
  co_return bytes.size();
}

net::Awaitable<Result<size_t>> CompStream::Read(std::span<uint8_t> buffer) {
  if (buffer.empty()) co_return size_t{0};
  while (decodedAt_ == decoded_.size()) {
    uint8_t head[4];
    if (auto st = co_await net::ReadFull(*conn_, head); !st) co_return Fail(st.error());
    const size_t len = static_cast<size_t>(head[1] | head[2] << 8 | head[3] << 16);
    if (!headerRead_ && head[0] != kChunkStreamId) co_return Fail(ErrCorrupt());
    if (len > kMaxChunkBody) co_return Fail(ErrCorrupt());
    std::vector<uint8_t> body(len);
    if (len > 0) {
      if (auto st = co_await net::ReadFull(*conn_, body); !st) co_return Fail(st.error());
    }
    const uint8_t type = head[0];
    if (type == kChunkStreamId) {
      if (len != 6 || std::memcmp(body.data(), kStreamId.data() + 4, 6) != 0) {
        co_return Fail(ErrCorrupt());
      }
      headerRead_ = true;
      continue;
    }
    if (type == kChunkCompressed || type == kChunkUncompressed) {
      if (len < 4) co_return Fail(ErrCorrupt());
      const uint32_t sum = static_cast<uint32_t>(body[0]) | static_cast<uint32_t>(body[1]) << 8 |
                           static_cast<uint32_t>(body[2]) << 16 |
                           static_cast<uint32_t>(body[3]) << 24;
      const char* data = reinterpret_cast<const char*>(body.data() + 4);
      const size_t dataLen = len - 4;
      decoded_.clear();
      decodedAt_ = 0;
      if (type == kChunkCompressed) {
        size_t n = 0;
        if (!snappy::GetUncompressedLength(data, dataLen, &n) || n > kMaxBlock) {
          co_return Fail(ErrCorrupt());
        }
        decoded_.resize(n);
        if (!snappy::RawUncompress(data, dataLen, reinterpret_cast<char*>(decoded_.data()))) {
          decoded_.clear();
          co_return Fail(ErrCorrupt());
        }
      } else {
        if (dataLen > kMaxBlock) co_return Fail(ErrCorrupt());
        decoded_.assign(body.begin() + 4, body.end());
      }
      if (MaskedCrc32c(decoded_) != sum) {
        decoded_.clear();
        co_return Fail(ErrCorrupt());
      }
      continue;
    }
    // Reserved unskippable chunks are an error; skippable ones and padding are passed over.
    if (type < 0x80) co_return Fail(ErrCorrupt());
    (void)kChunkPadding;
  }
  const size_t n = std::min(buffer.size(), decoded_.size() - decodedAt_);
  std::memcpy(buffer.data(), decoded_.data() + decodedAt_, n);
  decodedAt_ += n;
  co_return n;
}

}  // namespace tessik::kcptun
