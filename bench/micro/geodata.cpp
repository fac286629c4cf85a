// Geo data and rule sets, each against its peer in the same run:
//  - the succinct domain set against the domain trie it was frozen from (10^5 names): heap
//    bytes (counter "bytes") and look-up time;
//  - loading a 100,000-entry domain rule set from yaml and from its compressed form, against
//    the text form;
//  - the memory-conserving loader finding one list in a 10 MB site list file, against the full
//    parse (counter "peak_extra_bytes": heap above the start during the load, and "entry_bytes");
//  - a GEOIP decision in MaxMind mode against a bare database look-up;
//  - the hash matcher group against the succinct group on one site list.

#include "component/geodata/geodata.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <zstd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "component/geodata/loader.h"
#include "component/geodata/router/router.h"
#include "component/mmdb/mmdb.h"
#include "component/trie/domain_set.h"
#include "constant/path.h"
#include "rules/common/geoip.h"
#include "rules/provider/parse.h"

// Heap accounting for the memory figures: every operator new of this program is counted.
namespace {
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};
void Count(void* p) {
  const auto n = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = gLive.fetch_add(n) + n;
  int64_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

// These are the program's own new and delete, so freeing what the new above took is matched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Count(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}
#pragma GCC diagnostic pop

namespace {

using namespace tessik;

std::vector<std::string> Names(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  out.reserve(n);
  static constexpr std::string_view kTlds[] = {"com", "net", "org", "test", "example"};
  for (size_t i = 0; i < n; ++i) {
    std::string name;
    const int labels = 1 + rng() % 2;
    for (int l = 0; l < labels; ++l) {
      const int len = 3 + rng() % 9;
      for (int k = 0; k < len; ++k) name.push_back(static_cast<char>('a' + rng() % 26));
      name.push_back('.');
    }
    name += kTlds[rng() % 5];
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> Patterns(size_t n) {
  auto names = Names(n, 1);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i % 4 == 0) names[i] = "+." + names[i];
  }
  return names;
}

// Queries: half from the list (or below it), half random.
std::vector<std::string> Queries() {
  auto hits = Names(5000, 1);
  auto misses = Names(5000, 2);
  std::vector<std::string> out;
  for (size_t i = 0; i < hits.size(); ++i) {
    out.push_back(i % 4 == 0 ? "www." + hits[i] : hits[i]);
    out.push_back(misses[i]);
  }
  return out;
}

void BM_TrieLookup(benchmark::State& state) {
  const auto patterns = Patterns(100000);
  const int64_t before = gLive.load();
  auto trie = std::make_unique<trie::DomainTrie<bool>>();
  for (const auto& p : patterns) (void)trie->Insert(p, true);
  trie->Optimize();
  state.counters["bytes"] = static_cast<double>(gLive.load() - before);
  const auto queries = Queries();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += trie->Search(queries[i++ % queries.size()]) != nullptr;
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_TrieLookup);

void BM_DomainSetLookup(benchmark::State& state) {
  const auto patterns = Patterns(100000);
  trie::DomainTrie<bool> trie;
  for (const auto& p : patterns) (void)trie.Insert(p, true);
  const int64_t before = gLive.load();
  auto set = trie::NewDomainSet(trie);
  state.counters["bytes"] = static_cast<double>(gLive.load() - before);
  const auto queries = Queries();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += set->Has(queries[i++ % queries.size()]);
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_DomainSetLookup);

std::string RuleSetText(bool yaml) {
  std::string out = yaml ? "payload:\n" : "";
  for (const auto& p : Patterns(100000)) {
    if (yaml) out += "  - ";
    out += p;
    out += '\n';
  }
  return out;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void Load(benchmark::State& state, const std::string& data, constant::provider::RuleFormat format) {
  for (auto _ : state) {
    auto s = rules::provider::RulesParse(
        Bytes(data),
        rules::provider::NewStrategy(constant::provider::RuleBehavior::Domain, nullptr), format);
    if (!s) state.SkipWithError(s.error().Text().c_str());
    benchmark::DoNotOptimize(s);
  }
}

void BM_LoadText(benchmark::State& state) {
  Load(state, RuleSetText(false), constant::provider::RuleFormat::TextRule);
}
BENCHMARK(BM_LoadText)->Unit(benchmark::kMillisecond);

void BM_LoadYaml(benchmark::State& state) {
  Load(state, RuleSetText(true), constant::provider::RuleFormat::YamlRule);
}
BENCHMARK(BM_LoadYaml)->Unit(benchmark::kMillisecond);

void BM_LoadZqx(benchmark::State& state) {
  trie::DomainTrie<bool> trie;
  for (const auto& p : Patterns(100000)) (void)trie.Insert(p, true);
  std::string raw = std::string("ZQX\x01\x00", 5) + std::string("\0\0\0\0\0\x01\x86\xa0", 8) +
                    std::string(8, '\0');
  trie::NewDomainSet(trie)->WriteBin(raw);
  std::string compressed(ZSTD_compressBound(raw.size()), '\0');
  compressed.resize(ZSTD_compress(compressed.data(), compressed.size(), raw.data(), raw.size(), 3));
  Load(state, compressed, constant::provider::RuleFormat::ZqxRule);
}
BENCHMARK(BM_LoadZqx)->Unit(benchmark::kMillisecond);

// A site list file of about 10 MB: 400 lists of random names, the wanted one in the middle.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string Field(int number, const std::string& bytes) {
  return static_cast<char>(number << 3 | 2) + Varint(bytes.size()) + bytes;
}

const std::string& SiteListPath() {
  static const std::string path = [] {
    const std::string dir = std::filesystem::temp_directory_path() / "tessik-bench-geodata";
    std::filesystem::create_directories(dir);
    std::string file;
    std::mt19937 rng(5);
    for (int e = 0; e < 400; ++e) {
      std::string entry = Field(1, e == 200 ? "wanted" : "list" + std::to_string(e));
      for (const auto& n : Names(1700, e)) {
        entry += Field(2, std::string("\x08\x02", 2) + Field(2, n));
      }
      file += Field(1, entry);
    }
    std::ofstream(dir + "/GeoSite.dat", std::ios::binary) << file;
    return dir + "/GeoSite.dat";
  }();
  return path;
}

void FindList(benchmark::State& state, const char* loaderName) {
  const std::string path = SiteListPath();
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
  state.counters["entry_file_bytes"] =
      static_cast<double>(geodata::ScanEntry(path, "wanted")->size());
  for (auto _ : state) {
    const int64_t before = gLive.load();
    gPeak.store(before);
    Result<std::vector<router::DomainRecord>> records;
    {
      auto loader = *geodata::GetGeoDataLoader(loaderName);
      records = loader->LoadSiteByPath(path, "wanted");
    }
    if (!records) state.SkipWithError(records.error().Text().c_str());
    // Beyond the records handed back: what the load needed on the way.
    const int64_t result = gLive.load() - before;
    state.counters["records_bytes"] = static_cast<double>(result);
    state.counters["peak_extra_bytes"] = static_cast<double>(gPeak.load() - before - result);
    benchmark::DoNotOptimize(records);
  }
}

void BM_FindListMemConservative(benchmark::State& state) {
  FindList(state, "memconservative");
}
BENCHMARK(BM_FindListMemConservative)->Unit(benchmark::kMillisecond);

void BM_FindListStandard(benchmark::State& state) {
  FindList(state, "standard");
}
BENCHMARK(BM_FindListStandard)->Unit(benchmark::kMillisecond);

const std::string& CountryDb() {
  static const std::string path = [] {
    const std::string dir = std::filesystem::temp_directory_path() / "tessik-bench-geodata";
    std::filesystem::create_directories(dir);
    const std::string out = dir + "/Country.mmdb";
    const std::string cmd = std::string("perl ") + TESSIK_SOURCE_DIR +
                            "/engine/component/mmdb/testdata/write_mmdb.pl country " + out;
    if (std::system(cmd.c_str()) != 0) std::abort();
    return out;
  }();
  return path;
}

void BM_BareMaxMindLookup(benchmark::State& state) {
  MMDB_s db;
  if (MMDB_open(CountryDb().c_str(), MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) std::abort();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  uint32_t i = 0;
  size_t found = 0;
  for (auto _ : state) {
    sa.sin_addr.s_addr = htonl((198u << 24) | (51u << 16) | (100u << 8) | (i++ & 0xFF));
    int error = 0;
    auto result = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&sa), &error);
    MMDB_entry_data_s data;
    if (result.found_entry &&
        MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) == MMDB_SUCCESS &&
        data.has_data) {
      found += std::string(data.utf8_string, data.data_size) == "ZZ";
    }
  }
  benchmark::DoNotOptimize(found);
  MMDB_close(&db);
}
BENCHMARK(BM_BareMaxMindLookup);

