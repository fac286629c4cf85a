#include "component/ntp/ntp/service.h"

#include <openssl/rand.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <mutex>
#include <optional>

#include "component/ntp/ntp.h"
#include "component/ntp/ntp/system_clock.h"
#include "log/log.h"

namespace tessik::ntp {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t kHeaderSize = 48;
// Leap indicator 3 (unknown), version 4, mode 3 (client).
constexpr uint8_t kRequestFirstByte = 0xE3;
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kLeapUnsynchronised = 3;
// Seconds from 1900-01-01 (the NTP epoch) to 1970-01-01.
constexpr int64_t kNtpEpochOffset = 2208988800LL;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// ---- addresses and the direct dialer ----

Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& address) {
  std::string host;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string::npos)
      return Fail(Errorf("address {}: missing ']' in address", address));
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Fail(Errorf("address {}: missing port in address", address));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos)
      return Fail(Errorf("address {}: missing port in address", address));
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return Fail(Errorf("address {}: too many colons in address", address));
    }
    port = address.substr(colon + 1);
  }
  uint32_t value = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') ok = false;
    if (ok) value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || value > 65535) return Fail(Errorf("address {}: invalid port", address));
  return std::pair{host, static_cast<uint16_t>(value)};
}

class UdpConn final : public DatagramConn {
 public:
  explicit UdpConn(udp::socket socket) : socket_(std::move(socket)) {}

  awaitable<Status> Write(std::span<const uint8_t> packet) override {
    auto [ec, n] =
        co_await socket_.async_send(asio::buffer(packet.data(), packet.size()), kUseTuple);
    if (ec) co_return Fail(Error::FromCode(ec));
    co_return Status();
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    auto [ec, n] =
        co_await socket_.async_receive(asio::buffer(buffer.data(), buffer.size()), kUseTuple);
    if (ec) co_return Fail(Error::FromCode(ec));
    co_return n;
  }

  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  udp::socket socket_;
};

class DirectDialer final : public DatagramDialer {
 public:
  awaitable<Result<std::shared_ptr<DatagramConn>>> DialUDP(std::string address) override {
    const std::string context = "dial udp " + address;
    auto hostPort = SplitHostPort(address);
    if (!hostPort) co_return Fail(Error::Wrap(hostPort.error(), context));
    const auto& [host, port] = *hostPort;
    auto executor = co_await asio::this_coro::executor;

    std::vector<udp::endpoint> endpoints;
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoints.emplace_back(literal, port);
    } else {
      udp::resolver resolver(executor);
      auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kUseTuple);
      if (rec) co_return Fail(Error::Wrap(Error::FromCode(rec), context));
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    std::optional<Error> last;
    for (const auto& endpoint : endpoints) {
      udp::socket socket(executor);
      socket.open(endpoint.protocol(), ec);
      // Connecting a UDP socket only sets its peer, so the blocking call returns at once; it
      // also makes the kernel drop datagrams from anyone else.
      if (!ec) socket.connect(endpoint, ec);
      if (ec) {
        last = Error::FromCode(ec);
        continue;
      }
      co_return std::make_shared<UdpConn>(std::move(socket));
    }
    co_return Fail(Error::Wrap(last.value_or(Error::New("no address")), context));
  }
};

// Dialing through a proxy that the proxy layer has not provided: failing keeps the exchange
// from leaving the machine directly when the user asked for a proxy.
class UnavailableProxyDialer final : public DatagramDialer {
 public:
  explicit UnavailableProxyDialer(std::string proxy) : proxy_(std::move(proxy)) {}
  awaitable<Result<std::shared_ptr<DatagramConn>>> DialUDP(std::string) override {
    co_return Fail(Errorf("proxy {} is not available for dialing", proxy_));
  }

 private:
  std::string proxy_;
};

// ---- process-wide state ----

// Guards gProxyFactory and gClockWriter; taken briefly by setters and by ReCreateNTPService.
std::mutex gSettingsMutex;
ProxyDialerFactory gProxyFactory;
std::shared_ptr<SystemClockWriter> gClockWriter;

