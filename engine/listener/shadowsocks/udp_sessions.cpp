#include "listener/shadowsocks/udp_sessions.h"

#include "common/utils/uuid.h"
#include "constant/adapters.h"

namespace tessik::listener::shadowsocks {

namespace {
constexpr std::chrono::seconds kSweepEvery{60};
}  // namespace

UdpSessions::~UdpSessions() {
  Close();
}

std::shared_ptr<const UdpSessions::Session> UdpSessions::Touch(const net::Addr& client) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  if (now - lastSweep_ >= kSweepEvery) SweepLocked(now);
  Entry& entry = sessions_[client.String()];
  if (entry.session && now - entry.last >= kIdle) {
    entry.session->open.store(false);
    entry.session.reset();
  }
  if (!entry.session) {
    entry.session = std::make_shared<Session>();
    entry.session->source =
        net::Addr::Custom(std::string(constant::String(constant::Type::SHADOWSOCKS)),
                          utils::NewUUIDV4().String(), client);
  }
  entry.last = now;
  return entry.session;
}

size_t UdpSessions::Size() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void UdpSessions::Close() {
  std::lock_guard lock(mu_);
  for (auto& [client, entry] : sessions_) entry.session->open.store(false);
  sessions_.clear();
}

void UdpSessions::SweepLocked(std::chrono::steady_clock::time_point now) {
  lastSweep_ = now;
  std::erase_if(sessions_, [now](auto& item) {
    if (now - item.second.last < kIdle) return false;
    item.second.session->open.store(false);
    return true;
  });
}

}  // namespace tessik::listener::shadowsocks
