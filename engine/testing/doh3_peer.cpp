#include "testing/doh3_peer.h"

#include <boost/asio/post.hpp>
#include <future>

#include "common/httpserver/http3.h"
#include "component/tls/certificate.h"
#include "dns/msg/msg.h"
#include "testing/quic_pair.h"

namespace tessik::testing {

namespace {

// Base64url without padding (RFC 4648, section 5); nothing on a bad character.
std::optional<std::vector<uint8_t>> DecodeBase64Url(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '-') v = 62;
    if (c == '_') v = 63;
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace

bool Doh3Request::Has(const std::string& name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return true;
  }
  return false;
}

std::unique_ptr<Doh3Peer> Doh3Peer::Start(const PemPair& cert, uint16_t port) {
  auto pair = tls::X509KeyPair(cert.cert, cert.key);
  if (!pair) return nullptr;
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->Certificates.push_back(std::make_shared<tls::KeyPair>(std::move(*pair)));
  settings->NextProtos = {"h3"};
  auto peer = std::unique_ptr<Doh3Peer>(new Doh3Peer());
  quic::Config config;
  config.allow0Rtt = true;
  auto listener = quic::Listener::Listen(peer->io_.get_executor(), LoopbackUdp(peer->io_, port),
                                         settings, config);
  if (!listener) return nullptr;
  peer->listener_ = std::move(*listener);
  peer->port_ = peer->listener_->Addr().Port();
  Spawn(peer->io_.get_executor(), peer->Serve(peer->listener_));
  peer->work_.emplace(peer->io_.get_executor());
  peer->thread_ = std::thread([p = peer.get()] { p->io_.run(); });
  return peer;
}

Doh3Peer::~Doh3Peer() {
  std::promise<void> done;
  boost::asio::post(io_, [this, &done] {
    (void)listener_->Close();
    listener_.reset();
    done.set_value();
  });
  done.get_future().wait();
  work_.reset();
  thread_.join();
}

std::vector<Doh3Request> Doh3Peer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

Task<void> Doh3Peer::Serve(std::shared_ptr<quic::Listener> listener) {
  auto handler = [this](httpserver::ResponseWriter& w, httpserver::Request& r) -> Task<void> {
    Doh3Request seen;
    seen.method = r.Method;
    seen.path = r.RequestURI;
    for (const auto& [name, values] : r.Header) {
      std::string lower(name);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const auto& v : values) seen.fields.emplace_back(lower, v);
    }
    std::optional<dnsmsg::Msg> query;
    const std::string prefix = "/dns-query?dns=";
    if (r.RequestURI.rfind(prefix, 0) == 0) {
      auto wire = DecodeBase64Url(std::string_view(r.RequestURI).substr(prefix.size()));
      if (wire) {
        auto parsed = dnsmsg::Msg::FromWire(*wire);
        if (parsed && !parsed->question.empty()) query = std::move(*parsed);
      }
    }
    if (query) seen.dnsId = query->id;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(seen));
    }
    if (!query) {
      (void)co_await w.WriteHeader(400);
      co_return;
    }
    dnsmsg::Msg reply;
    reply.SetReply(*query);
    reply.answer.push_back(
        dnsmsg::NewA(query->question[0].name, 60, net::IpAddr::V4(192, 0, 2, 77)));
    auto wire = reply.Pack();
    if (!wire) co_return;
    w.Header().Set("Content-Type", "application/dns-message");
    w.Header().Set("Content-Length", std::to_string(wire->size()));
    (void)co_await w.Write(*wire);
  };
  while (true) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    ++connections_;
    if ((*conn)->Used0Rtt()) ++zeroRtt_;
    Spawn(io_.get_executor(), httpserver::ServeHttp3(*conn, handler, {}));
  }
}

}  // namespace tessik::testing
