// tls1.2_ticket_auth (and tls1.2_ticket_fastauth, the same): the connection looks like a TLS
// 1.2 session resumed by ticket. A ClientHello goes first; the server's first flight is
// checked by truncated HMAC-SHA1 values under the cipher key and the client id; then a
// ChangeCipherSpec and a Finished carry what was written meanwhile, and every byte after
// travels in application-data records. No TLS cryptography is performed.

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>

#include "common/pool/alloc.h"
#include "common/sync/latch.h"
#include "common/sync/mutex.h"
#include "component/ntp/ntp.h"
#include "transport/ssr/obfs.h"

namespace tessik::ssr::obfs {

namespace tls12ticket {

constexpr size_t kFlightLimit = 32768;
constexpr size_t kRecordMax = 65535;
constexpr int kStateNew = 0;
constexpr int kStateHelloSent = 1;
constexpr int kStateEstablished = 8;

const Error& ErrTooShort() {
  static const Error* e = new Error(Error::New("tls1.2_ticket_auth too short data"));
  return *e;
}
const Error& ErrHmac() {
  static const Error* e = new Error(Error::New("tls1.2_ticket_auth hmac verifying failed"));
  return *e;
}
const Error& ErrMagic() {
  static const Error* e = new Error(Error::New("tls1.2_ticket_auth incorrect magic number"));
  return *e;
}

struct Shared {
  std::shared_ptr<const Base> base;
  std::array<uint8_t, 32> clientID{};

