#include "component/geodata/geodata.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/text/unicode.h"
#include "component/geodata/loader.h"
#include "component/mmdb/mmdb.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "log/log.h"
#include "rules/common/geo.h"

namespace tessik::geodata {

namespace {

using namespace std::chrono_literals;

constexpr auto kDownloadTimeout = 90s;

// Concurrent loads of one key run once and share the outcome; a success stays until Clear, a
// failure is dropped so the next call tries again. Waiting callers block their thread: loads
// run while a configuration is applied, or after a cache clear.
template <typename V>
class SharedCache {
 public:
  template <typename F>
  Result<V> Get(const std::string& key, F load) {
    std::shared_ptr<Entry> entry;
    {
      std::unique_lock lock(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) {
        entry = it->second;
        cv_.wait(lock, [&] { return entry->result.has_value(); });
        return *entry->result;
      }
      entry = std::make_shared<Entry>();
      entries_.emplace(key, entry);
    }
    Result<V> result = load();
    {
      std::lock_guard lock(mu_);
      entry->result = result;
      if (!result) {
        if (auto it = entries_.find(key); it != entries_.end() && it->second == entry) {
          entries_.erase(it);
        }
      }
    }
    cv_.notify_all();
    return result;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    // Loads in flight finish for their waiters; their entries are no longer found.
    entries_.clear();
  }

  // The keys loaded successfully so far.
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu_);
    std::vector<std::string> keys;
    for (const auto& [key, entry] : entries_) {
      if (entry->result && *entry->result) keys.push_back(key);
    }
    return keys;
  }

  // Replaces everything with values loaded elsewhere, in one step.
  void Replace(std::map<std::string, V> fresh) {
    std::lock_guard lock(mu_);
    entries_.clear();
    for (auto& [key, value] : fresh) {
      auto entry = std::make_shared<Entry>();
      entry->result = Result<V>(std::move(value));
      entries_.emplace(key, std::move(entry));
    }
  }

 private:
  struct Entry {
    std::optional<Result<V>> result;
  };
  std::mutex mu_;  // guards entries_ and every entry's result
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// Rules ask for their matcher at every match; the answer only changes when a cache is
// cleared. Each thread keeps the matchers it was given by rule text, valid while the cache's
// generation stays, so a match takes no lock and builds no key.
template <typename M>
struct LocalMatchers {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  uint64_t generation = 0;
  std::unordered_map<std::string, std::shared_ptr<const M>, Hash, std::equal_to<>> byText;

  const std::shared_ptr<const M>* Find(uint64_t current, std::string_view text) {
    if (generation != current) {
      byText.clear();
      generation = current;
      return nullptr;
    }
    auto it = byText.find(text);
    return it == byText.end() ? nullptr : &it->second;
  }
};

struct State {
  std::mutex mu;  // guards the settings below
  std::string loader = "memconservative";
  std::string siteMatcher = "succinct";
  GeoXUrl urls;

  std::atomic<bool> geodataMode{false};
  std::atomic<bool> siteUsed{false}, ipUsed{false}, asnUsed{false};
  // Verified since start (or since the last download): site file, IP data (1: IP list file,
  // 2: country database), AS database. Each read and written under its routine's lock.
  bool siteVerified = false;
  int ipVerified = 0;
  bool asnVerified = false;
  std::mutex siteLock, ipLock, asnLock;  // one per preparation routine, held to its end