std::shared_ptr<SystemClockWriter> ProcessClockWriter() {
  std::lock_guard lk(gSettingsMutex);
  if (!gClockWriter) gClockWriter = NewPlatformClockWriter();
  return gClockWriter;
}

// Serialises ReCreateNTPService and guards gCurrent.
std::mutex gServiceMutex;
std::shared_ptr<Service> gCurrent;

// Guards gOwnerGeneration and every service's stopped_ flag, so that "not stopped and still
// the owner, then set the offset" is one step against a stop and a successor's start.
std::mutex gOwnerMutex;
uint64_t gOwnerGeneration = 0;
std::atomic<uint64_t> gNextGeneration{0};

// ---- NTP arithmetic ----

uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void StoreBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// 32.32 fixed-point seconds since 1900, modulo the 136-year era.
uint64_t ToNtpTime(system_clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    sec -= 1;
  }
  const uint64_t ntpSec = static_cast<uint64_t>(sec + kNtpEpochOffset);
  const uint64_t ntpFrac =
      static_cast<uint64_t>((static_cast<unsigned __int128>(frac) << 32) / kNanosPerSecond);
  return (ntpSec << 32) | ntpFrac;
}

// a - b in nanoseconds. The difference is taken modulo 2^64 and read as signed, which is
// right across an era boundary as long as the two are within 68 years of each other.
int64_t NtpDiff(uint64_t a, uint64_t b) {
  const auto units = static_cast<int64_t>(a - b);
  return static_cast<int64_t>((static_cast<__int128>(units) * kNanosPerSecond) >> 32);
}

std::string LocalTimeText(system_clock::time_point t) {
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char text[64];
  const size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string(text, n);
}

// "1.5", "250", "2.000001" for `v` units of 10^-prec.
std::string FracText(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::string digits = fmt::format("{:0{}}", v % scale, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (!digits.empty()) out += "." + digits;
  return out;
}

}  // namespace