  std::array<uint8_t, 10> Hmac(std::span<const uint8_t> data) const {
    Bytes key = base->Key;
    tools::Append(key, clientID);
    auto full = tools::HmacSHA1(key, data);
    std::array<uint8_t, 10> out{};
    std::memcpy(out.data(), full.data(), out.size());
    return out;
  }
};

void PackData(Bytes& out, std::span<const uint8_t> payload) {
  out.push_back(0x17);
  out.push_back(0x03);
  out.push_back(0x03);
  tools::PutBE16(out, static_cast<uint32_t>(payload.size()));
  tools::Append(out, payload);
}

void PutBE24(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  tools::PutBE16(out, v);
}

class TLS12TicketConn final : public tools::LayerConn {
 public:
  TLS12TicketConn(std::unique_ptr<net::Conn> conn, std::shared_ptr<const Shared> shared)
      : LayerConn(std::move(conn)), shared_(std::move(shared)) {}
  Status Close() override {
    if (answered_.Count() > 0) answered_.CountDown();
    return inner_->Close();
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    // Held data is bounded: past the limit the writer waits for the server's flight.
    while (state_ == kStateHelloSent && sendBuf_.size() + data.size() > detail::kHeldLimit) {
      if (auto st = co_await answered_.Wait(); !st) co_return Fail(st.error());
    }
    auto guard = co_await lock_.Lock();
    if (!guard) co_return Fail(guard.error());
    const size_t n = data.size();
    if (state_ == kStateEstablished) {
      Bytes records;
      records.reserve(data.size() + data.size() / 100 * 5 + 5);
      while (data.size() > 2048) {
        size_t piece = std::min<size_t>(data.size(), 100 + tools::FastRandom(4096));
        PackData(records, data.first(piece));
        data = data.subspan(piece);
      }
      if (!data.empty()) PackData(records, data);
      auto written = co_await inner_->Write(records);
      if (!written) co_return Fail(written.error());
      co_return n;
    }
    // One record holds at most 65535 bytes: longer held data goes as several.
    for (auto rest = data; !rest.empty();) {
      size_t piece = std::min(rest.size(), kRecordMax);
      PackData(sendBuf_, rest.first(piece));
      rest = rest.subspan(piece);
    }
    if (state_ == kStateNew) {
      state_ = kStateHelloSent;
      Bytes hello = ClientHello();
      auto written = co_await inner_->Write(hello);
      if (!written) co_return Fail(written.error());
    }
    co_return n;
  }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (out.empty()) co_return size_t{0};
    for (;;) {
      if (!decoded_.Empty()) co_return decoded_.Drain(out);
      if (state_ != kStateEstablished) {
        if (auto st = co_await Handshake(); !st) co_return Fail(st.error());
        continue;
      }
      pool::ScopedSlice chunk(kFlightLimit);
      auto n = co_await inner_->Read(chunk.Span());
      if (!n) co_return Fail(n.error());
      underDecoded_.insert(underDecoded_.end(), chunk.data(), chunk.data() + *n);
      size_t at = 0;
      while (underDecoded_.size() - at > 5) {
        const uint8_t* p = underDecoded_.data() + at;
        if (p[0] != 0x17 || p[1] != 0x03 || p[2] != 0x03) {
          underDecoded_.clear();
          co_return Fail(ErrMagic());
        }
        const size_t length = tools::BE16(p + 3);
        if (underDecoded_.size() - at < 5 + length) break;
        decoded_.Storage().insert(decoded_.Storage().end(), p + 5, p + 5 + length);
        at += 5 + length;
      }
      underDecoded_.erase(underDecoded_.begin(),
                          underDecoded_.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

 private:
  // The server's first flight, gathered across reads (up to 32 KiB) until its closing HMAC
  // matches; then the finish flight with the held data.
  net::Awaitable<Status> Handshake() {
    Bytes flight;
    for (;;) {
      pool::ScopedSlice chunk(kFlightLimit);
      auto n = co_await inner_->Read(chunk.Span().first(kFlightLimit - flight.size()));
      if (!n) {
        if (Is(n.error(), ErrEOF()) && !flight.empty() && flight.size() < 76) {
          co_return Fail(ErrTooShort());
        }
        co_return Fail(n.error());
      }
      flight.insert(flight.end(), chunk.data(), chunk.data() + *n);
      if (flight.size() >= 76) {
        auto random = shared_->Hmac(std::span(flight).subspan(11, 22));
        if (CRYPTO_memcmp(random.data(), flight.data() + 33, 10) != 0) co_return Fail(ErrHmac());
        auto closing = shared_->Hmac(std::span(flight).first(flight.size() - 10));
        if (CRYPTO_memcmp(closing.data(), flight.data() + flight.size() - 10, 10) == 0) break;
      }
      if (flight.size() >= kFlightLimit) co_return Fail(ErrHmac());
    }
    auto guard = co_await lock_.Lock();
    if (!guard) co_return Fail(guard.error());
    Bytes finish = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    tools::AppendRandom(finish, 22);
    auto mac = shared_->Hmac(finish);
    finish.insert(finish.end(), mac.begin(), mac.end());
    tools::Append(finish, sendBuf_);
    Bytes().swap(sendBuf_);
    state_ = kStateEstablished;
    if (answered_.Count() > 0) answered_.CountDown();
    auto written = co_await inner_->Write(finish);
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }

  Bytes ClientHello() const {
    const std::string name = TicketServerName(*shared_->base);
    const size_t ticketLength = 16 * (8 + tools::FastRandom(17));
    Bytes ext;
    // renegotiation info
    ext.insert(ext.end(), {0xFF, 0x01, 0x00, 0x01, 0x00});
    // server name
    tools::PutBE16(ext, 0x0000);
    tools::PutBE16(ext, static_cast<uint32_t>(name.size() + 5));
    tools::PutBE16(ext, static_cast<uint32_t>(name.size() + 3));
    ext.push_back(0x00);
    tools::PutBE16(ext, static_cast<uint32_t>(name.size()));
    tools::Append(ext, tools::AsBytes(name));
    // extended master secret
    ext.insert(ext.end(), {0x00, 0x17, 0x00, 0x00});
    // session ticket
    tools::PutBE16(ext, 0x0023);
    tools::PutBE16(ext, static_cast<uint32_t>(ticketLength));
    tools::AppendRandom(ext, ticketLength);
    // signature algorithms
    ext.insert(ext.end(),
               {0x00, 0x0D, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05,
                0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03});
    // status request
    ext.insert(ext.end(), {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
    // signed certificate timestamp, channel ID
    ext.insert(ext.end(), {0x00, 0x12, 0x00, 0x00, 0x75, 0x50, 0x00, 0x00});
    // EC point formats
    ext.insert(ext.end(), {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
    // supported groups
    ext.insert(ext.end(), {0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});

    Bytes hello = {0x16, 0x03, 0x01};
    tools::PutBE16(hello, static_cast<uint32_t>(105 + ext.size()));
    hello.push_back(0x01);
    PutBE24(hello, static_cast<uint32_t>(101 + ext.size()));
    hello.insert(hello.end(), {0x03, 0x03});
    // The client random: time, 18 random bytes, the HMAC over both.
    const size_t randomAt = hello.size();
    auto now = ntp::Now().time_since_epoch();
    const auto seconds =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    tools::PutBE16(hello, seconds >> 16);
    tools::PutBE16(hello, seconds & 0xFFFF);
    tools::AppendRandom(hello, 18);
    auto mac = shared_->Hmac(std::span(hello).subspan(randomAt, 22));
    hello.insert(hello.end(), mac.begin(), mac.end());
    hello.push_back(0x20);
    tools::Append(hello, shared_->clientID);
    hello.insert(hello.end(), {0x00, 0x1C, 0xC0, 0x2B, 0xC0, 0x2F, 0xCC, 0xA9, 0xCC, 0xA8,
                               0xCC, 0x14, 0xCC, 0x13, 0xC0, 0x0A, 0xC0, 0x14, 0xC0, 0x09,
                               0xC0, 0x13, 0x00, 0x9C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0x0A});
    hello.insert(hello.end(), {0x01, 0x00});
    tools::PutBE16(hello, static_cast<uint32_t>(ext.size()));
    tools::Append(hello, ext);
    return hello;
  }

  std::shared_ptr<const Shared> shared_;
  sync::Mutex lock_;
  sync::Latch answered_{1};
  int state_ = kStateNew;  // written under lock_
  Bytes sendBuf_;
  tools::Pending decoded_;  // read side, with the one below
  Bytes underDecoded_;
};

class TLS12Ticket final : public Obfs {
 public:
  explicit TLS12Ticket(std::shared_ptr<const Base> base) : shared_(std::make_shared<Shared>()) {
    shared_->base = std::move(base);
    tools::SecureRandom(shared_->clientID);
  }
  std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn) const override {
    return std::make_unique<TLS12TicketConn>(std::move(conn), shared_);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tls12ticket

std::string TicketServerName(const Base& base) {
  std::string text = base.Param.empty() ? base.Host : base.Param;
  // An IP address (or a list ending in a digit) names no server.
  if (!text.empty() && text.back() >= '0' && text.back() <= '9') text.clear();
  std::vector<std::string> names;
  std::string_view rest = text;
  for (;;) {
    size_t at = rest.find(',');
    names.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  return names[tools::FastRandom(names.size())];
}

std::shared_ptr<const Obfs> detail::NewTLS12Ticket(std::shared_ptr<const Base> base) {
  return std::make_shared<tls12ticket::TLS12Ticket>(std::move(base));
}

}  // namespace tessik::ssr::obfs
