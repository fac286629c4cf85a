#include "component/geodata/strmatcher/mph_matcher.h"

#include <xxhash.h>

#include <algorithm>
#include <random>

#include "common/text/unicode.h"

namespace tessik::strmatcher {

namespace {

constexpr uint32_t kPrime = 16777619;

// A key fixed for the process, so table layouts cannot be aimed at from outside.
uint64_t ProcessKey() {
  static const uint64_t key = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return key;
}

uint64_t SeededHash(std::string_view text, uint32_t seed) {
  return XXH3_64bits_withSeed(text.data(), text.size(), ProcessKey() ^ seed);
}

uint32_t TableSize(size_t n) {
  uint32_t size = 1;
  while (size <= n) size <<= 1;
  return size;
}

}  // namespace

uint32_t RollingHash(std::string_view text) {
  uint32_t h = 0;
  for (size_t i = text.size(); i-- > 0;) h = h * kPrime + static_cast<unsigned char>(text[i]);
  return h;
}

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::Substr:
      if (!ac_) ac_.emplace();
      ac_->Add(pattern);
      return count_;
    case Type::Regex: {
      auto m = New(Type::Regex, pattern);
      if (!m) return Fail(m.error());
      otherMatchers_.push_back({std::move(*m), count_});
      return count_;
    }
    case Type::Full:
    case Type::Domain: {
      std::string key = text::ToLower(pattern);
      const uint32_t h = RollingHash(key);
      if (type == Type::Domain) ruleMap_["." + key] = h * kPrime + '.';
      ruleMap_[std::move(key)] = h;
      return count_;
    }
  }
  return Fail("Unknown type");
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  if (ruleMap_.empty()) ruleMap_.emplace("empty___", RollingHash("empty___"));
  const size_t n = ruleMap_.size();
  const uint32_t size0 = n / 4 <= 1 ? 1 : TableSize(n / 4);
  const uint32_t size1 = n <= 1 ? 1 : TableSize(n);
  level0_.assign(size0, 0);
  level0Mask_ = size0 - 1;
  level1_.assign(size1, 0);
  level1Mask_ = size1 - 1;

  std::vector<std::vector<uint32_t>> buckets(size0);
  rules_.reserve(n);
  for (auto& [key, hash] : ruleMap_) {
    buckets[hash & level0Mask_].push_back(static_cast<uint32_t>(rules_.size()));
    rules_.push_back(key);
  }
  ruleMap_ = {};
  std::vector<uint32_t> order;
  for (uint32_t b = 0; b < size0; ++b) {
    if (!buckets[b].empty()) order.push_back(b);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  std::vector<uint8_t> occupied(size1, 0);
  std::vector<uint32_t> taken;
  for (uint32_t b : order) {
    for (uint32_t seed = 0;; ++seed) {
      taken.clear();
      bool placed = true;
      for (uint32_t index : buckets[b]) {
        const uint32_t slot = static_cast<uint32_t>(SeededHash(rules_[index], seed)) & level1Mask_;
        if (occupied[slot]) {
          placed = false;
          break;
        }
        occupied[slot] = 1;
        taken.push_back(slot);
        level1_[slot] = index;
      }
      if (placed) {
        level0_[b] = seed;
        break;
      }
      for (uint32_t slot : taken) occupied[slot] = 0;
    }
  }
}

bool MphMatcherGroup::Lookup(uint32_t hash, std::string_view text) const {
  const uint32_t seed = level0_[hash & level0Mask_];
  const uint32_t slot = static_cast<uint32_t>(SeededHash(text, seed)) & level1Mask_;
  return rules_[level1_[slot]] == text;
}

bool MphMatcherGroup::MatchAny(std::string_view text) const {
  uint32_t h = 0;
  for (size_t i = text.size(); i-- > 0;) {
    h = h * kPrime + static_cast<unsigned char>(text[i]);
    if (text[i] == '.' && Lookup(h, text.substr(i))) return true;
  }
  if (Lookup(h, text)) return true;
  if (ac_ && ac_->Match(text)) return true;
  for (const auto& other : otherMatchers_) {
    if (other.matcher->Match(text)) return true;
  }
  return false;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view text) const {
  // Every pattern of the group carries the one identifier.
  if (MatchAny(text)) return {count_};
  return {};
}

size_t MphMatcherGroup::MemoryBytes() const {
  size_t bytes = sizeof(*this) + level0_.capacity() * 4 + level1_.capacity() * 4 +
                 rules_.capacity() * sizeof(std::string);
  for (const auto& r : rules_) bytes += r.capacity() > 15 ? r.capacity() + 1 : 0;
  if (ac_) bytes += ac_->NodeCount() * (ACAutomaton::kClasses * 4 + 5);
  return bytes;
}

}  // namespace tessik::strmatcher
