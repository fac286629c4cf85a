#include "transport/mux/brutal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "log/log.h"
#include "transport/mux/mux.h"

namespace tessik::mux {

namespace {

// The module's socket option and its parameters (packed, as the module reads them).
constexpr int kTcpBrutalParams = 23301;
struct __attribute__((packed)) BrutalParams {
  uint64_t rate;
  uint32_t cwndGain;  // in tenths
};
// The module's own default gain, twice the bandwidth-delay product.
constexpr uint32_t kBrutalCwndGain = 20;

void BrutalPutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t BrutalGetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

uint64_t BrutalRate(uint64_t ownSend, uint64_t peerReceive) {
  if (ownSend == 0) return peerReceive;
  if (peerReceive == 0) return ownSend;
  return std::min(ownSend, peerReceive);
}

bool BrutalAvailable() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_available_congestion_control");
  std::string name;
  while (in >> name) {
    if (name == "brutal") return true;
  }
  return false;
}

Status ApplyBrutal(net::Layer* layer, uint64_t rate) {
  if (!BrutalAvailable()) return Fail("brutal congestion control is not available on this system");
  auto* socket = net::FindCapability<net::TcpConn>(layer);
  if (socket == nullptr || socket->NativeHandle() < 0) {
    return Fail("no TCP socket beneath the session");
  }
  const int fd = socket->NativeHandle();
  static constexpr std::string_view kName = "brutal";
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kName.data(),
                   static_cast<socklen_t>(kName.size())) != 0) {
    return Fail(Errorf("set congestion control brutal: {}", std::strerror(errno)));
  }
  const BrutalParams params{rate, kBrutalCwndGain};
  if (::setsockopt(fd, IPPROTO_TCP, kTcpBrutalParams, &params, sizeof(params)) != 0) {
    return Fail(Errorf("set brutal rate: {}", std::strerror(errno)));
  }
  return {};
}

std::function<void(uint64_t, const Status&)> BrutalRateLogger(std::string prefix) {
  return [prefix = std::move(prefix)](uint64_t rate, const Status& applied) {
    if (applied) {
      log::Infoln("{} brutal at {} bytes/s set", prefix, rate);
    } else if (BrutalAvailable()) {
      log::Warnln("{} brutal at {} bytes/s not set: {}", prefix, rate, applied.error().Text());
    } else {
      log::Debugln("{} brutal at {} bytes/s not set: {}", prefix, rate, applied.error().Text());
    }
  };
}

Task<Result<uint64_t>> ExchangeBrutal(Session& session, uint64_t receive) {
  auto stream = co_await session.OpenStream();
  if (!stream) co_return Fail(stream.error());
  StreamRequest request{.destination = socks5::ParseAddr(std::string(BrutalExchangeHost) + ":" +
                                                         std::to_string(MarkerPort))};
  std::vector<uint8_t> out = EncodeStreamRequest(request);
  BrutalPutU64(out, receive);
  Result<uint64_t> answer = Fail(ErrEOF());
  if (auto n = co_await (*stream)->Write(out); !n) {
    answer = Fail(n.error());
  } else if (auto st = co_await ReadStreamResponse(**stream); !st) {
    answer = Fail(st.error());
  } else {
    uint8_t rate[8];
    if (auto got = co_await net::ReadFull(**stream, rate); !got) {
      answer = Fail(got.error());
    } else {
      answer = BrutalGetU64(rate);
    }
  }
  (void)(*stream)->Close();
  co_return answer;
}

Task<Result<uint64_t>> AnswerBrutal(net::Conn& stream, const BrutalOptions& options) {
  uint8_t rate[8];
  if (auto st = co_await net::ReadFull(stream, rate); !st) co_return Fail(st.error());
  const uint64_t clientReceive = BrutalGetU64(rate);
  std::vector<uint8_t> out = EncodeStreamResponse(
      options.enabled ? Status{} : Fail("brutal is not enabled by the server"));
  if (options.enabled) BrutalPutU64(out, options.receive);
  if (auto n = co_await stream.Write(out); !n) co_return Fail(n.error());
  if (!options.enabled) co_return Fail("brutal is not enabled by the server");
  co_return clientReceive;
}

}  // namespace tessik::mux
