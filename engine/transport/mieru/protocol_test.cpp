// The mieru wire format: metadata both ways, the keys' two-minute slots, the counting nonce
// and the traffic-pattern texts with the nonces they shape.

#include "transport/mieru/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/base64/base64.h"

namespace tessik::mieru {
namespace {

TEST(MieruProtocolTest, MetadataRoundTripsForBothLayouts) {
  Metadata session;
  session.type = ProtocolType::OpenSessionResponse;
  session.minutes = 29000000;
  session.session = 0xA1B2C3D4;
  session.seq = 7;
  session.status = 3;
  session.payloadLen = 513;
  session.suffix = 9;
  const auto sb = session.Encode();
  EXPECT_EQ(sb[0], 3);
  EXPECT_EQ(sb[6], 0xA1);  // session id right after the time stamp
  EXPECT_EQ(sb[14], 3);    // status
  EXPECT_EQ(sb[15] << 8 | sb[16], 513);
  EXPECT_EQ(sb[17], 9);

  Metadata data;
  data.type = ProtocolType::DataClientToServer;
  data.session = 5;
  data.seq = 9;
  data.unacked = 4;
  data.window = 256;
  data.fragment = 1;
  data.prefix = 2;
  data.payloadLen = 16384;
  data.suffix = 31;
  const auto db = data.Encode();
  EXPECT_EQ(db[22] << 8 | db[23], 16384);
  EXPECT_EQ(db[24], 31);
  for (const Metadata& m : {session, data}) {
    auto back = Metadata::Decode(m.Encode());
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->Encode(), m.Encode());
  }
  std::array<uint8_t, kMetadataSize> bad{};
  bad[0] = 10;
  EXPECT_EQ(Metadata::Decode(bad).error().Text(), "unknown protocol type 10");
}

TEST(MieruProtocolTest, KeysFollowTwoMinuteSlots) {
  const auto hashed = HashPassword("pass", "user");
  EXPECT_NE(hashed, HashPassword("user", "pass"));
  // 1200 s starts a slot; everything from 60 s before to 59 s after it rounds to it.
  const Key slot = KeyAt(hashed, 1200);
  EXPECT_EQ(KeyAt(hashed, 1140), slot);
  EXPECT_EQ(KeyAt(hashed, 1259), slot);
  EXPECT_NE(KeyAt(hashed, 1139), slot);
  EXPECT_NE(KeyAt(hashed, 1260), slot);
  const auto around = KeysAround(hashed, 1200);
  EXPECT_EQ(around[0], slot);
  EXPECT_EQ(around[1], KeyAt(hashed, 1080));
  EXPECT_EQ(around[2], KeyAt(hashed, 1320));
}

TEST(MieruProtocolTest, NonceCountsUpAndHintNamesTheUser) {
  const Key key = KeyAt(HashPassword("p", "u"), 0);
  std::array<uint8_t, kNonceSize> nonce{};
  nonce.fill(0xFF);  // the count carries through every byte
  SetUserHint(nonce, "alice");
  EXPECT_TRUE(MatchesUserHint(nonce, "alice"));
  EXPECT_FALSE(MatchesUserHint(nonce, "bob"));

  Cipher tx(key);
  Cipher rx(key);
  tx.Start(nonce);
  rx.Start(nonce);
  const std::vector<std::vector<uint8_t>> plains = {{1, 2, 3}, {4}, {5, 6}};
  std::vector<std::vector<uint8_t>> sealed;
  for (const auto& p : plains) {
    sealed.emplace_back(p.size() + kTagSize);
    tx.Seal(p, sealed.back().data());
  }
  std::vector<uint8_t> out(8);
  // Out of order fails and leaves the count where it was.
  EXPECT_FALSE(rx.Open(sealed[1], out.data()));
  for (size_t i = 0; i < plains.size(); ++i) {
    ASSERT_TRUE(rx.Open(sealed[i], out.data())) << i;
    EXPECT_TRUE(std::equal(plains[i].begin(), plains[i].end(), out.begin()));
  }
  sealed[0][0] ^= 1;
  Cipher again(key);
  again.Start(nonce);
  EXPECT_FALSE(again.Open(sealed[0], out.data()));
}

TEST(MieruProtocolTest, TrafficPatternTexts) {
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
  };
  const std::string bad = "invalid traffic pattern ";
  const std::vector<Case> cases = {
      {"", ""},                          // an empty record sets nothing
      {"GgIIAQ==", ""},                  // tcpFragment {enable}
      {"IgA=", ""},                      // an empty nonce record
      {"GgQIARAC", ""},                  // tcpFragment {enable, maxSleepMs 2}
      {"IgIIAQ==", ""},                  // nonce {PRINTABLE}
      {"IgYIAhgIIAg=", ""},              // nonce {PRINTABLE_SUBSET, 8 to 8}
      {"GgQIARACIgoIAyoGYWJjZDAx", ""},  // both, nonce {FIXED, "abcd01"}
      {"CAE=", ""},                      // seed 1
      {"EAE=", ""},                      // unlockAll
      {"CAcQAQ==", ""},                  // both
      {"KAE=", bad + "\"KAE=\": field 5 is not supported"},
      {"CgA=", "failed to decode traffic pattern \"CgA=\": malformed traffic pattern"},
      {"GgUIARDIAQ==",
       bad + "\"GgUIARDIAQ==\": tcpFragment maxSleepMs 200 is out of range [0, 100]"},
      {"IgIIBw==", bad + "\"IgIIBw==\": unknown nonce type 7"},
      {"IgYIAhgFIAM=", bad + "\"IgYIAhgFIAM=\": nonce minLen 5 is greater than maxLen 3"},
      {"Ig0IAhj///////////8B", bad + "\"Ig0IAhj///////////8B\": nonce length -1 is out of range"},
      {"IgIIAw==", bad + "\"IgIIAw==\": nonce type FIXED needs customHexStrings"},
      {"IgcIAyoDYWJj", bad + "\"IgcIAyoDYWJj\": custom nonce \"abc\" is not 1 to 20 bytes of hex"},
      {"not base64!", "failed to decode traffic pattern \"not base64!\": illegal base64 data"},
      {"GgU=", "failed to decode traffic pattern \"GgU=\": malformed traffic pattern"},
      {"CA==", "failed to decode traffic pattern \"CA==\": malformed traffic pattern"},
      {"GgGA", "failed to decode traffic pattern \"GgGA\": malformed traffic pattern"},
      {"GAE=", "failed to decode traffic pattern \"GAE=\": malformed traffic pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = ValidateTrafficPattern(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text().rfind(c.err, 0), 0u) << st.error().Text();
    }
  }
}

