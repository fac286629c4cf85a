#include "component/ntp/ntp/service.h"

#include <openssl/rand.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <mutex>
#include <optional>

#include "common/format.h"
#include "common/utils/byte_order.h"
#include "component/dialer/dialer.h"
#include "component/ntp/ntp.h"
#include "component/ntp/ntp/system_clock.h"
#include "log/log.h"

namespace tessik::ntp {

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr size_t kHeaderSize = 48;
// Leap indicator 3 (unknown), version 4, mode 3 (client).
constexpr uint8_t kRequestFirstByte = 0xE3;
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kLeapUnsynchronised = 3;
// Seconds from 1900-01-01 (the NTP epoch) to 1970-01-01.
constexpr int64_t kNtpEpochOffset = 2208988800LL;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// ---- addresses and the direct dialer ----

class DefaultDialer final : public net::StreamDialer {
 public:
  Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr ctx,
                                                       std::string_view network,
                                                       std::string_view address) override {
    const std::string networkText(network);
    const std::string addressText(address);
    co_return co_await dialer_.DialContext(std::move(ctx), networkText, addressText);
  }

 private:
  dialer::Dialer dialer_ = dialer::NewDialer();
};

// Dialing through a proxy that the proxy layer has not provided: failing keeps the exchange
// from leaving the machine directly when the user asked for a proxy.
class UnavailableProxyDialer final : public net::StreamDialer {
 public:
  explicit UnavailableProxyDialer(std::string proxy) : proxy_(std::move(proxy)) {}
  Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr, std::string_view,
                                                       std::string_view) override {
    co_return Fail(Errorf("proxy {} is not available for dialing", proxy_));
  }

 private:
  std::string proxy_;
};

// ---- process-wide state ----

// Guards gProxyFactory and gClockWriter; taken briefly by setters and readers.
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

}  // namespace

