#include "component/cidr/ipcidr_set.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "common/utils/byte_order.h"

namespace tessik::cidr {

namespace {

// Whether a range starting at `nextFirst` (not before `first`) overlaps or touches the range
// [first, last].
template <typename Key>
bool Joins(const Key& first, const Key& last, const Key& nextFirst) {
  if (nextFirst.family != first.family) return false;
  if (nextFirst <= last) return true;
  Key after = last;
  if (after.family == 4) {
    if (after.lo == 0xFFFFFFFFull) return false;
    ++after.lo;
  } else if (++after.lo == 0 && ++after.hi == 0) {
    return false;
  }
  return nextFirst == after;
}

}  // namespace

IpCidrSet::Key IpCidrSet::ToKey(const net::IpAddr& ip) {
  if (ip.Is4()) {
    const auto b = ip.As4Array();
    return Key{4, 0,
               (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3]};
  }
  const auto& b = ip.As16Array();
  return Key{6, utils::LoadBE64(b.data()), utils::LoadBE64(b.data() + 8)};
}

net::IpAddr IpCidrSet::FromKey(const Key& key) {
  if (key.family == 4) {
    return net::IpAddr::V4(static_cast<uint8_t>(key.lo >> 24), static_cast<uint8_t>(key.lo >> 16),
                           static_cast<uint8_t>(key.lo >> 8), static_cast<uint8_t>(key.lo));
  }
  std::array<uint8_t, 16> b{};
  utils::StoreBE64(b.data(), key.hi);
  utils::StoreBE64(b.data() + 8, key.lo);
  return net::IpAddr::V6(b);
}

Status IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto prefix = net::Prefix::Parse(text);
  if (!prefix) return Fail(prefix.error());
  return AddIpCidr(*prefix);
}

Status IpCidrSet::AddIpCidr(const net::Prefix& prefix) {
  if (!prefix.IsValid()) return Fail(Errorf("not valid ipcidr range: {}", prefix));
  ranges_.push_back(Range{ToKey(prefix.First()), ToKey(prefix.Last())});
  return {};
}

Status IpCidrSet::Merge() {
  if (ranges_.empty()) return {};
  std::sort(ranges_.begin(), ranges_.end(),
            [](const Range& a, const Range& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 1; i < ranges_.size(); ++i) {
    Range& cur = ranges_[out];
    const Range& next = ranges_[i];
    const bool joins = Joins(cur.first, cur.last, next.first);
    if (joins) {
      if (cur.last < next.last) cur.last = next.last;
    } else {
      ranges_[++out] = next;
    }
  }
  ranges_.resize(out + 1);
  return {};
}

bool IpCidrSet::IsContain(const net::IpAddr& ip) const {
  if (!ip.IsValid()) return false;
  const Key key = ToKey(ip);
  // The last range whose first address is not greater than the address.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), key,
                             [](const Key& k, const Range& r) { return k < r.first; });
  if (it == ranges_.begin()) return false;
  --it;
  return it->first.family == key.family && key <= it->last;
}

bool IpCidrSet::MatchIp(const net::IpAddr& ip) const {
  if (ranges_.empty()) return false;
  return IsContain(ip);
}

std::vector<IpRange> IpCidrSet::Ranges() const {
  std::vector<IpRange> out;
  out.reserve(ranges_.size());
  for (const Range& r : ranges_) out.push_back({FromKey(r.first), FromKey(r.last)});
  return out;
}

Status IpCidrSet::Write(std::ostream& out) const {
  if (ranges_.empty()) return Fail("length is invalid");
  uint8_t header[9];
  header[0] = 1;
  utils::StoreBE64(header + 1, ranges_.size());
  out.write(reinterpret_cast<const char*>(header), sizeof(header));
  for (const Range& r : ranges_) {
    for (const Key* k : {&r.first, &r.last}) {
      const auto bytes = FromKey(*k).As6().As16Array();
      out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  }
  if (!out) return Fail("write ipcidr set failed");
  return {};
}

Result<IpCidrSet> ReadIpCidrSet(utils::ByteReader& reader) {
  auto version = reader.ReadU8();
  if (!version) return Fail(version.error());
  if (*version != 1) return Fail("version is invalid");
  auto rawCount = reader.ReadBE64();
  if (!rawCount) return Fail(rawCount.error());
  const auto count = static_cast<int64_t>(*rawCount);
  if (count <= 0) return Fail("length is invalid");
  if (static_cast<uint64_t>(count) > reader.Remaining() / 32) return Fail(ErrEOF());
  IpCidrSet set;
  set.ranges_.reserve(static_cast<size_t>(count));
  bool ordered = true;
  for (int64_t i = 0; i < count; ++i) {
    std::array<uint8_t, 16> first{};
    std::array<uint8_t, 16> last{};
    auto a = *reader.ReadBytes(16);  // the count was checked against the data
    auto b = *reader.ReadBytes(16);
    std::copy(a.begin(), a.end(), first.begin());
    std::copy(b.begin(), b.end(), last.begin());
    const IpCidrSet::Range r{IpCidrSet::ToKey(net::IpAddr::V6(first).Unmap()),
                             IpCidrSet::ToKey(net::IpAddr::V6(last).Unmap())};
    if (r.first.family != r.last.family || r.last < r.first) return Fail("range is invalid");
    if (!set.ranges_.empty() && !(set.ranges_.back().last < r.first)) ordered = false;
    set.ranges_.push_back(r);
  }
  // Membership relies on sorted, disjoint ranges; a writer that got that wrong is mended.
  if (!ordered) (void)set.Merge();
  return set;
}

Result<IpCidrSet> ReadIpCidrSet(std::istream& in) {
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  utils::ByteReader reader(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return ReadIpCidrSet(reader);
}

}  // namespace tessik::cidr
