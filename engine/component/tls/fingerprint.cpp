#include "component/tls/fingerprint.h"

#include <openssl/rand.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "log/log.h"

namespace tessik::tls {
namespace {

struct Table {
  std::vector<std::pair<std::string, HelloIdentity>> entries;
  std::map<std::string, HelloIdentity, std::less<>> byName;
};

HelloIdentity Identity(std::string client, std::string version) {
  return HelloIdentity{.client = std::move(client), .version = std::move(version)};
}

const Table& FingerprintsTable() {
  static const Table table = [] {
    Table t;
    t.entries = {
        {"chrome", Identity("Chrome", "133")},
        {"firefox", Identity("Firefox", "120")},
        {"safari", Identity("Safari", "16.0")},
        {"ios", Identity("iOS", "14")},
        {"android", Identity("Android", "11")},
        {"edge", Identity("Edge", "85")},
        {"360", Identity("360Browser", "7.5")},
        {"qq", Identity("QQBrowser", "11.1")},
        {"chrome120", Identity("Chrome", "120")},
        {"firefox120", Identity("Firefox", "120")},
        {"safari16", Identity("Safari", "16.0")},
        {"chrome_psk", Identity("Chrome", "100_PSK")},
        {"chrome_psk_shuffle", Identity("Chrome", "106")},
        {"chrome_padding_psk_shuffle", Identity("Chrome", "114_PSK")},
        {"chrome_pq", Identity("Chrome", "115_PQ")},
        {"chrome_pq_psk", Identity("Chrome", "115_PQ_PSK")},
        {"randomized", Identity("Randomized", "0")},
        {"random", HelloIdentity{}},
    };
    // One seed per process: every randomized connection of the process looks alike.
    std::array<uint8_t, 32> seed{};
    RAND_bytes(seed.data(), static_cast<int>(seed.size()));
    for (auto& [name, identity] : t.entries) {
      if (name == "randomized") {
        identity.seed = seed;
        identity.weights = RandomizedFingerprintWeights();
      }
      t.byName.emplace(name, identity);
    }
    return t;
  }();
  return table;
}

// Written by the configuration applier, read by every dial.
std::atomic<std::shared_ptr<const std::string>> globalFingerprint{
    std::make_shared<const std::string>()};

const HelloIdentity& RandomPick() {
  static const HelloIdentity identity = [] {
    unsigned char byte = 0;
    unsigned pick = 0;
    // Rejection keeps the 12 outcomes equally likely.
    do {
      RAND_bytes(&byte, 1);
    } while (byte >= 252);
    pick = byte % 12;
    std::string_view name = RandomFingerprintName(pick);
    log::Debugln("initial random HelloID:{}", name);
    return FingerprintsTable().byName.find(name)->second;
  }();
  return identity;
}

}  // namespace

std::string_view RandomFingerprintName(unsigned pick) {
  // chrome 6, safari 3, ios 2, firefox 1 (out of 12)
  if (pick < 6) return "chrome";
  if (pick < 9) return "safari";
  if (pick < 11) return "ios";
  return "firefox";
}

RandomizedWeights RandomizedFingerprintWeights() {
  RandomizedWeights w;
  w.TLSVersMax_Set_VersionTLS13 = 1;
  w.FirstKeyShare_Set_CurveP256 = 0;
  return w;
}

std::vector<std::pair<std::string, HelloIdentity>> FingerprintTable() {
  return FingerprintsTable().entries;
}

void SetGlobalFingerprint(std::string_view name) {
  globalFingerprint.store(std::make_shared<const std::string>(name));
}

std::pair<HelloIdentity, bool> GetFingerprint(std::string_view name) {
  std::shared_ptr<const std::string> global;
  if (name.empty()) {
    global = globalFingerprint.load();
    name = *global;
  }
  if (name.empty() || name == "none") return {HelloIdentity{}, false};
  if (name == "random") {
    const HelloIdentity& identity = RandomPick();
    log::Debugln("use initial random HelloID:{}", identity.client);
    return {identity, true};
  }
  const auto& byName = FingerprintsTable().byName;
  if (auto it = byName.find(name); it != byName.end()) {
    log::Debugln("use specified fingerprint:{}", it->second.client);
    return {it->second, true};
  }
  log::Warnln("wrong clientFingerprint:{}", name);
  return {HelloIdentity{}, false};
}

}  // namespace tessik::tls