  SharedCache<std::shared_ptr<const std::vector<router::DomainRecord>>> lists;
  SharedCache<std::shared_ptr<const router::DomainMatcher>> siteMatchers;
  SharedCache<std::shared_ptr<const router::IPMatcher>> ipMatchers;
  // Bumped by every clear (and by a change of the site matcher kind or the loader).
  std::atomic<uint64_t> siteGeneration{1}, ipGeneration{1};
};

thread_local LocalMatchers<router::DomainMatcher> localSite;
thread_local LocalMatchers<router::IPMatcher> localIP;

State& S() {
  static auto* state = new State();
  return *state;
}

// Runs a download to its end from synchronous code. Off the workers it runs on them; on a
// worker thread it gets an event loop of its own, so it never waits on the worker it blocks.
Status RunSync(std::function<Task<Status>()> make) {
  if (!Workers::OnWorkerThread()) return BlockOn(Workers::Default().Next(), make());
  Status out;
  std::thread runner([&] {
    asio::io_context io;
    asio::co_spawn(io, make(), [&](std::exception_ptr e, Status st) {
      out = e ? Status(Fail("download failed")) : std::move(st);
    });
    io.run();
  });
  runner.join();
  return out;
}

using Check = std::function<Status(const std::string& path)>;

// Downloads `url` to `path`: only a 2xx body that passes `check` (run on a temporary file in
// the same directory) is renamed into place.
Status Download(const std::string& url, const std::string& path, const Check& check) {
  if (url.empty()) return Fail("no download address configured");
  return RunSync([url, path, check]() -> Task<Status> {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), kDownloadTimeout);
    auto download = co_await resource::Get(ctx, url, {}, "", 0);
    cancel();
    if (!download) co_return Fail(download.error());
    if (download->statusCode < 200 || download->statusCode > 299) {
      co_return Fail(Error::New(download->status));
    }
    auto temp = resource::WriteTemp(
        path,
        std::span(reinterpret_cast<const uint8_t*>(download->body.data()), download->body.size()));
    if (!temp) co_return Fail(temp.error());
    if (auto ok = check(*temp); !ok) {
      std::error_code ec;
      std::filesystem::remove(*temp, ec);
      co_return Fail(ok.error());
    }
    co_return resource::ReplaceWith(*temp, path);
  });
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

Status Remove(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return Fail(Error::FromCode(ec));
  return {};
}

// The steps shared by the list files: download when missing, verify once, replace when
// invalid. `texts` holds the routine's own log and error texts.
struct ListTexts {
  const char* find;          // "Can't find GeoSite.dat, start download"
  const char* cantGet;       // "can't download GeoSite.dat: {}"
  const char* finish;        // "Download GeoSite.dat finish"
  const char* invalid;       // "GeoSite.dat invalid, remove and download: {}"
  const char* cantRemove;    // "can't remove invalid GeoSite.dat: {}"
  const char* cantGetAgain;  // "can't download GeoSite.dat: {}"
};

Status PrepareList(const std::string& path, const std::string& url, bool& verified,
                   const ListTexts& texts, const Check& check, std::string_view verifyName,
                   const std::function<void()>& clearCache) {
  if (!Exists(path)) {
    log::Infoln("{}", texts.find);
    if (auto st = Download(url, path, check); !st) {
      return Fail(Errorf(fmt::runtime(texts.cantGet), st.error()));
    }
    log::Infoln("{}", texts.finish);
    clearCache();
    verified = true;  // the download was checked before it was put in place
  }
  if (!verified) {
    if (auto st = Verify(verifyName); !st) {
      log::Warnln(fmt::runtime(texts.invalid), st.error());
      if (auto removed = Remove(path); !removed) {
        return Fail(Errorf(fmt::runtime(texts.cantRemove), removed.error()));
      }
      if (auto again = Download(url, path, check); !again) {
        return Fail(Errorf(fmt::runtime(texts.cantGetAgain), again.error()));
      }
      clearCache();
    }
    verified = true;
  }
  return {};
}

std::vector<std::string> SplitAt(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const size_t pos = text.find(sep);
    out.emplace_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    text.remove_prefix(pos + 1);
  }
}

class InstalledGeoData final : public rules::common::GeoData {
 public:
  Status InitGeoIP() override { return geodata::InitGeoIP(); }
  Status InitGeoSite() override { return geodata::InitGeoSite(); }
  Status InitASN() override { return geodata::InitASN(); }
  bool GeodataMode() const override { return geodata::GeodataMode(); }
  Result<std::shared_ptr<const rules::common::GeoIPMatcher>> LoadGeoIPMatcher(
      std::string_view code) override {
    return geodata::LoadGeoIPMatcher(code);
  }
  Result<std::shared_ptr<const rules::common::GeoSiteMatcher>> LoadGeoSiteMatcher(
      std::string_view name) override {
    return geodata::LoadGeoSiteMatcher(name);
  }
  std::vector<std::string> LookupCode(const net::IpAddr& ip) override {
    return mmdb::LookupCode(ip);
  }
  ASNRecord LookupASN(const net::IpAddr& ip) override {
    auto asn = mmdb::LookupASN(ip);
    return {std::move(asn.number), std::move(asn.organisation)};
  }
};

}  // namespace

// A downloaded list file is good when its "cn" list loads and builds, as Verify asks of the
// file in place.
Status CheckGeoSiteFile(const std::string& path) {
  auto loader = GetGeoDataLoader("standard");
  auto records = (*loader)->LoadSiteByPath(path, "cn");
  if (!records) return Fail(records.error());
  auto matcher = SiteMatcher() == "mph" ? router::NewMphMatcherGroup(*records)
                                        : router::NewSuccinctMatcherGroup(*records);
  if (!matcher) return Fail(matcher.error());
  return {};
}

