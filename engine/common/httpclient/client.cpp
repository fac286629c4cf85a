#include "common/httpclient/client.h"

#include <cctype>

namespace tessik::httpclient {

namespace {

using namespace std::chrono_literals;

// Bytes of a redirect response's body read before it is dropped, so that a short body does
// not cost the connection.
constexpr size_t kRedirectDrainLimit = 2 << 10;

// "GET" -> "Get", the operation word of client errors.
std::string Operation(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

Error RequestError(const Request& req, const Error& err) {
  return Error::WithCause(
      fmt::format("{} \"{}\": {}", Operation(req.Method), req.URL.Redacted(), err.Text()), err);
}

Error RequestError(std::string_view method, std::string_view url, const Error& err) {
  return Error::WithCause(fmt::format("{} \"{}\": {}", Operation(method), url, err.Text()), err);
}

// Fields that carry credentials and must not follow a redirect to a foreign host.
bool Sensitive(std::string_view canonical) {
  return canonical == "Authorization" || canonical == "Www-Authenticate" || canonical == "Cookie" ||
         canonical == "Cookie2" || canonical == "Proxy-Authorization";
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // An IPv6 literal is no domain name; never match it by suffix.
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

struct RedirectBehavior {
  std::string method;
  bool follow = false;
  bool includeBody = false;
};

// `bodyLost`: the first request had a body that cannot be produced again.
RedirectBehavior Behavior(const Request& req, const Response& resp, bool bodyLost) {
  RedirectBehavior out;
  switch (resp.StatusCode) {
    case 301:
    case 302:
    case 303:
      out.method = req.Method;
      out.follow = true;
      if (req.Method != "GET" && req.Method != "HEAD") out.method = "GET";
      break;
    case 307:
    case 308:
      out.method = req.Method;
      out.follow = true;
      out.includeBody = true;
      // Without a Location, or with a body that cannot be sent again, the caller gets the
      // redirect response itself.
      if (resp.Header.Get("Location").empty() || bodyLost) out.follow = false;
      break;
    default:
      break;
  }
  return out;
}

Task<void> DrainAndClose(std::unique_ptr<Response> resp) {
  if (resp->ContentLength == -1 || resp->ContentLength <= int64_t(kRedirectDrainLimit)) {
    resp->Body->SetLimit(kRedirectDrainLimit);
    (void)co_await ReadAll(*resp->Body);
  }
  resp->Body->Close();
}

std::string RefererFor(const Url& last, const Url& next) {
  // Leaving https for http would disclose the https URL.
  if (last.Scheme == "https" && next.Scheme == "http") return {};
  Url ref = last;
  ref.User.reset();
  ref.EncodedFragment.clear();
  return ref.String();
}

}  // namespace

const Error& ErrUseLastResponse() {
  static const Error& e = *new Error(Error::New("net/http: use last response"));
  return e;
}

std::shared_ptr<RoundTripper> DefaultTransport() {
  static const std::shared_ptr<RoundTripper> transport = [] {
    TransportOptions options;
    options.MaxIdleConns = 100;
    options.IdleConnTimeout = 90s;
    options.TLSHandshakeTimeout = 10s;
    options.ExpectContinueTimeout = 1s;
    return std::make_shared<httpclient::Transport>(std::move(options));
  }();
  return transport;
}

Task<Result<std::unique_ptr<Response>>> Client::Do(std::shared_ptr<Request> req) const {
  if (!req) co_return Fail("http: nil Request");
  auto transport = Transport ? Transport : DefaultTransport();
  if (!req->Ctx) req->Ctx = context::Background();
  const std::shared_ptr<Request> first = req;
  const bool bodyLost = first->Body != nullptr && !first->GetBody;
  // The header every later request starts from; credentials leave it for good once a
  // redirect went to another host.
  Header carried = first->Header;
  bool sensitiveDropped = false;
  std::vector<std::shared_ptr<const Request>> via;
  std::unique_ptr<Response> resp;
  RedirectBehavior behavior;

  for (;;) {
    if (resp) {
      std::string location = resp->Header.Get("Location");
      if (location.empty()) co_return std::move(resp);
      const Request& last = *via.back();
      auto target = last.URL.ResolveReference(location);
      if (!target) {
        resp->Body->Close();
        co_return Fail(RequestError(last, Errorf("failed to parse Location header \"{}\": {}",
                                                 location, target.error().Text())));
      }
      auto next = std::make_shared<Request>();
      next->Method = behavior.method;
      next->URL = std::move(*target);
      next->Ctx = first->Ctx;
      next->Trace = first->Trace;
      if (!first->Host.empty() && first->Host != first->URL.Host &&
          next->URL.Host == first->URL.Host) {
        next->Host = first->Host;
      }
      if (!sensitiveDropped && !IsDomainOrSubdomain(next->URL.Hostname(), last.URL.Hostname())) {
        sensitiveDropped = true;
        for (auto it = carried.begin(); it != carried.end();) {
          std::string name = it->first;
          ++it;
          if (Sensitive(name)) carried.Del(name);
        }
      }
      next->Header = carried;
      if (behavior.includeBody && first->GetBody) {
        auto body = first->GetBody();
        if (!body) {
          resp->Body->Close();
          co_return Fail(RequestError(last, body.error()));
        }
        next->Body = std::move(*body);
        next->ContentLength = first->ContentLength;
        next->GetBody = first->GetBody;
      } else {
        next->Header.Del("Content-Length");
        next->Header.Del("Content-Type");
      }
      if (!next->Header.Has("Referer")) {
        if (std::string ref = RefererFor(last.URL, next->URL); !ref.empty()) {
          next->Header.Set("Referer", ref);
        }
      }
      Status check;
      if (CheckRedirect) {
        check = CheckRedirect(*next, via);
      } else if (via.size() >= size_t(kMaxRedirects)) {
        check = Fail(Errorf("stopped after {} redirects", kMaxRedirects));
      }
      if (!check && Is(check.error(), ErrUseLastResponse())) co_return std::move(resp);
      co_await DrainAndClose(std::move(resp));
      if (!check) {
        // The error names the Location the client refused to follow.
        co_return Fail(RequestError(last.Method, location, check.error()));
      }
      req = std::move(next);
    }

    // Credentials in the URL become Basic authorization unless the caller chose another.
    if (req->URL.User && !req->Header.Has("Authorization")) {
      req->SetBasicAuth(req->URL.User->Username, req->URL.User->Password);
    }
    via.push_back(req);
    auto result = co_await transport->RoundTrip(req);
    if (!result) co_return Fail(RequestError(*via.back(), result.error()));
    resp = std::move(*result);
    behavior = Behavior(*via.back(), *resp, bodyLost);
    if (!behavior.follow) co_return std::move(resp);
  }
}

}  // namespace tessik::httpclient
