#include "shell/system_proxy.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/atomic_file.h"
#include "shell/command.h"

namespace tessik::app::shell {

namespace {

bool isHostPatternChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '*' || c == '-' || c == '_' || c == ':' || c == '/' || c == '[' || c == ']';
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Smallest set of CIDR blocks covering [lo, hi] of the octet after `fixed` complete octets.
void appendOctetRange(std::vector<std::string>& out, const std::vector<int>& fixed, int lo,
                      int hi) {
  while (lo <= hi) {
    int size = 1;
    int bits = 0;
    while (bits < 8 && lo % (size * 2) == 0 && lo + size * 2 - 1 <= hi) {
      size *= 2;
      ++bits;
    }
    std::string text;
    for (int o : fixed) text += std::to_string(o) + ".";
    text += std::to_string(lo);
    for (std::size_t i = fixed.size() + 1; i < 4; ++i) text += ".0";
    text += "/" + std::to_string(static_cast<int>(fixed.size()) * 8 + 8 - bits);
    out.push_back(std::move(text));
    lo += size;
  }
}

// "a.b.c*"-style patterns; false when the pattern is no IPv4 wildcard.
bool expandIpv4Wildcard(const std::string& pattern, std::vector<std::string>& out) {
  if (pattern.size() < 2 || pattern.back() != '*') return false;
  const std::string prefix = pattern.substr(0, pattern.size() - 1);
  if (prefix.find_first_not_of("0123456789.") != std::string::npos) return false;
  std::vector<std::string> parts;
  std::stringstream ss(prefix);
  std::string part;
  while (std::getline(ss, part, '.')) parts.push_back(part);
  if (!prefix.empty() && prefix.back() == '.') parts.push_back("");
  if (parts.empty() || parts.size() > 4) return false;
  std::vector<int> fixed;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty() || parts[i].size() > 3) return false;
    const int v = std::stoi(parts[i]);
    if (v > 255) return false;
    fixed.push_back(v);
  }
  if (fixed.size() > 3 || fixed.empty()) return false;
  const std::string& partial = parts.back();
  if (partial.empty()) {
    std::string text;
    for (int o : fixed) text += std::to_string(o) + ".";
    text.pop_back();
    for (std::size_t i = fixed.size(); i < 4; ++i) text += ".0";
    out.push_back(text + "/" + std::to_string(fixed.size() * 8));
    return true;
  }
  if (partial.size() > 3) return false;
  // Octet texts have no leading zeros: "0*" is the value 0 alone, "01*" no value at all.
  const int p = std::stoi(partial);
  if (partial[0] == '0') {
    if (partial.size() == 1) appendOctetRange(out, fixed, 0, 0);
    return true;
  }
  if (p <= 255) appendOctetRange(out, fixed, p, p);
  if (p * 10 <= 255) appendOctetRange(out, fixed, p * 10, std::min(255, p * 10 + 9));
  if (p * 100 <= 255) appendOctetRange(out, fixed, p * 100, std::min(255, p * 100 + 99));
  return true;
}

std::string gvariantString(const std::string& s) {
  return "'" + s + "'";
}

std::string gvariantList(const std::vector<std::string>& items) {
  if (items.empty()) return "@as []";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += gvariantString(items[i]);
  }
  return out + "]";
}

