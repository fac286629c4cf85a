#include "transport/kcptun/fec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/buf/little_endian.h"

namespace tessik::kcptun {

namespace {

constexpr uint16_t kTypeData = 0xf1;
constexpr uint16_t kTypeParity = 0xf2;
constexpr size_t kFecHeader = 6;
// Groups kept for recovery; older ones are dropped as new ones arrive.
constexpr size_t kMaxGroups = 64;

struct Gf {
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  Gf() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
  uint8_t Mul(uint8_t a, uint8_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp[log[a] + log[b]];
  }
  uint8_t Inv(uint8_t a) const { return exp[255 - log[a]]; }
  uint8_t Pow(uint8_t a, int n) const {
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[(log[a] * n) % 255];
  }
};

const Gf& Field() {
  static const Gf gf;
  return gf;
}

using Matrix = std::vector<std::vector<uint8_t>>;

// The inverse of a square matrix by Gauss-Jordan elimination; false when it is singular.
bool Invert(Matrix m, Matrix& out) {
  const Gf& gf = Field();
  const size_t n = m.size();
  out.assign(n, std::vector<uint8_t>(n, 0));
  for (size_t i = 0; i < n; ++i) out[i][i] = 1;
  for (size_t c = 0; c < n; ++c) {
    size_t pivot = c;
    while (pivot < n && m[pivot][c] == 0) ++pivot;
    if (pivot == n) return false;
    std::swap(m[c], m[pivot]);
    std::swap(out[c], out[pivot]);
    const uint8_t inv = gf.Inv(m[c][c]);
    for (size_t k = 0; k < n; ++k) {
      m[c][k] = gf.Mul(m[c][k], inv);
      out[c][k] = gf.Mul(out[c][k], inv);
    }
    for (size_t r = 0; r < n; ++r) {
      if (r == c || m[r][c] == 0) continue;
      const uint8_t f = m[r][c];
      for (size_t k = 0; k < n; ++k) {
        m[r][k] ^= gf.Mul(f, m[c][k]);
        out[r][k] ^= gf.Mul(f, out[c][k]);
      }
    }
  }
  return true;
}

// out ^= f * in, bytewise.
void MulAdd(uint8_t f, std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (f == 0) return;
  const Gf& gf = Field();
  const int lf = gf.log[f];
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != 0) out[i] ^= gf.exp[lf + gf.log[in[i]]];
  }
}

}  // namespace

ReedSolomon::ReedSolomon(int data, int parity) : data_(data), parity_(parity) {
  const Gf& gf = Field();
  const int total = data + parity;
  Matrix vm(total, std::vector<uint8_t>(data));
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data; ++c) vm[r][c] = gf.Pow(static_cast<uint8_t>(r), c);
  }
  Matrix top(vm.begin(), vm.begin() + data), inv;
  Invert(top, inv);
  matrix_.assign(total, std::vector<uint8_t>(data, 0));
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data; ++c) {
      uint8_t v = 0;
      for (int k = 0; k < data; ++k) v ^= gf.Mul(vm[r][k], inv[k][c]);
      matrix_[r][c] = v;
    }
  }
}

void ReedSolomon::Encode(const Matrix& shards, Matrix& parity) const {
  const size_t len = shards.empty() ? 0 : shards[0].size();
  parity.assign(parity_, std::vector<uint8_t>(len, 0));
  for (int p = 0; p < parity_; ++p) {
    for (int d = 0; d < data_; ++d) MulAdd(matrix_[data_ + p][d], shards[d], parity[p]);
  }
}

bool ReedSolomon::Reconstruct(Matrix& shards, const std::vector<bool>& present) const {
  std::vector<int> rows;
  for (int i = 0; i < data_ + parity_ && static_cast<int>(rows.size()) < data_; ++i) {
    if (present[i]) rows.push_back(i);
  }
  if (static_cast<int>(rows.size()) < data_) return false;
  Matrix sub, inv;
  for (int r : rows) sub.push_back(matrix_[r]);
  if (!Invert(sub, inv)) return false;
  const size_t len = shards[rows[0]].size();
  for (int d = 0; d < data_; ++d) {
    if (present[d]) continue;
    shards[d].assign(len, 0);
    for (int k = 0; k < data_; ++k) MulAdd(inv[d][k], shards[rows[k]], shards[d]);
  }
  return true;
}

