// The route table of one listener: CORS, the secret, the debug pages, the API routes, the
// external UI and the DNS-over-HTTPS path; the shared reply helpers.

#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "common/convert/link_url.h"
#include "common/httpclient/message.h"
#include "common/read_file.h"
#include "common/utils/json.h"
#include "constant/path.h"
#include "core/common.h"
#include "core/route/call.h"
#include "core/route/route.h"
#include "tunnel/statistic/statistic.h"

namespace tessik::core::route {

namespace {

// Percent-decoding of a path: "+" stays itself; nullopt on a malformed escape.
std::optional<std::string> Unescape(std::string_view raw) {
  auto decoded = convert::UnescapeUserInfo(raw);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    parts.push_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Task<void> WriteAll(Call& call, int status, std::string_view body) {
  call.w.Header().Set("Content-Length", std::to_string(body.size()));
  (void)co_await call.w.WriteHeader(status);
  if (!body.empty()) {
    (void)co_await call.w.Write(
        std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  }
}

// --- CORS ---

// Answers a preflight itself (true) or adds the reply headers of an ordinary request.
Task<bool> ApplyCors(const Cors& cors, Call& call) {
  auto& h = call.w.Header();
  const std::string origin = call.Header("Origin");
  const bool preflight = call.r.Method == "OPTIONS" && call.r.Header.Has("Origin") &&
                         call.r.Header.Has("Access-Control-Request-Method");
  const bool allowAll = cors.AllowOrigins.empty() ||
                        std::ranges::find(cors.AllowOrigins, "*") != cors.AllowOrigins.end();
  const bool allowed = !origin.empty() && originAllowed(cors.AllowOrigins, origin);
  if (!preflight) {
    h.Add("Vary", "Origin");
    if (allowed) h.Set("Access-Control-Allow-Origin", allowAll ? "*" : origin);
    co_return false;
  }
  h.Add("Vary", "Origin");
  h.Add("Vary", "Access-Control-Request-Method");
  h.Add("Vary", "Access-Control-Request-Headers");
  if (cors.AllowPrivateNetwork) h.Add("Vary", "Access-Control-Request-Private-Network");
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  const std::string method = call.Header("Access-Control-Request-Method");
  bool methodOk = std::ranges::find(kMethods, method) != std::end(kMethods);
  bool headersOk = true;
  std::string requested = call.Header("Access-Control-Request-Headers");
  if (!requested.empty()) {
    std::stringstream in(requested);
    std::string one;
    while (std::getline(in, one, ',')) {
      auto name = Lower(std::string_view(one).substr(one.find_first_not_of(' ') == std::string::npos
                                                         ? one.size()
                                                         : one.find_first_not_of(' ')));
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (!name.empty() && name != "content-type" && name != "authorization" && name != "origin") {
        headersOk = false;
      }
    }
  }
  if (allowed && methodOk && headersOk) {
    h.Set("Access-Control-Allow-Origin", allowAll ? "*" : origin);
    h.Set("Access-Control-Allow-Methods", method);
    if (!requested.empty()) h.Set("Access-Control-Allow-Headers", requested);
    h.Set("Access-Control-Max-Age", "300");
    if (cors.AllowPrivateNetwork &&
        call.Header("Access-Control-Request-Private-Network") == "true") {
      h.Set("Access-Control-Allow-Private-Network", "true");
    }
  }
  co_await WriteAll(call, 200, "");
  co_return true;
}

// --- authentication ---

bool Authorized(const std::string& secret, const Call& call) {
  if (call.r.Header.Get("Upgrade") == "websocket") {
    auto token = call.Query("token");
    if (!token.empty()) return safeEqual(token, secret);
  }
  const std::string header = call.r.Header.Get("Authorization");
  const size_t blank = header.find(' ');
  if (blank == std::string::npos) return false;
  return std::string_view(header).substr(0, blank) == "Bearer" &&
         safeEqual(std::string_view(header).substr(blank + 1), secret);
}

// --- the external UI ---

struct FileReply {
  int status = 404;
  std::string contentType;
  std::string body;
  std::string location;  // a redirect
};

std::string_view ContentTypeOf(std::string_view name) {
  static const std::map<std::string, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"}};
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = kTypes.find(Lower(name.substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string HrefEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool Within(const std::filesystem::path& root, const std::filesystem::path& target) {
  auto r = root.lexically_normal().string();
  auto t = target.lexically_normal().string();
  if (!r.empty() && r.back() == '/') r.pop_back();
  return t == r || (t.size() > r.size() && t.compare(0, r.size(), r) == 0 && t[r.size()] == '/');
}

// A dashboard's bundles are a few megabytes; the cap only keeps a stray large file from
// being read into memory whole.
constexpr size_t kMaxUIFileBytes = 64 << 20;

// Serves `rel` (the decoded path below "/ui", starting with "/") from `dir`. Blocking file
// I/O: runs off the workers. Only what lies inside the directory, also after following
// symbolic links, is served.
FileReply ServeFile(const std::string& dir, const std::string& rel, const std::string& rawRel) {
  namespace fs = std::filesystem;
  FileReply notFound{404, "text/plain; charset=utf-8", "404 page not found\n", ""};
  for (auto part : SplitPath(rel)) {
    if (part == "..") return notFound;
  }
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  // The directory was checked when the configuration was applied; a link put in its place
  // since then must not open the files it points to.
  if (ec || !constant::path().IsSafePath(root.string())) return notFound;
  fs::path target = fs::canonical(root / fs::path(rel).relative_path(), ec);
  if (ec || !Within(root, target)) return notFound;
  auto status = fs::status(target, ec);
  if (ec) return notFound;
  if (fs::is_directory(status)) {
    if (rawRel.empty() || rawRel.back() != '/') {
      // Relative links in a listing only resolve below a path that ends with a slash.
      return FileReply{
          301, "", "",
          std::string(SplitPath(rawRel).empty() ? "./"
                                                : std::string(SplitPath(rawRel).back()) + "/")};
    }
    fs::path index = fs::canonical(target / "index.html", ec);
    if (!ec && Within(root, index) && fs::is_regular_file(index, ec)) {
      target = index;
    } else {
      std::vector<std::string> names;
      for (auto& entry : fs::directory_iterator(target, ec)) {
        auto name = entry.path().filename().string();
        if (entry.is_directory(ec)) name += "/";
        names.push_back(std::move(name));
      }
      std::sort(names.begin(), names.end());
      std::string body =
          "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
      for (const auto& name : names) {
        body += fmt::format("<a href=\"{}\">{}</a>\n", HrefEscape(name), HtmlEscape(name));
      }
      body += "</pre>\n";
      return FileReply{200, "text/html; charset=utf-8", std::move(body), ""};
    }
  }
  if (!fs::is_regular_file(target, ec)) return notFound;
  // `target` is a real path: a link that appears there after the check is not followed.
  auto body = ReadSmallFile(target.string(), kMaxUIFileBytes, FinalLink::Refuse);
  if (!body) return notFound;
  return FileReply{200, std::string(ContentTypeOf(target.filename().string())), std::move(*body),
                   ""};
}

Task<void> ServeUI(Call& call) {
  std::string dir = UIPath();
  std::string_view raw = call.r.Path();
  if (raw.substr(0, 3) != "/ui") {
    co_await replyPlainError(call, 404, "404 page not found");
    co_return;
  }
  std::string rawRel(raw.substr(3));
  auto rel = Unescape(rawRel);
  if (!rel || rel->empty() || rel->front() != '/') {
    co_await replyPlainError(call, 404, "404 page not found");
    co_return;
  }
  auto job = [dir, rel = *rel, rawRel] { return ServeFile(dir, rel, rawRel); };
  FileReply reply = co_await OffWorker(std::move(job));
  if (!reply.location.empty()) {
    call.w.Header().Set("Location", reply.location);
    co_await WriteAll(call, reply.status, "");
    co_return;
  }
  if (reply.status == 404) {
    co_await replyPlainError(call, 404, "404 page not found");
    co_return;
  }
  call.w.Header().Set("Content-Type", reply.contentType);
  // Named first: a temporary made by a conditional inside a co_await is destroyed twice by
  // GCC 12.
  std::string_view body = reply.body;
  if (call.r.Method == "HEAD") body = {};
  co_await WriteAll(call, reply.status, body);
}

// --- the debug pages ---

Task<void> DebugPage(Call& call) {
  if (call.r.Path() == "/debug/gc" && call.r.Method == "PUT") {
    malloc_trim(0);
    co_await WriteAll(call, 200, "");
    co_return;
  }
  if (call.r.Method != "GET") {
    co_await replyPlainError(call, 404, "404 page not found");
    co_return;
  }
  // No runtime profiler here: the page shows the process figures that the system keeps.
  std::string status;
  {
    auto job = [] {
      std::ifstream in("/proc/self/status");
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    status = co_await OffWorker(std::move(job));
  }
  call.w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  co_await WriteAll(call, 200, status);
}

// --- the table ---

struct Pattern {
  std::vector<std::string> segments;  // "{x}" for a parameter
  std::map<std::string, Endpoint> methods;
  std::vector<std::string> methodOrder;
  bool guarded = true;
};

struct Table {
  std::vector<Pattern> patterns;
  bool isDebug = false;
  std::string secret;
  std::string dohPath;
  Cors cors;
  bool hasUI = false;
  // Set when the server of this table was closed: connections it accepted earlier are not
  // served any more, so a changed secret is not bypassed over a kept-alive connection.
  std::shared_ptr<std::atomic<bool>> retired;

  void Add(std::string method, std::string_view pattern, Endpoint handler) {
    std::vector<std::string> segments;
    for (auto s : SplitPath(pattern)) segments.emplace_back(s);
    for (auto& p : patterns) {
      if (p.segments == segments) {
        p.methodOrder.push_back(method);
        p.methods.emplace(std::move(method), std::move(handler));
        return;
      }
    }
    Pattern p;
    p.segments = std::move(segments);
    p.methodOrder.push_back(method);
    p.methods.emplace(std::move(method), std::move(handler));
    patterns.push_back(std::move(p));
  }

  // The pattern that serves the path: a fixed segment wins over a parameter at the same place.
  const Pattern* Match(const std::vector<std::string_view>& parts,
                       std::vector<std::pair<std::string, std::string>>& params) const {
    const Pattern* best = nullptr;
    std::vector<std::pair<std::string, std::string>> bestParams;
    int bestScore = -1;
    for (const auto& p : patterns) {
      if (p.segments.size() != parts.size()) continue;
      std::vector<std::pair<std::string, std::string>> found;
      int score = 0;
      bool ok = true;
      for (size_t i = 0; i < parts.size() && ok; ++i) {
        const auto& seg = p.segments[i];
        if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
          found.emplace_back(seg.substr(1, seg.size() - 2), std::string(parts[i]));
        } else if (seg == parts[i]) {
          score += 1 << (16 - std::min<size_t>(i, 15));
        } else {
          ok = false;
        }
      }
      if (ok && score > bestScore) {
        best = &p;
        bestScore = score;
        bestParams = std::move(found);
      }
    }
    params = std::move(bestParams);
    return best;
  }
};

bool UnderPath(std::string_view path, std::string_view prefix) {
  if (path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/' ||
         (!prefix.empty() && prefix.back() == '/');
}

Task<void> Serve(std::shared_ptr<const Table> table, httpserver::ResponseWriter& w,
                 httpserver::Request& r) {
  Call call{w, r, {}, 0};
  if (table->retired && table->retired->load()) {
    if (auto conn = w.Hijack()) {
      (void)conn->Close();
      co_return;
    }
    call.w.Header().Set("Connection", "close");
    co_await replyPlainError(call, 503, "server closed");
    co_return;
  }
  if (co_await ApplyCors(table->cors, call)) co_return;
  std::string_view path = r.Path();

  if (!table->dohPath.empty() && table->dohPath.front() == '/' && UnderPath(path, table->dohPath)) {
    co_await dohHandler(call);
    co_return;
  }
  if (table->hasUI && (path == "/ui" || path.substr(0, 4) == "/ui/")) {
    if (r.Method != "GET" && r.Method != "HEAD") {
      w.Header().Add("Allow", "GET");
      co_await WriteAll(call, 405, "");
    } else if (path == "/ui") {
      w.Header().Set("Location", "/ui/");
      co_await WriteAll(call, 307, "");
    } else {
      co_await ServeUI(call);
    }
    co_return;
  }
  const bool debugPath = path == "/debug" || path.substr(0, 7) == "/debug/";
  if (debugPath && table->isDebug) {
    if (!table->secret.empty() && !Authorized(table->secret, call)) {
      co_await replyError(call, 401, "Unauthorized");
      co_return;
    }
    co_await DebugPage(call);
    co_return;
  }

  // "/proxies/" reaches what "/proxies" does.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto parts = SplitPath(path);
  const Pattern* pattern = debugPath ? nullptr : table->Match(parts, call.params);
  if (!pattern) {
    co_await replyPlainError(call, 404, "404 page not found");
    co_return;
  }
  auto it = pattern->methods.find(r.Method);
  if (it == pattern->methods.end()) {
    for (const auto& m : pattern->methodOrder) w.Header().Add("Allow", m);
    co_await WriteAll(call, 405, "");
    co_return;
  }
  if (pattern->guarded && !table->secret.empty() && !Authorized(table->secret, call)) {
    co_await replyError(call, 401, "Unauthorized");
    co_return;
  }
  co_await it->second(call);
}

}  // namespace

// --- Call ---

std::string Call::RawParam(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

std::string Call::Param(std::string_view name) const {
  return getEscapeParam(RawParam(name));
}

std::string Call::Query(std::string_view name) const {
  std::string_view uri = r.RequestURI;
  auto q = uri.find('?');
  if (q == std::string_view::npos) return {};
  return convert::ParseQuery(uri.substr(q + 1)).Get(name);
}

// --- helpers ---

std::string getEscapeParam(std::string_view raw) {
  auto decoded = Unescape(raw);
  return decoded ? *decoded : std::string(raw);
}

bool safeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    acc = acc | static_cast<uint8_t>(static_cast<uint8_t>(a[i]) ^ static_cast<uint8_t>(b[i]));
  }
  return acc == 0;
}

bool originAllowed(const std::vector<std::string>& allowed, std::string_view origin) {
  if (allowed.empty()) return true;
  const std::string lower = Lower(origin);
  for (const auto& entry : allowed) {
    const std::string pattern = Lower(entry);
    if (pattern == "*") return true;
    auto star = pattern.find('*');
    if (star == std::string::npos) {
      if (pattern == lower) return true;
      continue;
    }
    std::string_view prefix = std::string_view(pattern).substr(0, star);
    std::string_view suffix = std::string_view(pattern).substr(star + 1);
    if (lower.size() >= prefix.size() + suffix.size() && lower.starts_with(prefix) &&
        lower.ends_with(suffix)) {
      return true;
    }
  }
  return false;
}

std::string errorJSON(std::string_view message) {
  nlohmann::ordered_json j;
  j["message"] = std::string(message);
  return utils::DumpJSON(j);
}

Task<void> replyJSON(Call& call, std::string json) {
  call.w.Header().Set("Content-Type", "application/json");
  std::string body = std::move(json);
  body.push_back('\n');
  const int status = call.status ? call.status : 200;
  co_await WriteAll(call, status, body);
}

Task<void> replyText(Call& call, std::string_view text) {
  call.w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  const int status = call.status ? call.status : 200;
  co_await WriteAll(call, status, text);
}

Task<void> replyError(Call& call, int status, std::string_view message) {
  call.status = status;
  co_await replyJSON(call, errorJSON(message));
}

Task<void> replyNoContent(Call& call) {
  (void)co_await call.w.WriteHeader(204);
}

Task<void> replyPlainError(Call& call, int status, std::string_view text) {
  call.w.Header().Del("Content-Length");
  call.w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  call.w.Header().Set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body.push_back('\n');
  co_await WriteAll(call, status, body);
}

Task<void> replyPlain(Call& call, int status, std::string_view text) {
  call.w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  co_await WriteAll(call, status, text);
}

Task<Result<std::optional<std::string>>> readBody(Call& call, size_t limit) {
  auto body = co_await httpclient::ReadAll(*call.r.Body, limit);
  if (!body) {
    if (Is(body.error(), httpclient::ErrBodyTooLarge())) co_return std::optional<std::string>();
    co_return Fail(body.error());
  }
  co_return std::optional<std::string>(std::move(*body));
}

httpserver::Handler router(bool isDebug, std::string secret, std::string dohPath, Cors cors) {
  return retirableRouter(isDebug, std::move(secret), std::move(dohPath), std::move(cors), nullptr);
}

httpserver::Handler retirableRouter(bool isDebug, std::string secret, std::string dohPath,
                                    Cors cors, std::shared_ptr<std::atomic<bool>> retired) {
  auto table = std::make_shared<Table>();
  table->retired = std::move(retired);
  table->isDebug = isDebug;
  table->secret = std::move(secret);
  table->dohPath = std::move(dohPath);
  table->cors = std::move(cors);
  table->hasUI = !UIPath().empty();
  for (auto& def : configRoutes()) table->Add(def.method, def.pattern, std::move(def.handler));
  for (auto& def : streamRoutes()) table->Add(def.method, def.pattern, std::move(def.handler));
  std::shared_ptr<const Table> shared = table;
  return [shared](httpserver::ResponseWriter& w, httpserver::Request& r) -> Task<void> {
    return Serve(shared, w, r);
  };
}

}  // namespace tessik::core::route