Status CheckGeoIPFile(const std::string& path) {
  auto loader = GetGeoDataLoader("standard");
  auto records = (*loader)->LoadIPByPath(path, "cn");
  if (!records) return Fail(records.error());
  if (auto matcher = router::NewGeoIPMatcher(*records); !matcher) return Fail(matcher.error());
  return {};
}

Status CheckMMDBFile(const std::string& path) {
  if (!mmdb::Verify(path)) return Fail("not a MaxMind database");
  return {};
}

void SetLoader(std::string_view name) {
  std::lock_guard lock(S().mu);
  S().loader = name == "memc" ? "memconservative" : std::string(name);
}

std::string LoaderName() {
  std::lock_guard lock(S().mu);
  return S().loader;
}

void SetSiteMatcher(std::string_view kind) {
  std::lock_guard lock(S().mu);
  S().siteMatcher = kind == "mph" || kind == "hybrid" ? "mph" : "succinct";
}

std::string SiteMatcher() {
  std::lock_guard lock(S().mu);
  return S().siteMatcher;
}

void SetGeodataMode(bool on) {
  S().geodataMode.store(on);
}

bool GeodataMode() {
  return S().geodataMode.load();
}

void SetGeoXUrl(GeoXUrl urls) {
  std::lock_guard lock(S().mu);
  S().urls = std::move(urls);
}

GeoXUrl CurrentGeoXUrl() {
  std::lock_guard lock(S().mu);
  return S().urls;
}

bool GeoSiteUsed() {
  return S().siteUsed.load();
}
bool GeoIPUsed() {
  return S().ipUsed.load();
}
bool ASNUsed() {
  return S().asnUsed.load();
}

Status InitGeoSite() {
  S().siteUsed.store(true);
  std::lock_guard lock(S().siteLock);
  static const ListTexts texts{"Can't find GeoSite.dat, start download",
                               "can't download GeoSite.dat: {}",
                               "Download GeoSite.dat finish",
                               "GeoSite.dat invalid, remove and download: {}",
                               "can't remove invalid GeoSite.dat: {}",
                               "can't download GeoSite.dat: {}"};
  const std::string path = constant::path().GeoSite();
  return PrepareList(path, CurrentGeoXUrl().geoSite, S().siteVerified, texts, CheckGeoSiteFile,
                     constant::GeoSiteFileName(), ClearGeoSiteCache);
}

Status InitGeoIP() {
  S().ipUsed.store(true);
  std::lock_guard lock(S().ipLock);
  if (GeodataMode()) {
    static const ListTexts texts{"Can't find GeoIP.dat, start download",
                                 "can't download GeoIP.dat: {}",
                                 "Download GeoIP.dat finish",
                                 "GeoIP.dat invalid, remove and download: {}",
                                 "can't remove invalid GeoIP.dat: {}",
                                 "can't download GeoIP.dat: {}"};
    const std::string path = constant::path().GeoIP();
    bool verified = S().ipVerified == 1;
    auto st = PrepareList(path, CurrentGeoXUrl().geoIP, verified, texts, CheckGeoIPFile,
                          constant::GeoIPFileName(), ClearGeoIPCache);
    if (verified) S().ipVerified = 1;
    return st;
  }
  const std::string path = constant::path().MMDB();
  const std::string url = CurrentGeoXUrl().mmdb;
  if (!Exists(path)) {
    log::Infoln("Can't find MMDB, start download");
    if (auto st = Download(url, path, CheckMMDBFile); !st) {
      return Fail(Errorf("can't download MMDB: {}", st.error()));
    }
    mmdb::ReloadIP();
  }
  if (S().ipVerified != 2 && !mmdb::Verify(path)) {
    log::Warnln("MMDB invalid, remove and download");
    if (auto removed = Remove(path); !removed) {
      return Fail(Errorf("can't remove invalid MMDB: {}", removed.error()));
    }
    if (auto again = Download(url, path, CheckMMDBFile); !again) {
      return Fail(Errorf("can't download MMDB: {}", again.error()));
    }
    mmdb::ReloadIP();
  }
  S().ipVerified = 2;
  // A database that failed to open earlier gets another chance now that the file verified.
  mmdb::RetryIPIfFailed();
  return {};
}

