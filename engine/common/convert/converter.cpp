#include "common/convert/converter.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "common/base64/base64.h"
#include "common/convert/link_url.h"
#include "common/convert/protected_config.h"
#include "common/convert/share_link.h"
#include "common/text/unicode.h"
#include "log/log.h"

namespace tessik::convert {

namespace {

using utils::Value;

// The usual boolean text rule; anything else, the empty text included, is false.
bool ParseBool(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

std::pair<std::string, std::string> CutFirst(std::string_view text, char separator, bool& found) {
  const size_t at = text.find(separator);
  found = at != std::string_view::npos;
  if (!found) return {std::string(text), {}};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::optional<int64_t> Atoi(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+') return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string DecodeUrlSafe(std::string_view text) {
  auto decoded = base64::DecodeString(text, base64::RawURLEncoding);
  return decoded ? std::move(*decoded) : std::string();
}

// Whether the engine's Shadowsocks ciphers take this method with this password: any password
// for the classic methods, Base64 keys of the method's size (several joined by ":" for the AES
// ones) for the 2022 methods.
bool ShadowsocksAccepts(std::string_view method, std::string_view password) {
  constexpr std::string_view kClassic[] = {"none",
                                           "aes-128-gcm",
                                           "aes-192-gcm",
                                           "aes-256-gcm",
                                           "chacha20-ietf-poly1305",
                                           "xchacha20-ietf-poly1305",
                                           "rc4-md5",
                                           "aes-128-cfb",
                                           "aes-192-cfb",
                                           "aes-256-cfb",
                                           "aes-128-ctr",
                                           "aes-192-ctr",
                                           "aes-256-ctr",
                                           "chacha20",
                                           "chacha20-ietf"};
  if (std::find(std::begin(kClassic), std::end(kClassic), method) != std::end(kClassic)) {
    return true;
  }
  size_t keySize = 0;
  bool multiUser = true;
  if (method == "2022-blake3-aes-128-gcm") {
    keySize = 16;
  } else if (method == "2022-blake3-aes-256-gcm") {
    keySize = 32;
  } else if (method == "2022-blake3-chacha20-poly1305") {
    keySize = 32;
    multiUser = false;
  } else {
    return false;
  }
  const std::vector<std::string> keys = text::Split(password, ':');
  if (!multiUser && keys.size() != 1) return false;
  return std::all_of(keys.begin(), keys.end(), [keySize](const std::string& key) {
    auto decoded = base64::DecodeString(key);
    return decoded && decoded->size() == keySize;
  });
}

std::string NameOrAddress(const LinkURL& url) {
  if (!url.fragment.empty()) return url.fragment;
  return fmt::format("{}:{}", url.Hostname(), url.Port());
}

std::optional<Value> ConvertShadowsocks(NameCounter& names, const std::string& line) {
  auto url = ParseLinkURL(line);
  if (!url) return std::nullopt;
  const std::string name = uniqueName(names, url->fragment);
  if (url->Port().empty()) {
    // The old form: the whole "method:password@host:port" in Base64.
    auto decoded = base64::DecodeString(url->host, base64::RawStdEncoding);
    if (!decoded) return std::nullopt;
    url = ParseLinkURL("ss://" + *decoded);
    if (!url) return std::nullopt;
  }
  std::string cipher = url->username;
  std::string password = url->password;
  if (!url->hasPassword) {
    const std::string& userText = url->username;
    auto decoded = base64::DecodeString(userText, base64::RawURLEncoding);
    std::string text = decoded ? std::move(*decoded) : base64::DecodePrefix(userText).bytes;
    bool found = false;
    std::tie(cipher, password) = CutFirst(text, ':', found);
    if (!found) return std::nullopt;
    if (!ShadowsocksAccepts(cipher, password)) {
      text = base64::DecodePrefix(userText, base64::RawStdEncoding).bytes;
      std::tie(cipher, password) = CutFirst(text, ':', found);
    }
  }
  Value ss = Value::object();
  ss["name"] = name;
  ss["type"] = "ss";
  ss["server"] = url->Hostname();
  ss["port"] = url->Port();
  ss["cipher"] = cipher;
  ss["password"] = password;
  ss["udp"] = true;
  const QueryValues query = url->Query();
  if (query.Get("udp-over-tcp") == "true" || query.Get("uot") == "1") ss["udp-over-tcp"] = true;
  const std::string plugin = query.Get("plugin");
  if (plugin.contains(';')) {
    std::string parameters = "pluginName=" + plugin;
    std::replace(parameters.begin(), parameters.end(), ';', '&');
    const QueryValues info = ParseQuery(parameters);
    const std::string pluginName = info.Get("pluginName");
    if (pluginName.contains("obfs")) {
      ss["plugin"] = "obfs";
      ss["plugin-opts"] = {{"mode", info.Get("obfs")}, {"host", info.Get("obfs-host")}};
    } else if (pluginName.contains("v2ray-plugin")) {
      std::string mode = info.Get("mode");
      if (mode.empty()) mode = info.Get("obfs");
      std::string host = info.Get("host");
      if (host.empty()) host = info.Get("obfs-host");
      ss["plugin"] = "v2ray-plugin";
      ss["plugin-opts"] = {{"mode", mode},
                           {"host", host},
                           {"path", info.Get("path")},
                           {"tls", plugin.contains("tls")}};
    }
  }
  return ss;
}

std::optional<Value> ConvertShadowsocksR(NameCounter& names, std::string_view body) {
  auto decoded = TryDecodeBase64(body);
  if (!decoded) return std::nullopt;
  const size_t split = decoded->find("/?");
  if (split == std::string::npos) return std::nullopt;
  const std::vector<std::string> head =
      text::Split(std::string_view(*decoded).substr(0, split), ':');
  if (head.size() != 6) return std::nullopt;
  bool clean = true;
  const QueryValues query = ParseQuery(urlSafe(decoded->substr(split + 2)), &clean);
  if (!clean) return std::nullopt;
  Value ssr = Value::object();
  ssr["name"] = uniqueName(names, DecodeUrlSafe(query.Get("remarks")));
  ssr["type"] = "ssr";
  ssr["server"] = head[0];
  ssr["port"] = head[1];
  ssr["cipher"] = head[3];
  ssr["password"] = DecodeUrlSafe(urlSafe(head[5]));
  ssr["obfs"] = head[4];
  ssr["protocol"] = head[2];
  ssr["udp"] = true;
  if (const std::string obfsParam = DecodeUrlSafe(query.Get("obfsparam")); !obfsParam.empty()) {
    ssr["obfs-param"] = obfsParam;
  }
  if (const std::string protocolParam = DecodeUrlSafe(query.Get("protoparam"));
      !protocolParam.empty()) {
    ssr["protocol-param"] = protocolParam;
  }
  return ssr;
}

std::optional<Value> ConvertVless(NameCounter& names, const std::string& line) {
  auto url = ParseLinkURL(line);
  if (!url) return std::nullopt;
  if (auto host = tryDecodeBase64(url->host)) url->host = std::move(*host);
  Value vless = Value::object();
  Status st = handleVShareLink(names, *url, "vless", vless);
  if (!st) {
    log::Warnln("error:{} line:{}", st.error().Text(), line);
    return std::nullopt;
  }
  const QueryValues query = url->Query();
  if (const std::string flow = query.Get("flow"); !flow.empty())
    vless["flow"] = text::AsciiToLower(flow);
  if (const std::string encryption = query.Get("encryption"); !encryption.empty()) {
    vless["encryption"] = encryption;
  }
  return vless;
}

const Value* Member(const Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string TextMember(const Value& object, const char* key, bool& isText) {
  const Value* member = Member(object, key);
  isText = member != nullptr && member->is_string();
  return isText ? member->get<std::string>() : std::string();
}

Value MemberOrNull(const Value& object, const char* key) {
  const Value* member = Member(object, key);
  return member != nullptr ? *member : Value(nullptr);
}

std::optional<Value> ConvertVmessJson(NameCounter& names, std::string_view json) {
  const Result<Value> parsed = utils::ValueFromJson(json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value& values = *parsed;
  bool isText = false;
  const std::string ps = TextMember(values, "ps", isText);
  if (!isText) return std::nullopt;
  Value vmess = Value::object();
  vmess["name"] = uniqueName(names, ps);
  vmess["type"] = "vmess";
  vmess["server"] = MemberOrNull(values, "add");
  vmess["port"] = MemberOrNull(values, "port");
  vmess["uuid"] = MemberOrNull(values, "id");
  const Value* aid = Member(values, "aid");
  vmess["alterId"] = aid != nullptr ? *aid : Value(0);
  vmess["udp"] = true;
  vmess["xudp"] = true;
  vmess["tls"] = false;
  vmess["skip-cert-verify"] = false;
  const std::string security = TextMember(values, "scy", isText);
  vmess["cipher"] = security.empty() ? "auto" : security;
  if (const std::string sni = TextMember(values, "sni", isText); !sni.empty()) {
    vmess["servername"] = sni;
  }

  std::string network = text::AsciiToLower(TextMember(values, "net", isText));
  const bool hasNetwork = isText;
  if (hasNetwork) {
    if (TextMember(values, "type", isText) == "http") {
      network = "http";
    } else if (network == "http") {
      network = "h2";
    }
    vmess["network"] = network;
  }
  const std::string tls = text::AsciiToLower(TextMember(values, "tls", isText));
  if (isText) {
    if (tls.ends_with("tls")) vmess["tls"] = true;
    bool alpnIsText = false;
    const std::string alpn = TextMember(values, "alpn", alpnIsText);
    if (alpnIsText) vmess["alpn"] = CommaList(alpn);
  }
  if (!hasNetwork) return vmess;

  bool hostIsText = false;
  const std::string host = TextMember(values, "host", hostIsText);
  bool pathIsText = false;
  std::string path = TextMember(values, "path", pathIsText);
  if (network == "h2") {
    Value opts = {{"path", MemberOrNull(values, "path")}};
    if (!host.empty()) opts["host"] = Value::array({host});
    vmess["h2-opts"] = std::move(opts);
  } else if (network == "ws" || network == "httpupgrade") {
    Value headers = Value::object();
    Value opts = {{"path", "/"}};
    if (!host.empty()) headers["Host"] = host;
    if (!path.empty()) {
      if (auto pathURL = ParseLinkURL(path)) {
        QueryValues query = pathURL->Query();
        if (const std::string earlyData = query.Get("ed"); !earlyData.empty()) {
          if (const auto size = Atoi(earlyData)) {
            if (network == "ws") {
              opts["max-early-data"] = *size;
              opts["early-data-header-name"] = "Sec-WebSocket-Protocol";
            } else {
              opts["v2ray-http-upgrade-fast-open"] = true;
            }
            query.Remove("ed");
            pathURL->rawQuery = query.Encode();
            path = pathURL->String();
          }
        }
        if (const std::string header = query.Get("eh"); !header.empty()) {
          opts["early-data-header-name"] = header;
        }
      }
      opts["path"] = path;
    }
    opts["headers"] = std::move(headers);
    vmess["ws-opts"] = std::move(opts);
  } else if (network == "grpc") {
    vmess["grpc-opts"] = {{"grpc-service-name", MemberOrNull(values, "path")}};
  } else if (network == "http") {
    Value opts = Value::object();
    opts["path"] = Value::array({path.empty() ? "/" : path});
    Value headers = Value::object();
    if (!host.empty()) headers["Host"] = Value::array({host});
    opts["headers"] = std::move(headers);
    vmess["http-opts"] = std::move(opts);
  }
  return vmess;
}

std::optional<Value> ConvertVmess(NameCounter& names, const std::string& line,
                                  std::string_view body) {
  if (auto json = tryDecodeBase64(body)) return ConvertVmessJson(names, *json);
  auto url = ParseLinkURL(line);
  if (!url) return std::nullopt;
  Value vmess = Value::object();
  Status st = handleVShareLink(names, *url, "vmess", vmess);
  if (!st) {
    log::Warnln("error:{} line:{}", st.error().Text(), line);
    return std::nullopt;
  }
  vmess["alterId"] = 0;
  const std::string encryption = url->Query().Get("encryption");
  vmess["cipher"] = encryption.empty() ? "auto" : encryption;
  return vmess;
}

std::optional<Value> ConvertTrojan(NameCounter& names, const std::string& line) {
  auto url = ParseLinkURL(line);
  if (!url) return std::nullopt;
  const QueryValues query = url->Query();
  Value trojan = Value::object();
  trojan["name"] = uniqueName(names, url->fragment);
  trojan["type"] = "trojan";
  trojan["server"] = url->Hostname();
  trojan["port"] = url->Port();
  trojan["password"] = url->username;
  trojan["udp"] = true;
  trojan["skip-cert-verify"] = ParseBool(query.Get("allowInsecure"));
  if (const std::string sni = query.Get("sni"); !sni.empty()) trojan["sni"] = sni;
  if (const std::string alpn = query.Get("alpn"); !alpn.empty()) trojan["alpn"] = CommaList(alpn);
  if (const std::string network = text::AsciiToLower(query.Get("type")); !network.empty()) {
    trojan["network"] = network;
    if (network == "ws") {
      trojan["ws-opts"] = {{"headers", {{"User-Agent", std::string(RandomUserAgent())}}},
                           {"path", query.Get("path")}};
    } else if (network == "grpc") {
      trojan["grpc-opts"] = {{"grpc-service-name", query.Get("serviceName")}};
    }
  }
  const std::string fingerprint = query.Get("fp");
  trojan["client-fingerprint"] = fingerprint.empty() ? "chrome" : fingerprint;
  if (const std::string pcs = query.Get("pcs"); !pcs.empty()) trojan["fingerprint"] = pcs;
  return trojan;
}

std::optional<Value> ConvertHysteria(NameCounter& names, const std::string& line) {
  auto url = ParseLinkURL(line);
  if (!url) return std::nullopt;
  const QueryValues query = url->Query();
  Value hysteria = Value::object();
  hysteria["name"] = uniqueName(names, url->fragment);
  hysteria["type"] = "hysteria";
  hysteria["server"] = url->Hostname();
  hysteria["port"] = url->Port();
  hysteria["sni"] = query.Get("peer");
  hysteria["obfs"] = query.Get("obfs");
  if (const std::string alpn = query.Get("alpn"); !alpn.empty()) {
    hysteria["alpn"] = CommaList(alpn);
  }
  hysteria["auth_str"] = query.Get("auth");
  hysteria["protocol"] = query.Get("protocol");
  std::string up = query.Get("up");
  if (up.empty()) up = query.Get("upmbps");
  std::string down = query.Get("down");
  if (down.empty()) down = query.Get("downmbps");
  hysteria["up"] = up;
  hysteria["down"] = down;
  hysteria["skip-cert-verify"] = ParseBool(query.Get("insecure"));
  return hysteria;
}

std::optional<Value> ConvertHysteria2(NameCounter& names, const std::string& line) {
  auto url = ParseLinkURL(line);
  if (!url) return std::nullopt;
  const QueryValues query = url->Query();
  Value hysteria2 = Value::object();
  hysteria2["name"] = uniqueName(names, url->fragment);
  hysteria2["type"] = "hysteria2";
  hysteria2["server"] = url->Hostname();
  const std::string port = url->Port();
  hysteria2["port"] = port.empty() ? "443" : port;
  hysteria2["obfs"] = query.Get("obfs");
  hysteria2["obfs-password"] = query.Get("obfs-password");
  hysteria2["sni"] = query.Get("sni");
  hysteria2["skip-cert-verify"] = ParseBool(query.Get("insecure"));
  if (const std::string alpn = query.Get("alpn"); !alpn.empty()) {
    hysteria2["alpn"] = CommaList(alpn);
  }
  if (const std::string auth = url->UserText(); !auth.empty()) hysteria2["password"] = auth;
  hysteria2["fingerprint"] = query.Get("pinSHA256");
  hysteria2["down"] = query.Get("down");
  hysteria2["up"] = query.Get("up");
  return hysteria2;
}

std::optional<Value> ConvertTuic(NameCounter& names, const std::string& line) {
  auto url = ParseLinkURL(line);
  if (!url) return std::nullopt;
  const QueryValues query = url->Query();
  Value tuic = Value::object();
  tuic["name"] = uniqueName(names, url->fragment);
  tuic["type"] = "tuic";
  tuic["server"] = url->Hostname();
  tuic["port"] = url->Port();
  tuic["udp"] = true;
  if (url->hasPassword) {
    tuic["uuid"] = url->username;
    tuic["password"] = url->password;
  } else {
    tuic["token"] = url->username;
  }
  if (const std::string cc = query.Get("congestion_control"); !cc.empty()) {
    tuic["congestion-controller"] = cc;
  }
  if (const std::string alpn = query.Get("alpn"); !alpn.empty()) tuic["alpn"] = CommaList(alpn);
  if (const std::string sni = query.Get("sni"); !sni.empty()) tuic["sni"] = sni;
  if (query.Get("disable_sni") == "1") tuic["disable-sni"] = true;
  if (const std::string mode = query.Get("udp_relay_mode"); !mode.empty()) {
    tuic["udp-relay-mode"] = mode;
  }
  return tuic;
}

std::optional<Value> ConvertAnyTLS(NameCounter& names, const std::string& line) {
  auto url = ParseLinkURL(line);
  if (!url) return std::nullopt;
  if (url->Hostname().empty() || url->Port().empty()) return std::nullopt;
  const QueryValues query = url->Query();
  Value anytls = Value::object();
  anytls["name"] = uniqueName(names, NameOrAddress(*url));
  anytls["type"] = "anytls";
  anytls["server"] = url->Hostname();
  anytls["port"] = url->Port();
  anytls["username"] = url->username;
  anytls["password"] = url->hasPassword ? url->password : url->username;
  anytls["sni"] = query.Get("sni");
  anytls["fingerprint"] = query.Get("hpkp");
  anytls["skip-cert-verify"] = query.Get("insecure") == "1";
  anytls["udp"] = true;
  return anytls;
}

void ConvertMieru(NameCounter& names, const std::string& line, std::vector<Value>& proxies) {
  auto url = ParseLinkURL(line);
  if (!url || url->Hostname().empty()) return;
  const QueryValues query = url->Query();
  std::string profile = url->fragment;
  if (profile.empty()) profile = query.Get("profile");
  const std::vector<std::string> ports = query.All("port");
  const std::vector<std::string> protocols = query.All("protocol");
  if (ports.empty() || ports.size() != protocols.size()) return;
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string name =
        uniqueName(names, fmt::format("{}:{}/{}", profile.empty() ? url->Hostname() : profile,
                                      ports[i], protocols[i]));
    Value mieru = Value::object();
    mieru["name"] = name;
    mieru["type"] = "mieru";
    mieru["server"] = url->Hostname();
    mieru["transport"] = protocols[i];
    mieru["udp"] = true;
    mieru["username"] = url->username;
    mieru["password"] = url->password;
    if (ports[i].contains('-')) {
      mieru["port-range"] = ports[i];
    } else if (const auto port = Atoi(ports[i])) {
      mieru["port"] = *port;
    } else {
      continue;
    }
    for (const char* key : {"multiplexing", "handshake-mode", "traffic-pattern"}) {
      if (const std::string value = query.Get(key); !value.empty()) mieru[key] = value;
    }
    proxies.push_back(std::move(mieru));
  }
}

// HTTP and SOCKS links. The user information may be Base64 of "user:password"; otherwise its
// two parts are percent-decoded after the split, so a password holding "@" or ":" survives.
// The certificate is skipped only when the link says so.
std::optional<Value> ConvertHttpSocks(NameCounter& names, const std::string& line,
                                      const std::string& scheme) {
  auto url = ParseLinkURL(line);
  if (!url) return std::nullopt;
  if (url->Hostname().empty() || url->Port().empty()) return std::nullopt;
  const QueryValues query = url->Query();
  const std::string name = uniqueName(names, NameOrAddress(*url));
  std::string username;
  std::string password;
  if (const std::string userText = url->UserText(); !userText.empty()) {
    auto decoded = tryDecodeBase64(userText);
    const std::vector<std::string> parts = text::Split(decoded ? *decoded : userText, ':');
    username = parts[0];
    if (parts.size() == 2) password = parts[1];
    if (!decoded) {
      if (auto plain = UnescapeUserInfo(username)) username = std::move(*plain);
      if (auto plain = UnescapeUserInfo(password)) password = std::move(*plain);
    }
  }
  Value proxy = Value::object();
  proxy["name"] = name;
  proxy["type"] = (scheme == "http" || scheme == "https") ? "http" : "socks5";
  proxy["server"] = url->Hostname();
  proxy["port"] = url->Port();
  proxy["username"] = username;
  proxy["password"] = password;
  proxy["skip-cert-verify"] =
      ParseBool(query.Get("insecure")) || ParseBool(query.Get("allowInsecure"));
  if (scheme == "https") proxy["tls"] = true;
  return proxy;
}

}  // namespace

Result<std::vector<Value>> ConvertsV2Ray(std::string_view buf) {
  auto decoded = tryDecodeBase64(buf);
  const std::string_view text = decoded ? std::string_view(*decoded) : buf;

  NameCounter names;
  names.reserve(200);
  std::vector<Value> proxies;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    std::string_view raw = text.substr(start, end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\r')) raw.remove_suffix(1);
    if (raw.empty()) continue;
    const size_t separator = raw.find("://");
    if (separator == std::string_view::npos) continue;
    const std::string line(raw);
    const std::string scheme = text::AsciiToLower(raw.substr(0, separator));
    const std::string_view body = raw.substr(separator + 3);

    std::optional<Value> proxy;
    if (scheme == "ss") {
      proxy = ConvertShadowsocks(names, line);
    } else if (scheme == "ssr") {
      proxy = ConvertShadowsocksR(names, body);
    } else if (scheme == "vless") {
      proxy = ConvertVless(names, line);
    } else if (scheme == "vmess") {
      proxy = ConvertVmess(names, line, body);
    } else if (scheme == "trojan") {
      proxy = ConvertTrojan(names, line);
    } else if (scheme == "hysteria") {
      proxy = ConvertHysteria(names, line);
    } else if (scheme == "hysteria2" || scheme == "hy2") {
      proxy = ConvertHysteria2(names, line);
    } else if (scheme == "tuic") {
      proxy = ConvertTuic(names, line);
    } else if (scheme == "anytls") {
      proxy = ConvertAnyTLS(names, line);
    } else if (scheme == "mierus") {
      ConvertMieru(names, line, proxies);
    } else if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" ||
               scheme == "socks5h") {
      proxy = ConvertHttpSocks(names, line, scheme);
    }
    if (proxy) proxies.push_back(std::move(*proxy));
  }
  if (proxies.empty()) return Fail(Error::New("convert v2ray subscribe error: format invalid"));
  return proxies;
}

}  // namespace tessik::convert