FecEncoder::FecEncoder(int data, int parity)
    : data_(data),
      parity_(parity),
      rs_(data, parity),
      paws_(0xffffffffu / static_cast<uint32_t>(data + parity) *
            static_cast<uint32_t>(data + parity)) {}

void FecEncoder::Encode(std::vector<uint8_t>& shard, Matrix& parity) {
  parity.clear();
  buf::PutLe32(shard.data(), next_);
  buf::PutLe16(shard.data() + 4, kTypeData);
  buf::PutLe16(shard.data() + 6, static_cast<uint16_t>(shard.size() - kFecHeader));
  next_ = (next_ + 1) % paws_;
  cache_.emplace_back(shard.begin() + kFecHeader, shard.end());
  if (static_cast<int>(cache_.size()) < data_) return;
  size_t maxLen = 0;
  for (const auto& s : cache_) maxLen = std::max(maxLen, s.size());
  for (auto& s : cache_) s.resize(maxLen, 0);
  Matrix codes;
  rs_.Encode(cache_, codes);
  cache_.clear();
  for (auto& code : codes) {
    std::vector<uint8_t> p(kFecHeader + code.size());
    buf::PutLe32(p.data(), next_);
    buf::PutLe16(p.data() + 4, kTypeParity);
    std::memcpy(p.data() + kFecHeader, code.data(), code.size());
    next_ = (next_ + 1) % paws_;
    parity.push_back(std::move(p));
  }
}

FecDecoder::FecDecoder(int data, int parity) : data_(data), parity_(parity), rs_(data, parity) {}

std::vector<std::vector<uint8_t>> FecDecoder::Decode(std::span<const uint8_t> shard) {
  std::vector<std::vector<uint8_t>> out;
  if (shard.size() < kFecHeader + 2) return out;
  const uint32_t seq = static_cast<uint32_t>(shard[0]) | static_cast<uint32_t>(shard[1]) << 8 |
                       static_cast<uint32_t>(shard[2]) << 16 |
                       static_cast<uint32_t>(shard[3]) << 24;
  const uint16_t type = static_cast<uint16_t>(shard[4] | shard[5] << 8);
  if (type != kTypeData && type != kTypeParity) return out;
  auto body = shard.subspan(kFecHeader);
  if (type == kTypeData) {
    const size_t size = static_cast<size_t>(body[0] | body[1] << 8);
    if (size >= 2 && size <= body.size()) {
      out.emplace_back(body.begin() + 2, body.begin() + static_cast<ptrdiff_t>(size));
    }
  }
  const uint32_t total = static_cast<uint32_t>(data_ + parity_);
  const uint32_t begin = seq - seq % total;
  const uint32_t index = seq % total;
  auto [it, fresh] = groups_.try_emplace(begin);
  Group& g = it->second;
  if (fresh) {
    g.shards.resize(total);
    g.present.assign(total, false);
    while (groups_.size() > kMaxGroups) groups_.erase(groups_.begin());
    if (groups_.find(begin) == groups_.end()) return out;
  }
  if (g.done || g.present[index]) return out;
  g.shards[index].assign(body.begin(), body.end());
  g.present[index] = true;
  ++g.count;
  int dataPresent = 0;
  for (int i = 0; i < data_; ++i) dataPresent += g.present[i] ? 1 : 0;
  if (dataPresent == data_) {
    g.done = true;
    return out;
  }
  if (g.count < data_) return out;
  // Enough shards for the missing data: all are padded to the longest (a parity shard's).
  size_t maxLen = 0;
  for (uint32_t i = 0; i < total; ++i) {
    if (g.present[i]) maxLen = std::max(maxLen, g.shards[i].size());
  }
  for (uint32_t i = 0; i < total; ++i) {
    if (g.present[i]) g.shards[i].resize(maxLen, 0);
  }
  auto shards = g.shards;
  if (rs_.Reconstruct(shards, g.present)) {
    for (int i = 0; i < data_; ++i) {
      if (g.present[i]) continue;
      const auto& s = shards[i];
      if (s.size() < 2) continue;
      const size_t size = static_cast<size_t>(s[0] | s[1] << 8);
      if (size >= 2 && size <= s.size()) out.emplace_back(s.begin() + 2, s.begin() + size);
    }
  }
  g.done = true;
  g.shards.clear();
  return out;
}

}  // namespace tessik::kcptun
