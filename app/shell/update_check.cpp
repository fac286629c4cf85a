#include "shell/update_check.h"

#include <QByteArray>
#include <QUrl>
#include <algorithm>
#include <charconv>
#include <map>
#include <memory>

namespace tessik::app::shell {
namespace {

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<long long> readInt(const std::string& text) {
  long long v = 0;
  const auto* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end || text.empty()) return std::nullopt;
  return v;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

// A key's text: trimmed text form; absent, null or empty is none.
std::optional<std::string> textOf(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return std::nullopt;
  const Json& v = object[key];
  std::string t = trim(v.is_string() ? v.get<std::string>() : v.dump());
  if (t.empty()) return std::nullopt;
  return t;
}

long long forceOf(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string()) return readInt(trim(v.get<std::string>())).value_or(0);
  return 0;
}

std::string withoutV(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), 'v'), s.end());
  return trim(s);
}

}  // namespace

std::optional<int> compareVersions(const std::string& a, const std::string& b) {
  struct Parsed {
    long long part[3] = {0, 0, 0};
    long long build = 0;
  };
  auto parse = [](const std::string& text) -> std::optional<Parsed> {
    Parsed p;
    const auto plus = text.find('+');
    const std::string version = text.substr(0, plus);
    const auto pieces = split(version, '.');
    for (std::size_t i = 0; i < 3 && i < pieces.size(); ++i) {
      const auto v = readInt(pieces[i]);
      if (!v) return std::nullopt;
      p.part[i] = *v;
    }
    if (plus != std::string::npos) {
      const auto v = readInt(text.substr(plus + 1));
      if (!v) return std::nullopt;
      p.build = *v;
    }
    return p;
  };
  const auto x = parse(a), y = parse(b);
  if (!x || !y) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (x->part[i] != y->part[i]) return x->part[i] < y->part[i] ? -1 : 1;
  }
  if (x->build != y->build) return x->build < y->build ? -1 : 1;
  return 0;
}

std::optional<Json> decodeUpdatePayload(const Json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  std::optional<Json> out;
  const QByteArray raw = QByteArray::fromStdString(trim(text));
  const auto decoded = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
  if (!raw.isEmpty() && decoded && QString::fromUtf8(decoded.decoded).toUtf8() == decoded.decoded) {
    out = parseJson(decoded.decoded.toStdString());
  }
  if (!out) out = value.is_object() ? std::optional<Json>(value) : parseJson(text);
  if (!out || !out->is_object()) return std::nullopt;
  return out;
}

std::optional<Json> parseUpdateTxtAnswer(const Json& answer) {
  if (!answer.is_object() || !answer.contains("Answer") || !answer["Answer"].is_array())
    return std::nullopt;
  std::string joined;
  for (const Json& entry : answer["Answer"]) {
    if (!entry.is_object() || entry.value("type", 0) != 16) continue;
    if (!entry.contains("data") || !entry["data"].is_string()) continue;
    for (char ch : entry["data"].get<std::string>())
      if (ch != '"' && ch != ' ') joined.push_back(ch);
  }
  if (joined.empty()) return std::nullopt;
  return decodeUpdatePayload(Json(joined));
}

Json normalizeUpdateDescription(const Json& d, const std::string& releasedText) {
  Json out = Json::object();
  out["version"] = textOf(d, "version").value_or("1.0.0");
  out["forceUpdate"] = d.is_object() && d.contains("forceUpdate") ? forceOf(d["forceUpdate"]) : 0;
  out["body"] = textOf(d, "body").value_or(releasedText);
  const auto link = textOf(d, "download_url");
  out["download_url"] = link ? Json(*link) : Json(nullptr);
  // Per-platform values override, each only when present.
  if (d.is_object() && d.contains("platforms") && d["platforms"].is_object() &&
      d["platforms"].contains(kUpdatePlatform) && d["platforms"][kUpdatePlatform].is_object()) {
    const Json& p = d["platforms"][kUpdatePlatform];
    if (auto v = textOf(p, "download_url")) out["download_url"] = *v;
    if (auto v = textOf(p, "body")) out["body"] = *v;
    if (auto v = textOf(p, "version")) out["version"] = *v;
  }
  return out;
}