// The shaping a seed draws: the same for one seed everywhere, within range, never what costs
// speed unless unlocked, and never over a field the pattern sets itself.
TEST(MieruProtocolTest, ASeedDrawsWhatThePatternLeavesUnset) {
  auto decode = [](std::vector<uint8_t> record) {
    auto p = DecodeTrafficPattern(base64::Encode(record));
    EXPECT_TRUE(p && CheckTrafficPattern(*p));
    return p.value_or(TrafficPattern{});
  };
  auto key = [](const TrafficPattern& p) {
    return fmt::format("{} {} {} {} {} {}", p.fragment, p.maxSleepMs, p.nonceType, p.nonceAllUdp,
                       p.nonceMinLen, p.nonceMaxLen);
  };
  // Nothing is drawn without a seed or unlockAll.
  EXPECT_EQ(key(decode({})), "false 0 0 false 0 0");
  std::set<std::string> locked, unlocked;
  bool fragments = false, printable = false, allUdp = false;
  for (uint8_t seed = 1; seed < 100; ++seed) {
    const auto a = decode({0x08, seed});
    EXPECT_EQ(key(a), key(decode({0x08, seed}))) << int{seed};
    EXPECT_FALSE(a.fragment || a.nonceAllUdp) << int{seed};
    EXPECT_NE(a.nonceType, static_cast<int64_t>(NonceType::Printable)) << int{seed};
    locked.insert(key(a));
    const auto b = decode({0x08, seed, 0x10, 0x01});
    fragments = fragments || b.fragment;
    printable = printable || b.nonceType == static_cast<int64_t>(NonceType::Printable);
    allUdp = allUdp || b.nonceAllUdp;
    unlocked.insert(key(b));
    // Set fields win: no fragments, the default nonce.
    const auto c = decode({0x08, seed, 0x10, 0x01, 0x1a, 0x02, 0x08, 0x00, 0x22, 0x02, 0x08, 0x00});
    EXPECT_FALSE(c.fragment);
    EXPECT_EQ(c.nonceType, 0);
  }
  EXPECT_GT(locked.size(), 10u);
  EXPECT_GT(unlocked.size(), locked.size() / 2);
  EXPECT_TRUE(fragments && printable && allUdp);
}

TEST(MieruProtocolTest, NoncePatternsShapeTheFirstNonce) {
  auto shaped = [](std::string_view text, bool& hinted) {
    auto pattern = DecodeTrafficPattern(text);
    EXPECT_TRUE(pattern && CheckTrafficPattern(*pattern));
    std::array<uint8_t, kNonceSize> nonce{};
    RandomBytes(nonce);
    hinted = pattern->ShapeNonce(nonce);
    return nonce;
  };
  auto printable = [](uint8_t b) { return b >= 0x20 && b < 0x7f; };
  for (int round = 0; round < 20; ++round) {
    bool hinted = true;
    auto all = shaped("IgIIAQ==", hinted);  // PRINTABLE: every byte, so no room for the hint
    EXPECT_FALSE(hinted);
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), printable));
    auto subset = shaped("IgYIAhgIIAg=", hinted);  // PRINTABLE_SUBSET of 8 to 8
    EXPECT_TRUE(hinted);
    EXPECT_TRUE(std::all_of(subset.begin(), subset.begin() + 8, printable));
    auto fixed = shaped("GgQIARACIgoIAyoGYWJjZDAx", hinted);  // FIXED "abcd01"
    EXPECT_TRUE(hinted);
    EXPECT_EQ(fixed[0], 0xab);
    EXPECT_EQ(fixed[1], 0xcd);
    EXPECT_EQ(fixed[2], 0x01);
  }
  // Random bytes stay random where no pattern applies: 20 nonces are not all equal.
  std::set<std::array<uint8_t, kNonceSize>> seen;
  bool hinted = false;
  for (int i = 0; i < 20; ++i) seen.insert(shaped("", hinted));
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace tessik::mieru