std::string DurationText(nanoseconds d) {
  const int64_t v = d.count();
  if (v == 0) return "0s";
  const bool negative = v < 0;
  const uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = FracText(u, 3) + "\u00b5s";
  } else if (u < 1'000'000'000) {
    out = FracText(u, 6) + "ms";
  } else {
    uint64_t totalSeconds = u / 1'000'000'000;
    out = FracText((totalSeconds % 60) * 1'000'000'000 + u % 1'000'000'000, 9) + "s";
    const uint64_t minutes = totalSeconds / 60;
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      const uint64_t hours = minutes / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::shared_ptr<DatagramDialer> NewDirectDialer() {
  return std::make_shared<DirectDialer>();
}

void SetProxyDialerFactory(ProxyDialerFactory factory) {
  std::lock_guard lk(gSettingsMutex);
  gProxyFactory = std::move(factory);
}

void SetSystemClockWriter(std::shared_ptr<SystemClockWriter> writer) {
  std::lock_guard lk(gSettingsMutex);
  gClockWriter = std::move(writer);
}

struct Service::Sample {
  nanoseconds offset;
  system_clock::time_point transmitTime;
};

namespace {

// One request and its reply over `conn`; no deadline of its own.
awaitable<Result<Service::Sample>> RoundTrip(DatagramConn& conn) {
  std::array<uint8_t, kHeaderSize> request{};
  request[0] = kRequestFirstByte;
  uint8_t* const transmit = request.data() + 40;
  // Random bits make the origin check of the reply unguessable for an off-path sender.
  if (RAND_bytes(transmit, 8) != 1) StoreBE64(transmit, ToNtpTime(system_clock::now()));
  const uint64_t originBits = LoadBE64(transmit);

  const auto t1 = system_clock::now();
  const auto sent = steady_clock::now();
  if (auto st = co_await conn.Write(request); !st) co_return Fail(st.error());
  std::array<uint8_t, 512> reply{};
  auto n = co_await conn.Read(reply);
  if (!n) co_return Fail(n.error());
  const auto t4 =
      t1 + std::chrono::duration_cast<system_clock::duration>(steady_clock::now() - sent);
  if (*n < kHeaderSize) co_return Fail(Errorf("short NTP reply of {} bytes", *n));

  const uint8_t leap = reply[0] >> 6;
  const uint8_t mode = reply[0] & 0x07;
  const uint8_t stratum = reply[1];
  const uint64_t origin = LoadBE64(reply.data() + 24);
  const uint64_t received = LoadBE64(reply.data() + 32);
  const uint64_t transmitted = LoadBE64(reply.data() + 40);
  if (mode != kModeServer) co_return Fail(Errorf("invalid NTP reply: mode {}, want 4", mode));
  if (leap == kLeapUnsynchronised) {
    co_return Fail("invalid NTP reply: server clock is not synchronised");
  }
  if (stratum < 1 || stratum > 15) co_return Fail(Errorf("invalid NTP reply: stratum {}", stratum));
  if (origin != originBits) {
    co_return Fail("invalid NTP reply: origin timestamp does not match the request");
  }
  if (transmitted == 0) co_return Fail("invalid NTP reply: zero transmit time");

  const uint64_t ntpT1 = ToNtpTime(t1);
  const uint64_t ntpT4 = ToNtpTime(t4);
  const int64_t offset = (NtpDiff(received, ntpT1) + NtpDiff(transmitted, ntpT4)) / 2;
  Service::Sample sample;
  sample.offset = nanoseconds(offset);
  sample.transmitTime = t1 + std::chrono::duration_cast<system_clock::duration>(
                                 nanoseconds(NtpDiff(transmitted, ntpT1)));
  co_return sample;
}

}  // namespace

Service::Service(const asio::any_io_executor& executor, std::string server,
                 std::shared_ptr<DatagramDialer> dialer, nanoseconds period, bool syncSystemTime,
                 ServiceOptions options)
    : server_(std::move(server)),
      dialer_(std::move(dialer)),
      // A period of zero would spin; the applier never asks for less than a minute.
      period_(std::max(period, nanoseconds(std::chrono::milliseconds(1)))),
      options_(std::move(options)),
      generation_(gNextGeneration.fetch_add(1) + 1),
      strand_(asio::make_strand(executor)),
      ticker_(strand_),
      syncSystemTime_(syncSystemTime) {}

Service::~Service() = default;

uint64_t Service::CompletedCycles() const {
  return cycles_.load();
}
bool Service::Ended() const {
  return ended_.load();
}
bool Service::Stopped() const {
  return stopped_.load();
}

void Service::Start() {
  log::Infoln("NTP service start, sync system time is {}", syncSystemTime_);
  {
    std::lock_guard lk(gOwnerMutex);
    gOwnerGeneration = generation_;
  }
  auto self = shared_from_this();
  asio::co_spawn(strand_, Loop(),
                 asio::bind_cancellation_slot(cancel_.slot(), [self](std::exception_ptr error) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       log::Errorln("NTP service ended: {}", e.what());
                     }
                   }
                   self->ended_ = true;
                 }));
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  {
    std::lock_guard lk(gOwnerMutex);
    stopped_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    self->cancel_.emit(asio::cancellation_type::terminal);
    self->ticker_.cancel();
  });
}

bool Service::SetOffsetIfCurrent(nanoseconds offset) {
  std::lock_guard lk(gOwnerMutex);
  if (stopped_ || gOwnerGeneration != generation_) return false;
  SetOffset(offset);
  return true;
}

awaitable<void> Service::Loop() {
  // Cancellation is how Stop wakes the loop; the loop checks `stopped_` itself afterwards.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto nextTick = steady_clock::now() + period_;
  while (!Stopped()) {
    auto st = co_await UpdateCycle();
    if (!st) log::Warnln("Sync time failed: {}", st.error());
    cycles_.fetch_add(1);
    if (Stopped()) break;
    const auto now = steady_clock::now();
    if (now >= nextTick) {
      // A tick fell while the cycle ran: it is held and starts the next cycle at once; any
      // further ticks of that stretch are dropped, and the schedule keeps its phase.
      nextTick += period_ * ((now - nextTick) / period_ + 1);
      continue;
    }
    ticker_.expires_at(nextTick);
    co_await ticker_.async_wait(kUseTuple);
    nextTick += period_;
  }
  std::lock_guard lk(gOwnerMutex);
  if (gOwnerGeneration == generation_) SetOffset(nanoseconds(0));
}