std::optional<UpdateOffer> offerFromDescription(const Json& d, const std::string& currentVersion,
                                                const std::string& availableText) {
  const std::string version = d.value("version", std::string("1.0.0"));
  const auto newer = compareVersions(withoutV(version), withoutV(currentVersion));
  if (!newer || *newer < 1) return std::nullopt;
  UpdateOffer offer;
  offer.version = version;
  offer.body =
      d.contains("body") && d["body"].is_string() ? d["body"].get<std::string>() : availableText;
  if (d.contains("download_url") && d["download_url"].is_string())
    offer.downloadUrl = d["download_url"].get<std::string>();
  offer.forced = d.contains("forceUpdate") && forceOf(d["forceUpdate"]) == 1;
  return offer;
}

bool isOpenableLink(const std::string& link) {
  const QUrl url(QString::fromStdString(link), QUrl::StrictMode);
  return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") &&
         !url.host().isEmpty();
}

async::Future<std::optional<Json>> UpdateChecker::fetchUpdateFromSource(std::string source) {
  source = trim(source);
  if (source.empty()) co_return std::nullopt;
  if (source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0) {
    std::map<std::string, std::string> headers;
    headers["accept"] = "application/json";
    const HttpReply reply = co_await options_.http->get(source, options_.timeoutMs, headers);
    if (reply.status == 0 || reply.body.empty()) co_return std::nullopt;
    co_return decodeUpdatePayload(Json(reply.body));
  }
  co_return co_await lookupUpdateTxt(source);
}

async::Future<std::optional<Json>> UpdateChecker::lookupUpdateTxt(std::string name) {
  // Plain statements: GCC 12 cannot take a braced list of arrays inside a coroutine.
  if (name.rfind("https://", 0) == 0) {
    name = name.substr(8);
  } else if (name.rfind("http://", 0) == 0) {
    name = name.substr(7);
  }
  // The resolvers are asked at once; the first answer that decodes wins.
  struct Race {
    async::Promise<std::optional<Json>> done;
    std::size_t pending = 0;
  };
  if (options_.dohResolvers.empty()) co_return std::nullopt;
  // The frame keeps only the result: a race it held would keep its own promise alive.
  async::Future<std::optional<Json>> result;
  {
    auto race = std::make_shared<Race>();
    race->pending = options_.dohResolvers.size();
    result = race->done.future();
    for (const auto& resolver : options_.dohResolvers) {
      const std::string url = resolver + "?name=" +
                              QUrl::toPercentEncoding(QString::fromStdString(name)).toStdString() +
                              "&type=TXT";
      std::map<std::string, std::string> headers;
      headers["accept"] = "application/dns-json";
      options_.http->get(url, options_.timeoutMs, headers)
          .then([race](const async::Future<HttpReply>& f) {
            std::optional<Json> result;
            if (!f.failed()) {
              const HttpReply& reply = f.get();
              if (reply.status == 200) {
                const auto body = parseJson(reply.body);
                if (body && body->is_object() && body->value("Status", -1) == 0)
                  result = parseUpdateTxtAnswer(*body);
              }
            } else {
              f.ignoreFailure();
            }
            --race->pending;
            if (race->done.done()) return;
            if (result || race->pending == 0) race->done.set(result);
          });
    }
  }
  co_return co_await std::move(result);
}

async::Future<std::optional<Json>> UpdateChecker::fetchUpdateDescription() {
  const std::string released = "New version released";
  try {
    std::optional<Json> config;
    if (options_.remoteConfig) config = co_await options_.remoteConfig();
    std::optional<Json> inline_;
    std::string updateUrl;
    if (config && config->is_object()) {
      if (config->contains("appUpdate") && (*config)["appUpdate"].is_object() &&
          !(*config)["appUpdate"].empty())
        inline_ = (*config)["appUpdate"];
      if (config->contains("UpdateUrl") && (*config)["UpdateUrl"].is_string())
        updateUrl = trim((*config)["UpdateUrl"].get<std::string>());
    }
    if (!updateUrl.empty()) {
      if (auto d = co_await fetchUpdateFromSource(updateUrl))
        co_return normalizeUpdateDescription(*d, released);
    }
    if (inline_) co_return normalizeUpdateDescription(*inline_, released);
    std::vector<std::string> rest = options_.sources;
    rest.push_back(options_.fallbackSource);
    for (const auto& source : rest) {
      if (auto d = co_await fetchUpdateFromSource(source))
        co_return normalizeUpdateDescription(*d, released);
    }
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

async::Future<std::optional<UpdateOffer>> UpdateChecker::fetchAppUpdateInfo() {
  const auto description = co_await fetchUpdateDescription();
  if (!description) co_return std::nullopt;
  co_return offerFromDescription(*description, options_.currentVersion, "New version available");
}

}  // namespace tessik::app::shell
