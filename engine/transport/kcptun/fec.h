#pragma once
// Reed-Solomon forward error correction of KCP packets: a group is `data` data shards and
// `parity` parity shards, numbered consecutively. A data shard is the sequence number (4 bytes,
// little-endian), type 0xf1 (2 bytes) and a size of 2 bytes that counts itself, then the KCP
// packet; a parity shard has type 0xf2 and the parity over the group's shards from their size
// field on, each padded with zeros to the longest. The code is the systematic one whose matrix
// is a Vandermonde matrix times the inverse of its top square, over GF(2^8) with x^8 + x^4 +
// x^3 + x^2 + 1.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace tessik::kcptun {

inline constexpr size_t kFecHeaderPlusSize = 8;

class ReedSolomon {
 public:
  ReedSolomon(int data, int parity);
  // The parity shards of `shards` (all of one length).
  void Encode(const std::vector<std::vector<uint8_t>>& shards,
              std::vector<std::vector<uint8_t>>& parity) const;
  // Fills in the missing data shards (`present` false) from any `data` present shards, all of
  // one length; false when fewer than `data` are present.
  bool Reconstruct(std::vector<std::vector<uint8_t>>& shards,
                   const std::vector<bool>& present) const;

 private:
  int data_, parity_;
  std::vector<std::vector<uint8_t>> matrix_;  // total x data
};

class FecEncoder {
 public:
  FecEncoder(int data, int parity);
  // The shard of `packet` (its header written into the 8 bytes before the KCP packet in
  // `shard`), and after every `data` of them the group's parity shards in `parity`.
  void Encode(std::vector<uint8_t>& shard, std::vector<std::vector<uint8_t>>& parity);

 private:
  int data_, parity_;
  ReedSolomon rs_;
  uint32_t next_ = 0;
  uint32_t paws_;
  std::vector<std::vector<uint8_t>> cache_;
};

class FecDecoder {
 public:
  FecDecoder(int data, int parity);
  // The KCP packets a received shard gives: its own for a data shard, and the ones recovered
  // when it completes what the group needs.
  std::vector<std::vector<uint8_t>> Decode(std::span<const uint8_t> shard);

 private:
  struct Group {
    std::vector<std::vector<uint8_t>> shards;
    std::vector<bool> present;
    int count = 0;
    bool done = false;
  };
  int data_, parity_;
  ReedSolomon rs_;
  std::map<uint32_t, Group> groups_;
};

}  // namespace tessik::kcptun