awaitable<Status> Service::UpdateCycle() {
  std::optional<Error> last;
  for (int attempt = 0; attempt < std::max(options_.attempts, 1); ++attempt) {
    if (Stopped()) co_return Status();
    auto sample = co_await Exchange();
    if (Stopped()) co_return Status();
    if (!sample) {
      last = sample.error();
      continue;
    }
    const nanoseconds d = sample->offset;
    if (d > nanoseconds(0)) {
      log::Infoln("System clock is behind NTP time by {}", DurationText(d));
    } else if (d < nanoseconds(0)) {
      log::Infoln("System clock is ahead of NTP time by {}", DurationText(-d));
    }
    if (!SetOffsetIfCurrent(d)) co_return Status();
    if (syncSystemTime_) WriteSystemTime(*sample);
    co_return Status();
  }
  co_return Fail(*last);
}

awaitable<Result<Service::Sample>> Service::Exchange() {
  auto dialed = co_await dialer_->DialUDP(server_);
  if (!dialed) co_return Fail(dialed.error());
  std::shared_ptr<DatagramConn> conn = std::move(*dialed);
  // The deadline closes the connection, which ends whatever operation is pending on it.
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer deadline(strand_, options_.exchangeTimeout);
  deadline.async_wait([conn, timedOut](boost::system::error_code ec) {
    if (ec) return;
    *timedOut = true;
    conn->Close();
  });
  auto result = co_await RoundTrip(*conn);
  deadline.cancel();
  conn->Close();
  if (!result && *timedOut) co_return Fail(Error::Wrap(ErrTimeout(), "read udp " + server_));
  co_return result;
}

void Service::WriteSystemTime(const Sample& sample) {
  auto writer = options_.clockWriter ? options_.clockWriter : ProcessClockWriter();
  const auto before = system_clock::now();
  auto st = writer->SetSystemTime(sample.transmitTime);
  if (!st) {
    log::Errorln("Write time to system: {}", st.error());
    syncSystemTime_ = false;
    return;
  }
  // The system clock now carries the server's time, so the measured offset is mostly spent;
  // keep `Now` where it was instead of correcting twice.
  SetOffsetIfCurrent(sample.offset -
                     std::chrono::duration_cast<nanoseconds>(sample.transmitTime - before));
  log::Infoln("Sync system time success: {}", LocalTimeText(sample.transmitTime));
}

void ReCreateNTPService(const asio::any_io_executor& executor, std::string server,
                        int64_t intervalMinutes, std::string dialerProxy, bool syncSystemTime) {
  std::lock_guard lk(gServiceMutex);
  if (gCurrent) gCurrent->Stop();
  if (server.empty() || intervalMinutes <= 0) return;

  std::shared_ptr<DatagramDialer> dialer;
  if (dialerProxy.empty()) {
    dialer = NewDirectDialer();
  } else {
    ProxyDialerFactory factory;
    {
      std::lock_guard settings(gSettingsMutex);
      factory = gProxyFactory;
    }
    dialer = factory ? factory(dialerProxy) : nullptr;
    if (!dialer) dialer = std::make_shared<UnavailableProxyDialer>(dialerProxy);
  }
  // Far beyond any sensible interval, and short of overflowing the clock's range.
  constexpr int64_t kMaxMinutes = int64_t{100} * 366 * 24 * 60;
  const auto period = std::chrono::minutes(std::min(intervalMinutes, kMaxMinutes));
  auto service = std::make_shared<Service>(executor, std::move(server), std::move(dialer), period,
                                           syncSystemTime);
  gCurrent = service;
  service->Start();
}

std::shared_ptr<Service> CurrentService() {
  std::lock_guard lk(gServiceMutex);
  return gCurrent;
}

}  // namespace tessik::ntp