std::string stripNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class GnomeBackend final : public ProxyBackend {
 public:
  DesktopKind kind() const override { return DesktopKind::gnome; }
  std::vector<std::string> keys() const override {
    // Mode last: the desktop switches to manual only once hosts and ports are ours.
    return {"org.gnome.system.proxy.http host",    "org.gnome.system.proxy.http port",
            "org.gnome.system.proxy.https host",   "org.gnome.system.proxy.https port",
            "org.gnome.system.proxy.socks host",   "org.gnome.system.proxy.socks port",
            "org.gnome.system.proxy ignore-hosts", "org.gnome.system.proxy mode"};
  }
  std::expected<std::optional<std::string>, std::string> read(const std::string& key) override {
    const auto [schema, name] = split(key);
    auto out = runCommand({"gsettings", "get", schema, name});
    if (!out) return std::unexpected(out.error().message);
    return stripNewline(*out);
  }
  std::expected<void, std::string> write(const std::string& key,
                                         const std::optional<std::string>& value) override {
    const auto [schema, name] = split(key);
    auto out = value ? runCommand({"gsettings", "set", schema, name, *value})
                     : runCommand({"gsettings", "reset", schema, name});
    if (!out) return std::unexpected(out.error().message);
    return {};
  }
  KeyValues proxyValues(int port, const std::vector<std::string>& bypass) const override {
    const std::string host = gvariantString("127.0.0.1");
    const std::string p = std::to_string(port);
    return {{"org.gnome.system.proxy.http host", host},
            {"org.gnome.system.proxy.http port", p},
            {"org.gnome.system.proxy.https host", host},
            {"org.gnome.system.proxy.https port", p},
            {"org.gnome.system.proxy.socks host", host},
            {"org.gnome.system.proxy.socks port", p},
            {"org.gnome.system.proxy ignore-hosts", gvariantList(bypass)},
            {"org.gnome.system.proxy mode", gvariantString("manual")}};
  }
  bool pointsAt(const KeyValues& v, int port) const override {
    auto get = [&](const char* k) {
      auto it = v.find(k);
      return it == v.end() || !it->second ? std::string() : *it->second;
    };
    if (get("org.gnome.system.proxy mode") != "'manual'") return false;
    for (const char* scheme : {"http", "https", "socks"}) {
      const std::string base = std::string("org.gnome.system.proxy.") + scheme;
      const std::string host = get((base + " host").c_str());
      if ((host == "'127.0.0.1'" || host == "'localhost'") &&
          get((base + " port").c_str()) == std::to_string(port)) {
        return true;
      }
    }
    return false;
  }
  KeyValues offValues() const override { return {{"org.gnome.system.proxy mode", "'none'"}}; }

 private:
  static std::pair<std::string, std::string> split(const std::string& key) {
    const auto space = key.find(' ');
    return {key.substr(0, space), key.substr(space + 1)};
  }
};

// kreadconfig5 prints an absent key as its default; this one no real value can be.
constexpr const char* kAbsent = "\x1f<absent>";

class KdeBackend final : public ProxyBackend {
 public:
  DesktopKind kind() const override { return DesktopKind::kde; }
  std::vector<std::string> keys() const override {
    return {"httpProxy",  "httpsProxy",        "socksProxy",
            "NoProxyFor", "ReversedException", "ProxyType"};
  }
  std::expected<std::optional<std::string>, std::string> read(const std::string& key) override {
    auto out = runCommand({"kreadconfig5", "--file", "kioslaverc", "--group", "Proxy Settings",
                           "--key", key, "--default", kAbsent});
    if (!out) return std::unexpected(out.error().message);
    std::string value = stripNewline(*out);
    if (value == kAbsent) return std::optional<std::string>();
    return std::optional<std::string>(std::move(value));
  }
  std::expected<void, std::string> write(const std::string& key,
                                         const std::optional<std::string>& value) override {
    std::vector<std::string> argv = {"kwriteconfig5",  "--file", "kioslaverc", "--group",
                                     "Proxy Settings", "--key",  key};
    if (value) {
      // A previous value of the user's may begin with "-"; it is a value, not an option.
      argv.push_back("--");
      argv.push_back(*value);
    } else {
      argv.push_back("--delete");
    }
    auto out = runCommand(argv);
    if (!out) return std::unexpected(out.error().message);
    return {};
  }
  KeyValues proxyValues(int port, const std::vector<std::string>& bypass) const override {
    const std::string p = " " + std::to_string(port);
    std::string noProxy;
    for (const auto& b : bypass) noProxy += (noProxy.empty() ? "" : ",") + b;
    return {{"httpProxy", "http://127.0.0.1" + p},   {"httpsProxy", "http://127.0.0.1" + p},
            {"socksProxy", "socks://127.0.0.1" + p}, {"NoProxyFor", noProxy},
            {"ReversedException", "false"},          {"ProxyType", "1"}};
  }
  bool pointsAt(const KeyValues& v, int port) const override {
    auto get = [&](const char* k) {
      auto it = v.find(k);
      return it == v.end() || !it->second ? std::string() : *it->second;
    };
    if (get("ProxyType") != "1") return false;
    for (const char* k : {"httpProxy", "httpsProxy", "socksProxy"}) {
      const std::string value = get(k);
      const bool loopback = value.find("127.0.0.1") != std::string::npos ||
                            value.find("localhost") != std::string::npos;
      const std::string ps = std::to_string(port);
      const bool samePort = value.size() > ps.size() &&
                            value.compare(value.size() - ps.size(), ps.size(), ps) == 0 &&
                            (value[value.size() - ps.size() - 1] == ' ' ||
                             value[value.size() - ps.size() - 1] == ':');
      if (loopback && samePort) return true;
    }
    return false;
  }
  KeyValues offValues() const override { return {{"ProxyType", "0"}}; }
};

