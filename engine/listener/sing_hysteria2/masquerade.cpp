#include "listener/sing_hysteria2/masquerade.h"

#include <fstream>

#include "common/httpclient/message.h"
#include "common/httpclient/transport.h"
#include "common/httpclient/url.h"
#include "constant/path.h"
#include "listener/inner/inner.h"
#include "transport/hysteria2/masquerade_file.h"

namespace tessik::listener::sing_hysteria2 {

namespace {

namespace hy2 = transport::hysteria2;

std::string_view ContentType(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

Task<void> Status404(httpserver::ResponseWriter& w) {
  (void)co_await httpserver::NotFoundHandler()(w, *std::make_unique<httpserver::Request>());
}

httpserver::Handler FileServer(std::filesystem::path root) {
  return [root](httpserver::ResponseWriter& w, httpserver::Request& r) -> Task<void> {
    // Any method gets the file, as a plain static site answers.
    auto file = hy2::MasqueradeFile(root, r.RequestURI);
    std::ifstream in;
    if (file) in.open(*file, std::ios::binary);
    if (!file || !in) co_return co_await Status404(w);
    std::error_code ec;
    const auto size = std::filesystem::file_size(*file, ec);
    w.Header().Set("Content-Type", std::string(ContentType(*file)));
    if (!ec) w.Header().Set("Content-Length", std::to_string(size));
    if (auto st = co_await w.WriteHeader(200); !st || r.Method == "HEAD") co_return;
    std::vector<uint8_t> buffer(64 * 1024);
    while (in) {
      in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
      const auto n = static_cast<size_t>(in.gcount());
      if (n == 0) break;
      if (auto written = co_await w.Write(std::span(buffer.data(), n)); !written) co_return;
    }
  };
}

bool HopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"connection",
                                                "proxy-connection",
                                                "keep-alive",
                                                "proxy-authenticate",
                                                "proxy-authorization",
                                                "te",
                                                "trailer",
                                                "transfer-encoding",
                                                "upgrade"};
  for (std::string_view hop : kNames) {
    if (name.size() == hop.size() &&
        std::equal(name.begin(), name.end(), hop.begin(),
                   [](char a, char b) { return std::tolower(a) == b; })) {
      return true;
    }
  }
  return false;
}

std::string JoinPath(std::string_view base, std::string_view path) {
  if (base.empty()) return std::string(path.empty() ? "/" : path);
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  if (path.starts_with('/')) path.remove_prefix(1);
  out += path;
  return out;
}

httpserver::Handler ReverseProxy(httpclient::Url target, std::shared_ptr<constant::Tunnel> tunnel) {
  httpclient::TransportOptions options;
  options.Dial = [tunnel](context::ContextPtr, std::string,
                          std::string address) -> Task<Result<std::unique_ptr<net::Conn>>> {
    co_return inner::HandleTcp(tunnel, address, "");
  };
  options.MaxIdleConns = 100;
  options.IdleConnTimeout = std::chrono::seconds(90);
  options.TLSHandshakeTimeout = std::chrono::seconds(10);
  options.ExpectContinueTimeout = std::chrono::seconds(1);
  auto transport = std::make_shared<httpclient::Transport>(std::move(options));
  return [target, transport](httpserver::ResponseWriter& w, httpserver::Request& r) -> Task<void> {
    auto out = std::make_shared<httpclient::Request>();
    out->Method = r.Method;
    out->URL = target;
    const std::string_view uri = r.RequestURI;
    const size_t query = uri.find('?');
    out->URL.EncodedPath = JoinPath(target.EncodedPath, uri.substr(0, query));
    const std::string_view rawQuery =
        query == std::string_view::npos ? std::string_view() : uri.substr(query + 1);
    if (target.RawQuery.empty() || rawQuery.empty()) {
      out->URL.RawQuery = target.RawQuery + std::string(rawQuery);
    } else {
      out->URL.RawQuery = target.RawQuery + "&" + std::string(rawQuery);
    }
    for (const auto& [name, values] : r.Header) {
      if (HopByHop(name)) continue;
      for (const auto& value : values) out->Header.Add(name, value);
    }
    out->Host = r.Host;
    const std::string length = r.Header.Get("Content-Length");
    out->ContentLength = length.empty() ? (r.Method == "GET" || r.Method == "HEAD" ? 0 : -1)
                                        : std::strtoll(length.c_str(), nullptr, 10);
    if (out->ContentLength != 0) out->Body = std::move(r.Body);
    auto response = co_await transport->RoundTrip(out);
    if (!response) {
      (void)co_await w.WriteHeader(502);
      co_return;
    }
    for (const auto& [name, values] : (*response)->Header) {
      if (HopByHop(name)) continue;
      for (const auto& value : values) w.Header().Add(name, value);
    }
    if (auto st = co_await w.WriteHeader((*response)->StatusCode); !st) co_return;
    std::vector<uint8_t> buffer(32 * 1024);
    for (;;) {
      auto n = co_await (*response)->Body->Read(buffer);
      if (!n || *n == 0) break;
      if (auto written = co_await w.Write(std::span(buffer.data(), *n)); !written) break;
    }
    (*response)->Body->Close();
  };
}

}  // namespace

Result<httpserver::Handler> NewMasquerade(std::string_view text,
                                          std::shared_ptr<constant::Tunnel> tunnel) {
  if (text.empty()) return httpserver::Handler();
  auto url = httpclient::ParseUrl(text);
  if (!url)
    return Fail(Error::WithCause("parse masquerade URL: " + url.error().Text(), url.error()));
  if (url->Scheme == "file") {
    auto root = hy2::MasqueradeRoot(constant::path(), url->EncodedPath);
    if (!root) return Fail(root.error());
    return FileServer(std::move(*root));
  }
  if (url->Scheme == "http" || url->Scheme == "https") return ReverseProxy(*url, std::move(tunnel));
  return Fail(Errorf("unknown masquerade URL scheme: {}", url->Scheme));
}

}  // namespace tessik::listener::sing_hysteria2