void BM_GeoIpRuleMaxMind(benchmark::State& state) {
  const std::string dir = std::filesystem::path(CountryDb()).parent_path();
  constant::path().SetHomeDir(dir);
  geodata::SetGeodataMode(false);
  geodata::Install();
  tessik::mmdb::ReloadIP();
  auto rule = rules::common::NewGEOIP("zz", "REJECT", false, true);
  if (!rule) std::abort();
  const constant::RuleMatchHelper helper;
  uint32_t i = 0;
  size_t found = 0;
  constant::Metadata metadata;
  for (auto _ : state) {
    // As for a fresh connection: no codes stored yet, so one look-up per decision.
    metadata.DstGeoIP.reset();
    metadata.DstIP = net::IpAddr::V4(198, 51, 100, static_cast<uint8_t>(i++));
    found += (*rule)->TryMatch(metadata, helper).Matched();
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_GeoIpRuleMaxMind);

std::vector<router::DomainRecord> SiteRecords() {
  std::vector<router::DomainRecord> records;
  for (const auto& n : Names(100000, 1)) {
    records.push_back({records.size() % 3 == 0 ? router::Full : router::Domain, n, {}});
  }
  return records;
}

void MatchGroup(benchmark::State& state, bool hash) {
  auto matcher = hash ? router::NewMphMatcherGroup(SiteRecords())
                      : router::NewSuccinctMatcherGroup(SiteRecords());
  const auto queries = Queries();
  size_t i = 0, found = 0;
  for (auto _ : state) found += (*matcher)->ApplyDomain(queries[i++ % queries.size()]);
  benchmark::DoNotOptimize(found);
}

void BM_SiteGroupSuccinct(benchmark::State& state) {
  MatchGroup(state, false);
}
BENCHMARK(BM_SiteGroupSuccinct);

void BM_SiteGroupHash(benchmark::State& state) {
  MatchGroup(state, true);
}
BENCHMARK(BM_SiteGroupHash);

}  // namespace