nlohmann::json optionalJson(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::optional<std::string> optionalFrom(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<std::string>();
}

}  // namespace

DesktopKind desktopFromEnvironment(std::string_view xdg) {
  std::size_t start = 0;
  while (start <= xdg.size()) {
    const auto end = xdg.find(':', start);
    std::string part(xdg.substr(start, end == std::string_view::npos ? xdg.npos : end - start));
    std::transform(part.begin(), part.end(), part.begin(), ::toupper);
    if (part == "GNOME" || part == "GNOME-CLASSIC" || part == "GNOME-FLASHBACK") {
      return DesktopKind::gnome;
    }
    if (part == "KDE") return DesktopKind::kde;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return DesktopKind::none;
}

std::string_view desktopName(DesktopKind kind) {
  switch (kind) {
    case DesktopKind::gnome:
      return "gnome";
    case DesktopKind::kde:
      return "kde";
    case DesktopKind::none:
      break;
  }
  return "none";
}

std::optional<DesktopKind> desktopFromName(std::string_view name) {
  if (name == "gnome") return DesktopKind::gnome;
  if (name == "kde") return DesktopKind::kde;
  if (name == "none") return DesktopKind::none;
  return std::nullopt;
}

std::vector<std::string> desktopBypassList(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const auto& raw : patterns) {
    const std::string p = trim(raw);
    if (p.empty() || !std::all_of(p.begin(), p.end(), isHostPatternChar)) continue;
    if (!expandIpv4Wildcard(p, out)) out.push_back(p);
  }
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (auto& s : out) {
    if (seen.insert(s).second) unique.push_back(std::move(s));
  }
  return unique;
}

std::unique_ptr<ProxyBackend> makeBackend(DesktopKind kind) {
  switch (kind) {
    case DesktopKind::gnome:
      return std::make_unique<GnomeBackend>();
    case DesktopKind::kde:
      return std::make_unique<KdeBackend>();
    case DesktopKind::none:
      break;
  }
  return nullptr;
}

std::expected<std::optional<ProxyJournal>, std::string> readJournal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || ::access(path.c_str(), F_OK) != 0) return std::nullopt;
    return std::unexpected(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    const auto j = nlohmann::json::parse(ss.str());
    ProxyJournal journal;
    auto kind = desktopFromName(j.at("backend").get<std::string>());
    if (!kind || *kind == DesktopKind::none) throw std::runtime_error("unknown backend");
    journal.backend = *kind;
    for (const auto& e : j.at("keys")) {
      journal.entries.push_back({e.at("key").get<std::string>(), optionalFrom(e.at("previous")),
                                 optionalFrom(e.at("ours"))});
    }
    return journal;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{} is not a proxy journal: {}", path, e.what()));
  }
}

std::expected<void, std::string> writeJournal(const std::string& path, const ProxyJournal& j) {
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& e : j.entries) {
    keys.push_back(
        {{"key", e.key}, {"previous", optionalJson(e.previous)}, {"ours", optionalJson(e.ours)}});
  }
  const nlohmann::json doc = {{"backend", std::string(desktopName(j.backend))}, {"keys", keys}};
  try {
    writeStringCreating(path, doc.dump(2));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot write {}: {}", path, e.what()));
  }
  return {};
}