std::shared_ptr<net::StreamDialer> NewDirectDialer() {
  return std::make_shared<DefaultDialer>();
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

// One request and its reply over `conn`; bounded by the connection's deadline.
Task<Result<Service::Sample>> RoundTrip(net::Conn& conn) {
  std::array<uint8_t, kHeaderSize> request{};
  request[0] = kRequestFirstByte;
  uint8_t* const transmit = request.data() + 40;
  // Random bits make the origin check of the reply unguessable for an off-path sender.
  if (RAND_bytes(transmit, 8) != 1) utils::StoreBE64(transmit, ToNtpTime(system_clock::now()));
  const uint64_t originBits = utils::LoadBE64(transmit);
  const auto ends = [&] {
    return fmt::format("udp {}->{}", conn.LocalAddr().String(), conn.RemoteAddr().String());
  };

  const auto t1 = system_clock::now();
  const auto sent = steady_clock::now();
  if (auto n = co_await conn.Write(request); !n) {
    co_return Fail(Error::Wrap(n.error(), "write " + ends()));
  }
  std::array<uint8_t, 512> reply{};
  auto got = co_await conn.Read(reply);
  if (!got) co_return Fail(Error::Wrap(got.error(), "read " + ends()));
  const auto t4 =
      t1 + std::chrono::duration_cast<system_clock::duration>(steady_clock::now() - sent);
  if (*got < kHeaderSize) co_return Fail(Errorf("short NTP reply of {} bytes", *got));

  const uint8_t leap = reply[0] >> 6;
  const uint8_t mode = reply[0] & 0x07;
  const uint8_t stratum = reply[1];
  const uint64_t origin = utils::LoadBE64(reply.data() + 24);
  const uint64_t received = utils::LoadBE64(reply.data() + 32);
  const uint64_t transmitted = utils::LoadBE64(reply.data() + 40);
  if (mode != kModeServer) co_return Fail(Errorf("invalid NTP reply: mode {}, want 4", mode));
  if (leap == kLeapUnsynchronised) {
    co_return Fail("invalid NTP reply: server clock is not synchronised");
  }
  if (stratum < 1 || stratum > 15) {
    co_return Fail(Errorf("invalid NTP reply: stratum {}", stratum));
  }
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

Service::Service(std::string server, std::shared_ptr<net::StreamDialer> dialer, nanoseconds period,
                 bool syncSystemTime, ServiceOptions options)
    : server_(std::move(server)),
      dialer_(std::move(dialer)),
      // A period of zero would spin; the applier never asks for less than a minute.
      period_(std::max(period, nanoseconds(std::chrono::milliseconds(1)))),
      options_(std::move(options)),
      generation_(gNextGeneration.fetch_add(1) + 1),
      syncSystemTime_(syncSystemTime) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Service::~Service() {
  cancel_();
}

void Service::Start(asio::any_io_executor executor) {
  log::Infoln("NTP service start, sync system time is {}", format::Bool(syncSystemTime_));
  {
    std::lock_guard lk(gOwnerMutex);
    gOwnerGeneration = generation_;
  }
  if (!executor) executor = Workers::Default().Next();
  Spawn(std::move(executor), [self = shared_from_this()]() { return self->Loop(); });
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  {
    std::lock_guard lk(gOwnerMutex);
    stopped_ = true;
  }
  cancel_();
}

bool Service::SetOffsetIfCurrent(nanoseconds offset) {
  std::lock_guard lk(gOwnerMutex);
  if (stopped_ || gOwnerGeneration != generation_) return false;
  SetOffset(offset);
  return true;
}

Task<void> Service::Loop() {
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
    (void)co_await context::RunWithContext(ctx_, SleepUntil(nextTick));
    nextTick += period_;
  }
  {
    std::lock_guard lk(gOwnerMutex);
    if (gOwnerGeneration == generation_) SetOffset(nanoseconds(0));
  }
  ended_ = true;
}

Task<Status> Service::UpdateCycle() {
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
      log::Infoln("System clock is behind NTP time by {}", format::Duration(d));
    } else if (d < nanoseconds(0)) {
      log::Infoln("System clock is ahead of NTP time by {}", format::Duration(-d));
    }
    if (!SetOffsetIfCurrent(d)) co_return Status();
    if (syncSystemTime_) WriteSystemTime(*sample);
    co_return Status();
  }
  co_return Fail(*last);
}

Task<Result<Service::Sample>> Service::Exchange() {
  auto dialed = co_await context::RunWithContext(ctx_, dialer_->DialContext(ctx_, "udp", server_));
  if (!dialed) co_return Fail(dialed.error());
  std::shared_ptr<net::Conn> conn = std::move(*dialed);
  (void)conn->SetDeadline(net::DeadlineAfter(options_.exchangeTimeout));
  // A stop ends the pending operation at once by moving the deadline, which interrupts only
  // that operation. The connection belongs to this worker, so the change is posted here.
  auto executor = co_await asio::this_coro::executor;
  auto unregister = context::AfterFunc(ctx_, [executor, weak = std::weak_ptr(conn)] {
    asio::post(executor, [weak] {
      if (auto c = weak.lock()) (void)c->SetDeadline(net::DeadlineAfter(nanoseconds(0)));
    });
  });
  auto result = co_await RoundTrip(*conn);
  unregister();
  (void)conn->Close();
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

void ReCreateNTPService(std::string server, int64_t intervalMinutes, std::string dialerProxy,
                        bool syncSystemTime) {
  std::lock_guard lk(gServiceMutex);
  if (gCurrent) gCurrent->Stop();
  if (server.empty() || intervalMinutes <= 0) return;

  std::shared_ptr<net::StreamDialer> dialer;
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
  auto service =
      std::make_shared<Service>(std::move(server), std::move(dialer), period, syncSystemTime);
  gCurrent = service;
  service->Start();
}

std::shared_ptr<Service> CurrentService() {
  std::lock_guard lk(gServiceMutex);
  return gCurrent;
}

}  // namespace tessik::ntp
