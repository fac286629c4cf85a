#include "component/trie/domain_set.h"

#include <gtest/gtest.h>

#include <random>

#include "common/utils/byte_order.h"

namespace tessik::trie {
namespace {

std::shared_ptr<DomainSet> SetOf(std::initializer_list<std::string_view> patterns) {
  DomainTrie<bool> t;
  for (auto p : patterns) EXPECT_TRUE(t.Insert(p, true)) << p;
  return NewDomainSet(t);
}

std::shared_ptr<DomainSet> RoundTrip(const DomainSet& set) {
  std::string bin;
  set.WriteBin(bin);
  utils::ByteReader reader(std::span(reinterpret_cast<const uint8_t*>(bin.data()), bin.size()));
  auto read = ReadDomainSetBin(reader);
  EXPECT_TRUE(read) << read.error().Text();
  return read ? *read : nullptr;
}

TEST(DomainSet, AnswersLikeItsPatterns) {
  struct Case {
    std::vector<std::string_view> patterns;
    std::vector<std::string_view> yes, no;
  } cases[] = {
      {{"example.com"}, {"example.com", "EXAMPLE.com"}, {"a.example.com", "xample.com", ""}},
      {{"+.example.com"}, {"example.com", "a.example.com", "a.b.example.com"}, {"badexample.com"}},
      {{".example.com"}, {"a.example.com"}, {"example.com"}},
      {{"*.example.com"}, {"a.example.com"}, {"a.b.example.com", "example.com"}},
      {{"a.*.example.com"}, {"a.x.example.com"}, {"a.example.com", "b.x.example.com"}},
      // The key ends at a node that ends nothing: the wildcard still answers, as the trie does.
      {{"*.example.com", "bb.example.com"},
       {"b.example.com", "bc.example.com", "bb.example.com"},
       {"example.com"}},
      {{"bücher.test"}, {"BÜCHER.test", "bücher.test"}, {"bucher.test"}},
  };
  for (const auto& c : cases) {
    DomainTrie<bool> t;
    for (auto p : c.patterns) ASSERT_TRUE(t.Insert(p, true));
    auto built = NewDomainSet(t);
    ASSERT_NE(built, nullptr);
    auto read = RoundTrip(*built);
    ASSERT_NE(read, nullptr);
    for (const auto* set : {built.get(), read.get()}) {
      for (auto n : c.yes) EXPECT_TRUE(set->Has(n)) << c.patterns[0] << " / " << n;
      for (auto n : c.no) EXPECT_FALSE(set->Has(n)) << c.patterns[0] << " / " << n;
    }
  }
  EXPECT_EQ(NewDomainSet(DomainTrie<bool>()), nullptr);
}

TEST(DomainSet, ReadsTheDocumentedExampleAndRefusesInconsistentSections) {
  // One exact entry a.b: key b.a, nodes 0..3, bitmap 0,1,0,1,0,1,1, node 3 ends the key.
  const std::string good =
      std::string("\x01", 1) + std::string("\0\0\0\0\0\0\0\x01", 8) +
      std::string("\0\0\0\0\0\0\0\x08", 8) + std::string("\0\0\0\0\0\0\0\x01", 8) +
      std::string("\0\0\0\0\0\0\0\x6a", 8) + std::string("\0\0\0\0\0\0\0\x03", 8) + "b.a";
  auto read = [](std::string bin) {
    utils::ByteReader r(std::span(reinterpret_cast<const uint8_t*>(bin.data()), bin.size()));
    return ReadDomainSetBin(r);
  };
  auto set = read(good);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_TRUE((*set)->Has("a.b"));
  EXPECT_FALSE((*set)->Has("b"));
  std::string built;
  SetOf({"a.b"})->WriteBin(built);
  EXPECT_EQ(built, good);

  struct Bad {
    const char* what;
    size_t offset;
    std::string bytes;
    std::string error;
  } bad[] = {
      {"version", 0, std::string("\x02", 1), "version is invalid"},
      {"zero leaves", 1, std::string(8, '\0'), "length is invalid"},
      {"huge leaves", 1, std::string("\0\0\x01\0\0\0\0\0", 8), "EOF"},
      {"leaf past the last node", 9, std::string("\0\0\0\0\0\0\0\x10", 8), "length is invalid"},
      {"an extra 1 bit", 25, std::string("\0\0\0\0\0\0\0\x6b", 8), "length is invalid"},
      {"labels short", 33, std::string("\0\0\0\0\0\0\0\x02", 8), "length is invalid"},
  };
  for (const auto& b : bad) {
    std::string bin = good;
    bin.replace(b.offset, b.bytes.size(), b.bytes);
    auto r = read(bin);
    ASSERT_FALSE(r) << b.what;
    EXPECT_EQ(r.error().Text(), b.error) << b.what;
  }
  EXPECT_FALSE(read(good.substr(0, good.size() - 1)));
}

// Random names over a small alphabet, so patterns and names collide often.
std::string RandomName(std::mt19937& rng, int maxLabels) {
  static constexpr std::string_view kLetters = "abc";
  std::uniform_int_distribution<int> labels(1, maxLabels), len(1, 3), letter(0, 2);
  std::string out;
  const int n = labels(rng);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    const int l = len(rng);
    for (int k = 0; k < l; ++k) out += kLetters[letter(rng)];
  }
  return out;
}

TEST(DomainSet, AgreesWithTheTrieOnRandomSets) {
  std::mt19937 rng(20240514);
  for (int round = 0; round < 2; ++round) {
    DomainTrie<bool> trie;
    const int patterns = round == 0 ? 100000 : 2000;
    std::uniform_int_distribution<int> form(0, 9);
    for (int i = 0; i < patterns; ++i) {
      std::string p = RandomName(rng, 4);
      switch (form(rng)) {
        case 0:
          p = "+." + p;
          break;
        case 1:
          p = "." + p;
          break;
        case 2:
          p = "*." + p;
          break;
        default:
          break;
      }
      ASSERT_TRUE(trie.Insert(p, true));
    }
    auto set = NewDomainSet(trie);
    ASSERT_NE(set, nullptr);
    for (int i = 0; i < 20000; ++i) {
      const std::string name = RandomName(rng, 5);
      ASSERT_EQ(set->Has(name), trie.Search(name) != nullptr) << name;
    }
  }
}

}  // namespace
}  // namespace tessik::trie