std::expected<void, std::string> restoreFromJournal(const std::string& journalPath,
                                                    ProxyBackend* backend) {
  auto journal = readJournal(journalPath);
  if (!journal) {
    // Unreadable: keep it for the user to see, out of the way of every later start.
    const std::string aside = journalPath + ".broken";
    ::rename(journalPath.c_str(), aside.c_str());
    return std::unexpected(journal.error());
  }
  if (!*journal) return {};
  std::unique_ptr<ProxyBackend> own;
  if (!backend || backend->kind() != (*journal)->backend) {
    own = makeBackend((*journal)->backend);
    backend = own.get();
  }
  std::vector<std::string> failures;
  for (const auto& e : (*journal)->entries) {
    auto current = backend->read(e.key);
    if (!current) {
      failures.push_back(current.error());
      continue;
    }
    // A key the user changed after us is the user's now.
    if (*current != e.ours) continue;
    if (auto w = backend->write(e.key, e.previous); !w) {
      failures.push_back(w.error());
      continue;
    }
    auto back = backend->read(e.key);
    if (!back || *back != e.previous) failures.push_back(e.key + " did not take its old value");
  }
  if (!failures.empty()) {
    std::string all;
    for (const auto& f : failures) all += (all.empty() ? "" : "; ") + f;
    return std::unexpected(all);
  }
  if (::unlink(journalPath.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("cannot delete {}: {}", journalPath, std::strerror(errno)));
  }
  return {};
}

SystemProxy::SystemProxy(std::string journalPath, std::unique_ptr<ProxyBackend> backend)
    : journalPath_(std::move(journalPath)), backend_(std::move(backend)) {}

bool SystemProxy::fail(std::string why) {
  lastError_ = std::move(why);
  return false;
}

bool SystemProxy::startProxy(int port, const std::vector<std::string>& bypassPatterns) {
  if (!backend_) return fail("the desktop is neither GNOME nor KDE");
  if (port <= 0 || port > 65535) return fail(fmt::format("no port to point at ({})", port));
  const KeyValues ours = backend_->proxyValues(port, desktopBypassList(bypassPatterns));

  auto journal = readJournal(journalPath_);
  if (journal && *journal && (*journal)->backend != backend_->kind()) {
    if (auto r = restoreFromJournal(journalPath_); !r) return fail(r.error());
    journal = std::optional<ProxyJournal>();
  }
  if (!journal) {
    if (auto r = restoreFromJournal(journalPath_); !r) return fail(r.error());
    journal = std::optional<ProxyJournal>();
  }
  ProxyJournal next;
  if (*journal) {
    next = **journal;
    for (auto& e : next.entries) {
      if (auto it = ours.find(e.key); it != ours.end()) e.ours = it->second;
    }
  } else {
    next.backend = backend_->kind();
    for (const auto& key : backend_->keys()) {
      auto previous = backend_->read(key);
      if (!previous) return fail(previous.error());
      next.entries.push_back({key, *previous, ours.at(key)});
    }
  }
  // Before anything changes: a kill from here on leaves a journal to restore from.
  if (auto w = writeJournal(journalPath_, next); !w) return fail(w.error());
  for (const auto& key : backend_->keys()) {
    if (auto w = backend_->write(key, ours.at(key)); !w) return fail(w.error());
  }
  for (const auto& key : backend_->keys()) {
    auto back = backend_->read(key);
    if (!back) return fail(back.error());
    if (*back != ours.at(key)) {
      return fail(fmt::format("{} reads back as {} after writing {}", key,
                              back->value_or("(absent)"), ours.at(key).value_or("(absent)")));
    }
  }
  lastError_.clear();
  return true;
}

bool SystemProxy::stopProxy(std::optional<int> ourPort) {
  if (!backend_) return fail("the desktop is neither GNOME nor KDE");
  if (::access(journalPath_.c_str(), F_OK) == 0) {
    if (auto r = restoreFromJournal(journalPath_, backend_.get()); !r) return fail(r.error());
    lastError_.clear();
    return true;
  }
  if (!ourPort) return true;
  KeyValues current;
  for (const auto& key : backend_->keys()) {
    auto v = backend_->read(key);
    if (!v) return fail(v.error());
    current[key] = *v;
  }
  if (!backend_->pointsAt(current, *ourPort)) return true;
  for (const auto& [key, value] : backend_->offValues()) {
    if (auto w = backend_->write(key, value); !w) return fail(w.error());
    auto back = backend_->read(key);
    if (!back) return fail(back.error());
    if (*back != value) return fail(key + " did not switch off");
  }
  lastError_.clear();
  return true;
}

}  // namespace tessik::app::shell
