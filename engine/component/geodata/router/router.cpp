#include "component/geodata/router/router.h"

#include "common/text/unicode.h"

namespace tessik::router {

namespace {

strmatcher::Type MatcherType(int32_t type) {
  switch (type) {
    case Plain:
      return strmatcher::Type::Substr;
    case Regex:
      return strmatcher::Type::Regex;
    case Domain:
      return strmatcher::Type::Domain;
    default:
      return strmatcher::Type::Full;
  }
}

class SuccinctDomainMatcher final : public DomainMatcher {
 public:
  SuccinctDomainMatcher(std::shared_ptr<trie::DomainSet> set,
                        std::vector<std::unique_ptr<strmatcher::Matcher>> others, int64_t count)
      : set_(std::move(set)), otherMatchers_(std::move(others)), count_(count) {}

  int64_t Count() const override { return count_; }
  bool ApplyDomain(std::string_view domain) const override {
    if (set_ && set_->Has(domain)) return true;
    for (const auto& m : otherMatchers_) {
      if (m->Match(domain)) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<trie::DomainSet> set_;
  std::vector<std::unique_ptr<strmatcher::Matcher>> otherMatchers_;
  int64_t count_;
};

class HashDomainMatcher final : public DomainMatcher {
 public:
  HashDomainMatcher(std::unique_ptr<strmatcher::MphMatcherGroup> group, int64_t count)
      : matchers_(std::move(group)), count_(count) {}

  int64_t Count() const override { return count_; }
  bool ApplyDomain(std::string_view domain) const override {
    for (char c : domain) {
      if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
        return matchers_->MatchAny(text::ToLower(domain));
      }
    }
    return matchers_->MatchAny(domain);
  }

 private:
  std::unique_ptr<strmatcher::MphMatcherGroup> matchers_;
  int64_t count_;
};

class GeoIPMatcherImpl final : public IPMatcher {
 public:
  GeoIPMatcherImpl(cidr::IpCidrSet set, int64_t count) : cidrSet_(std::move(set)), count_(count) {}
  int64_t Count() const override { return count_; }
  bool Match(const net::IpAddr& ip) const override { return cidrSet_.IsContain(ip); }

 private:
  cidr::IpCidrSet cidrSet_;
  int64_t count_;
};

class NotDomain final : public DomainMatcher {
 public:
  explicit NotDomain(std::shared_ptr<const DomainMatcher> inner) : inner_(std::move(inner)) {}
  int64_t Count() const override { return inner_->Count(); }
  bool ApplyDomain(std::string_view domain) const override { return !inner_->ApplyDomain(domain); }

 private:
  std::shared_ptr<const DomainMatcher> inner_;
};

class NotIP final : public IPMatcher {
 public:
  explicit NotIP(std::shared_ptr<const IPMatcher> inner) : inner_(std::move(inner)) {}
  int64_t Count() const override { return inner_->Count(); }
  bool Match(const net::IpAddr& ip) const override { return !inner_->Match(ip); }

 private:
  std::shared_ptr<const IPMatcher> inner_;
};

std::string HexBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "?";
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

std::string_view DomainTypeName(int32_t type) {
  switch (type) {
    case Plain:
      return "Plain";
    case Regex:
      return "Regex";
    case Domain:
      return "Domain";
    case Full:
      return "Full";
  }
  return "";
}

bool DomainRecord::HasAttribute(std::string_view name) const {
  for (const auto& a : attribute) {
    if (text::EqualFold(a.key, name)) return true;
  }
  return false;
}

Result<std::shared_ptr<const DomainMatcher>> NewSuccinctMatcherGroup(
    const std::vector<DomainRecord>& records) {
  trie::DomainTrie<bool> domains;
  std::vector<std::unique_ptr<strmatcher::Matcher>> others;
  for (const auto& r : records) {
    switch (r.type) {
      case Plain:
      case Regex: {
        auto m = strmatcher::New(MatcherType(r.type), r.value);
        if (!m) return Fail(m.error());
        others.push_back(std::move(*m));
        break;
      }
      case Domain:
        if (auto st = domains.Insert("+." + r.value, true); !st) return Fail(st.error());
        break;
      case Full:
        if (auto st = domains.Insert(r.value, true); !st) return Fail(st.error());
        break;
      default:
        break;
    }
  }
  return std::make_shared<const SuccinctDomainMatcher>(
      trie::NewDomainSet(domains), std::move(others), static_cast<int64_t>(records.size()));
}

Result<std::shared_ptr<const DomainMatcher>> NewMphMatcherGroup(
    const std::vector<DomainRecord>& records) {
  auto group = std::make_unique<strmatcher::MphMatcherGroup>();
  for (const auto& r : records) {
    if (r.type < Plain || r.type > Full) {
      return Fail(Errorf("unsupported domain type {}", r.type));
    }
    if (auto id = group->AddPattern(r.value, MatcherType(r.type)); !id) return Fail(id.error());
  }
  group->Build();
  return std::make_shared<const HashDomainMatcher>(std::move(group),
                                                   static_cast<int64_t>(records.size()));
}

Result<std::shared_ptr<const IPMatcher>> NewGeoIPMatcher(const std::vector<CidrRecord>& cidrs) {
  cidr::IpCidrSet set;
  for (const auto& c : cidrs) {
    if (c.ip.size() != 4 && c.ip.size() != 16) {
      return Fail(Errorf("error when loading GeoIP: invalid IP: {}", HexBytes(c.ip)));
    }
    const auto ip = net::IpAddr::FromBytes(
        std::span(reinterpret_cast<const uint8_t*>(c.ip.data()), c.ip.size()));
    const int width = c.ip.size() == 4 ? 32 : 128;
    // A length past the address makes an invalid prefix, which the set refuses.
    net::Prefix prefix = c.prefix > static_cast<uint32_t>(width)
                             ? net::Prefix()
                             : net::Prefix(ip, static_cast<int>(c.prefix)).Masked();
    if (auto st = set.AddIpCidr(prefix); !st) {
      return Fail(
          Error::WithCause(fmt::format("error when loading GeoIP: {}", st.error()), st.error()));
    }
  }
  if (auto st = set.Merge(); !st) return Fail(st.error());
  return std::make_shared<const GeoIPMatcherImpl>(std::move(set),
                                                  static_cast<int64_t>(cidrs.size()));
}

std::shared_ptr<const DomainMatcher> NotDomainMatcher(std::shared_ptr<const DomainMatcher> inner) {
  return std::make_shared<const NotDomain>(std::move(inner));
}

std::shared_ptr<const IPMatcher> NotIPMatcher(std::shared_ptr<const IPMatcher> inner) {
  return std::make_shared<const NotIP>(std::move(inner));
}

}  // namespace tessik::router