Status InitASN() {
  S().asnUsed.store(true);
  std::lock_guard lock(S().asnLock);
  const std::string path = constant::path().ASN();
  const std::string url = CurrentGeoXUrl().asn;
  if (!Exists(path)) {
    log::Infoln("Can't find ASN.mmdb, start download");
    if (auto st = Download(url, path, CheckMMDBFile); !st) {
      return Fail(Errorf("can't download ASN.mmdb: {}", st.error()));
    }
    log::Infoln("Download ASN.mmdb finish");
    mmdb::ReloadASN();
    S().asnVerified = true;
  }
  if (!S().asnVerified) {
    if (!mmdb::Verify(path)) {
      log::Warnln("ASN invalid, remove and download");
      if (auto removed = Remove(path); !removed) {
        return Fail(Errorf("can't remove invalid ASN: {}", removed.error()));
      }
      if (auto again = Download(url, path, CheckMMDBFile); !again) {
        return Fail(Errorf("can't download ASN: {}", again.error()));
      }
      mmdb::ReloadASN();
    }
    S().asnVerified = true;
  }
  mmdb::RetryASNIfFailed();
  return {};
}

Status Verify(std::string_view name) {
  if (name == constant::GeoSiteFileName()) {
    auto m = LoadGeoSiteMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  if (name == constant::GeoIPFileName()) {
    auto m = LoadGeoIPMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  return Fail("not support name");
}

namespace {

// The matcher of one site list, narrowed to the records carrying every attribute asked for.
Result<std::shared_ptr<const router::DomainMatcher>> BuildSiteMatcher(
    const std::vector<router::DomainRecord>& list, const std::vector<std::string>& attributes,
    bool hasAt, const std::string& rule) {
  const std::vector<router::DomainRecord>* records = &list;
  std::vector<router::DomainRecord> kept;
  if (!attributes.empty()) {
    for (const auto& r : list) {
      bool all = true;
      for (const auto& a : attributes) all = all && r.HasAttribute(a);
      if (all) kept.push_back(r);
    }
    if (kept.empty()) log::Warnln("attribute match no rule: geosite: {}", rule);
    records = &kept;
  } else if (hasAt) {
    log::Warnln("empty attribute list: {}", rule);
  }
  return SiteMatcher() == "mph" ? router::NewMphMatcherGroup(*records)
                                : router::NewSuccinctMatcherGroup(*records);
}

Result<std::shared_ptr<const router::DomainMatcher>> LoadGeoSiteMatcherShared(
    std::string_view rule) {
  if (rule.empty() || rule == "!") return Fail("country code could not be empty");
  bool negate = false;
  if (rule.front() == '!') {
    negate = true;
    rule.remove_prefix(1);
  }
  const std::string lowered = text::ToLower(rule);
  auto pieces = SplitAt(lowered, '@');
  const std::string code(text::TrimSpace(pieces[0]));
  if (code.empty()) return Fail(Errorf("empty listname in rule: {}", lowered));
  std::vector<std::string> attributes;
  for (size_t i = 1; i < pieces.size(); ++i) {
    auto a = text::TrimSpace(pieces[i]);
    if (!a.empty()) attributes.emplace_back(a);
  }
  std::string key = code;
  if (!attributes.empty()) {
    key += '@';
    for (size_t i = 0; i < attributes.size(); ++i) {
      if (i > 0) key += ',';
      key += attributes[i];
    }
  }
  const bool hasAt = pieces.size() > 1;
  auto matcher =
      S().siteMatchers.Get(key, [&]() -> Result<std::shared_ptr<const router::DomainMatcher>> {
        log::Debugln("Load GeoSite rule: {}", key);
        auto list = S().lists.Get(
            code, [&]() -> Result<std::shared_ptr<const std::vector<router::DomainRecord>>> {
              auto loader = GetGeoDataLoader(LoaderName());
              if (!loader) return Fail(loader.error());
              auto records = (*loader)->LoadGeoSite(code);
              if (!records) return Fail(records.error());
              return std::make_shared<const std::vector<router::DomainRecord>>(std::move(*records));
            });
        if (!list) return Fail(list.error());
        return BuildSiteMatcher(**list, attributes, hasAt, lowered);
      });
  if (!matcher) return Fail(matcher.error());
  return negate ? router::NotDomainMatcher(*matcher) : *matcher;
}

Result<std::shared_ptr<const router::IPMatcher>> LoadGeoIPMatcherShared(std::string_view code) {
  if (code.empty()) return Fail("country code could not be empty");
  bool negate = false;
  if (code.front() == '!') {
    negate = true;
    code.remove_prefix(1);
  }
  const std::string lowered = text::ToLower(code);
  auto matcher =
      S().ipMatchers.Get(lowered, [&]() -> Result<std::shared_ptr<const router::IPMatcher>> {
        log::Debugln("Load GeoIP rule: {}", lowered);
        auto loader = GetGeoDataLoader(LoaderName());
        if (!loader) return Fail(loader.error());
        auto records = (*loader)->LoadGeoIP(lowered);
        if (!records) return Fail(records.error());
        return router::NewGeoIPMatcher(*records);
      });
  if (!matcher) {
    log::Warnln("Load GeoIP rule: {}", matcher.error());
    return Fail(matcher.error());
  }
  return negate ? router::NotIPMatcher(*matcher) : *matcher;
}

}  // namespace

Result<std::shared_ptr<const router::DomainMatcher>> LoadGeoSiteMatcher(std::string_view rule) {
  const uint64_t generation = S().siteGeneration.load(std::memory_order_acquire);
  if (auto* known = localSite.Find(generation, rule)) return *known;
  auto matcher = LoadGeoSiteMatcherShared(rule);
  if (matcher) localSite.byText.emplace(std::string(rule), *matcher);
  return matcher;
}

Result<std::shared_ptr<const router::IPMatcher>> LoadGeoIPMatcher(std::string_view code) {
  const uint64_t generation = S().ipGeneration.load(std::memory_order_acquire);
  if (auto* known = localIP.Find(generation, code)) return *known;
  auto matcher = LoadGeoIPMatcherShared(code);
  if (matcher) localIP.byText.emplace(std::string(code), *matcher);
  return matcher;
}

void ClearGeoSiteCache() {
  S().lists.Clear();
  S().siteMatchers.Clear();
  S().siteGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void ClearGeoIPCache() {
  S().ipMatchers.Clear();
  S().ipGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void ReloadGeoSiteCache() {
  auto loader = GetGeoDataLoader(LoaderName());
  std::map<std::string, std::shared_ptr<const std::vector<router::DomainRecord>>> lists;
  std::map<std::string, std::shared_ptr<const router::DomainMatcher>> matchers;
  if (loader) {
    for (const std::string& key : S().siteMatchers.Keys()) {
      // A key is the list's code, then "@" and the attributes joined by ",".
      const size_t at = key.find('@');
      const std::string code = key.substr(0, at);
      std::vector<std::string> attributes;
      if (at != std::string::npos) {
        for (auto a : SplitAt(std::string_view(key).substr(at + 1), ',')) {
          if (!a.empty()) attributes.emplace_back(a);
        }
      }
      auto& list = lists[code];
      if (!list) {
        auto records = (*loader)->LoadGeoSite(code);
        if (!records) continue;  // loaded again, and reported, at its next use
        list = std::make_shared<const std::vector<router::DomainRecord>>(std::move(*records));
      }
      auto matcher = BuildSiteMatcher(*list, attributes, at != std::string::npos, key);
      if (matcher) matchers.emplace(key, std::move(*matcher));
    }
  }
  for (auto it = lists.begin(); it != lists.end();) {
    it = it->second ? std::next(it) : lists.erase(it);
  }
  S().lists.Replace(std::move(lists));
  S().siteMatchers.Replace(std::move(matchers));
  S().siteGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void ReloadGeoIPCache() {
  auto loader = GetGeoDataLoader(LoaderName());
  std::map<std::string, std::shared_ptr<const router::IPMatcher>> matchers;
  if (loader) {
    for (const std::string& code : S().ipMatchers.Keys()) {
      auto records = (*loader)->LoadGeoIP(code);
      if (!records) continue;
      if (auto matcher = router::NewGeoIPMatcher(*records)) {
        matchers.emplace(code, std::move(*matcher));
      }
    }
  }
  S().ipMatchers.Replace(std::move(matchers));
  S().ipGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void ResetVerified() {
  {
    std::lock_guard lock(S().siteLock);
    S().siteVerified = false;
  }
  {
    std::lock_guard lock(S().ipLock);
    S().ipVerified = 0;
  }
  std::lock_guard lock(S().asnLock);
  S().asnVerified = false;
}

void Install() {
  static const std::shared_ptr<rules::common::GeoData> installed =
      std::make_shared<InstalledGeoData>();
  rules::common::SetGeoData(installed);
}

}  // namespace tessik::geodata
