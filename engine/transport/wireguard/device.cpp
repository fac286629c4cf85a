#include "transport/wireguard/device.h"

#include <sodium.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/net/prefix.h"
#include "listener/netstack/ip.h"
#include "transport/wireguard/noise.h"

namespace tessik::wireguard {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kRekeyAfterTime = seconds(120);
constexpr auto kRejectAfterTime = seconds(180);
constexpr auto kRekeyAttemptTime = seconds(90);
constexpr auto kRekeyTimeout = seconds(5);
constexpr auto kKeepaliveTimeout = seconds(10);
constexpr auto kCookieLifetime = seconds(120);
constexpr auto kSecretLifetime = seconds(120);
constexpr auto kTick = milliseconds(100);
constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
// Packets held for a peer while its handshake is made.
constexpr size_t kMaxStaged = 1024;
// Initiations answered within one second before the responder asks for cookies.
constexpr int kLoadThreshold = 64;

bool FromHex(std::string_view text, Key& out) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    auto [p, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
    if (ec != std::errc() || p != text.data() + 2 * i + 2) return false;
  }
  return true;
}

bool ParseUint(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// A message type of AmneziaWG: one value or a range a sender draws from.
struct TypeRange {
  uint32_t low = 0;
  uint32_t high = 0;
  bool Contains(uint32_t v) const { return v >= low && v <= high; }
  uint32_t Draw() const {
    if (low == high) return low;
    return low + randombytes_uniform(high - low + 1);
  }
};

bool ParseRange(std::string_view text, TypeRange& out) {
  uint64_t a = 0;
  uint64_t b = 0;
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    if (!ParseUint(text, a) || a > UINT32_MAX) return false;
    out = {static_cast<uint32_t>(a), static_cast<uint32_t>(a)};
    return true;
  }
  if (!ParseUint(text.substr(0, dash), a) || !ParseUint(text.substr(dash + 1), b)) return false;
  if (a > b || b > UINT32_MAX) return false;
  out = {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
  return true;
}

// One part of a special junk datagram: fixed bytes, random bytes, random letters and digits,
// random digits, a counter or the time.
struct JunkTag {
  enum Kind { kBytes, kRandom, kRandomChars, kRandomDigits, kCounter, kTime } kind = kBytes;
  std::vector<uint8_t> bytes;
  size_t length = 0;
};

// "<b 0x...>", "<r N>", "<rc N>", "<rd N>", "<c>", "<t>" in any order.
std::optional<std::vector<JunkTag>> ParseJunk(std::string_view text) {
  std::vector<JunkTag> tags;
  size_t total = 0;
  while (!text.empty()) {
    if (text.front() == ' ') {
      text.remove_prefix(1);
      continue;
    }
    if (text.front() != '<') return std::nullopt;
    const auto end = text.find('>');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view body = text.substr(1, end - 1);
    text.remove_prefix(end + 1);
    const auto space = body.find(' ');
    const std::string_view name = body.substr(0, space);
    const std::string_view arg =
        space == std::string_view::npos ? std::string_view{} : body.substr(space + 1);
    JunkTag tag;
    if (name == "b") {
      std::string_view hex = arg;
      if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
      if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
      for (size_t i = 0; i < hex.size(); i += 2) {
        uint8_t v = 0;
        auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
        tag.bytes.push_back(v);
      }
      tag.kind = JunkTag::kBytes;
      total += tag.bytes.size();
    } else if (name == "r" || name == "rc" || name == "rd") {
      uint64_t n = 0;
      if (!ParseUint(arg, n) || n == 0 || n > 65535) return std::nullopt;
      tag.kind = name == "r"    ? JunkTag::kRandom
                 : name == "rc" ? JunkTag::kRandomChars
                                : JunkTag::kRandomDigits;
      tag.length = n;
      total += n;
    } else if (name == "c" && arg.empty()) {
      tag.kind = JunkTag::kCounter;
      total += 4;
    } else if (name == "t" && arg.empty()) {
      tag.kind = JunkTag::kTime;
      total += 4;
    } else {
      return std::nullopt;
    }
    tags.push_back(std::move(tag));
  }
  if (tags.empty() || total > 65535) return std::nullopt;
  return tags;
}

std::vector<uint8_t> BuildJunk(const std::vector<JunkTag>& tags, uint32_t counter) {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<uint8_t> out;
  auto be32 = [&out](uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const auto& tag : tags) {
    switch (tag.kind) {
      case JunkTag::kBytes:
        out.insert(out.end(), tag.bytes.begin(), tag.bytes.end());
        break;
      case JunkTag::kRandom: {
        const size_t at = out.size();
        out.resize(at + tag.length);
        randombytes_buf(&out[at], tag.length);
        break;
      }
      case JunkTag::kRandomChars:
        for (size_t i = 0; i < tag.length; ++i) {
          out.push_back(static_cast<uint8_t>(kChars[randombytes_uniform(kChars.size())]));
        }
        break;
      case JunkTag::kRandomDigits:
        for (size_t i = 0; i < tag.length; ++i) {
          out.push_back(static_cast<uint8_t>('0' + randombytes_uniform(10)));
        }
        break;
      case JunkTag::kCounter:
        be32(counter);
        break;
      case JunkTag::kTime:
        be32(static_cast<uint32_t>(
            std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count()));
        break;
    }
  }
  return out;
}

// The obfuscation of AmneziaWG; all zero is plain WireGuard framing.
struct Obfuscation {
  uint32_t jc = 0;
  uint32_t jmin = 0;
  uint32_t jmax = 0;
  // Padding in front of initiations, responses, cookie replies and data.
  std::array<uint32_t, 4> s{};
  // Type values of the four messages.
  std::array<TypeRange, 4> h{TypeRange{1, 1}, TypeRange{2, 2}, TypeRange{3, 3}, TypeRange{4, 4}};
  std::array<std::optional<std::vector<JunkTag>>, 5> i;
};

// Threads that run jobs in the order posted, each job on whichever is free.
class CryptoPool {
 public:
  explicit CryptoPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~CryptoPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Post(std::function<void()> job) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      wake = idle_ > 0;
    }
    if (wake) cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, with nothing left
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// A data message waiting to be sealed: the framing and plain text are in place, the key and
// counter taken under the device's lock.
struct SealJob {
  std::vector<uint8_t> msg;
  size_t body = 0;  // where the padded plain text starts
  size_t padded = 0;
  Key key{};
  uint64_t counter = 0;
  net::SocksAddress endpoint;
  bool done = false;
};

// A peer's data messages in the order their counters were taken; the first sealed ones leave
// as soon as every one before them has. Workers take the unsealed ones a few at a time; one
// more joins while the backlog grows past what those running keep up with.
struct SendOrder {
  std::mutex mu;
  std::deque<std::shared_ptr<SealJob>> queue;
  std::deque<std::shared_ptr<SealJob>> unsealed;
  size_t running = 0;
};

struct Keypair {
  SessionKeys keys;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  uint64_t sendCounter = 0;
  ReplayWindow replay;
  Clock::time_point created;
  bool initiator = false;
};

struct Peer {
  PeerKeys keys;
  std::string publicHex;
  std::optional<net::SocksAddress> endpoint;
  std::vector<net::Prefix> allowed;
  uint32_t keepalive = 0;

  std::unique_ptr<Keypair> current;
  std::unique_ptr<Keypair> previous;
  std::unique_ptr<Keypair> next;

  std::optional<InitiatorState> initiation;
  Clock::time_point initiationSent{};
  Clock::time_point attemptStarted{};
  Clock::duration retryJitter{};
  Timestamp lastTimestamp{};
  Clock::time_point lastInitiationConsumed{};
  std::optional<Mac> cookie;
  Clock::time_point cookieTime{};
  Mac lastMac1{};

  std::shared_ptr<SendOrder> order = std::make_shared<SendOrder>();
  std::vector<std::vector<uint8_t>> staged;
  Clock::time_point lastSent{};
  Clock::time_point lastReceived{};
  // The first data sent since the last data received; reset on receive.
  std::optional<Clock::time_point> sentSinceReceive;
  Clock::time_point lastHandshake{};
  PeerStats stats;
};

}  // namespace

struct Device::Impl : std::enable_shared_from_this<Device::Impl> {
  DeviceOptions options;
  mutable std::mutex mu;
  bool up = false;
  bool closed = false;
  Identity identity{};
  bool hasKey = false;
  Hash ownMac1Key{};
  Hash ownCookieKey{};
  Obfuscation obf;
  std::map<Key, std::unique_ptr<Peer>> peers;
  // Local indices of pending initiations and keypairs.
  std::map<uint32_t, Peer*> indices;
  // The responder's cookie secret and the load it measures.
  Key cookieSecret{};
  Clock::time_point secretTime{};
  Clock::time_point loadWindow{};
  int loadCount = 0;
  uint32_t junkCounter = 0;
  std::shared_ptr<asio::steady_timer> timer;
  // Made by Up; its threads end with the device.
  std::shared_ptr<CryptoPool> pool;
  size_t poolSize = 1;

  void LogDebug(const std::string& text) const {
    if (options.logger.Debug) options.logger.Debug(text);
  }
  Clock::time_point Now() const { return options.Now ? options.Now() : Clock::now(); }

  uint32_t NewIndex(Peer* peer) {
    for (;;) {
      const uint32_t idx = randombytes_random();
      if (idx != 0 && indices.emplace(idx, peer).second) return idx;
    }
  }
  void DropKeypair(std::unique_ptr<Keypair>& kp) {
    if (!kp) return;
    indices.erase(kp->localIndex);
    sodium_memzero(&kp->keys, sizeof kp->keys);
    kp.reset();
  }
  void DropInitiation(Peer& peer) {
    if (!peer.initiation) return;
    indices.erase(peer.initiation->localIndex);
    sodium_memzero(&*peer.initiation, sizeof *peer.initiation);
    peer.initiation.reset();
  }
  void ClearKeys(Peer& peer) {
    DropKeypair(peer.current);
    DropKeypair(peer.previous);
    DropKeypair(peer.next);
    DropInitiation(peer);
  }
  void RemovePeer(const Key& key) {
    auto it = peers.find(key);
    if (it == peers.end()) return;
    ClearKeys(*it->second);
    peers.erase(it);
  }

  // Frames a handshake or data message the way the peer expects it, and sends it.
  void Transmit(Peer& peer, std::vector<uint8_t> msg, size_t kind) {
    if (!peer.endpoint) return;
    const uint32_t pad = obf.s[kind];
    if (pad != 0) {
      std::vector<uint8_t> framed(pad + msg.size());
      randombytes_buf(framed.data(), pad);
      std::memcpy(&framed[pad], msg.data(), msg.size());
      msg = std::move(framed);
    }
    options.bind->Send(std::move(msg), *peer.endpoint);
  }

  void SendJunk(Peer& peer) {
    if (!peer.endpoint) return;
    for (const auto& tags : obf.i) {
      if (tags) options.bind->Send(BuildJunk(*tags, junkCounter++), *peer.endpoint);
    }
    for (uint32_t n = 0; n < obf.jc; ++n) {
      const uint32_t size =
          obf.jmax > obf.jmin ? obf.jmin + randombytes_uniform(obf.jmax - obf.jmin + 1) : obf.jmin;
      std::vector<uint8_t> junk(size);
      if (size != 0) randombytes_buf(junk.data(), size);
      options.bind->Send(std::move(junk), *peer.endpoint);
    }
  }

  void Initiate(Peer& peer, bool fresh) {
    if (!hasKey || !peer.endpoint) return;
    const auto now = Now();
    if (fresh) {
      // An attempt runs already: its retransmissions carry it.
      if (peer.initiation) return;
      peer.attemptStarted = now;
    }
    DropInitiation(peer);
    InitiatorState state;
    std::vector<uint8_t> msg(kInitiationSize);
    CreateInitiation(identity, peer.keys, NewIndex(&peer),
                     std::span<uint8_t, kInitiationSize>(msg.data(), kInitiationSize), state);
    StoreLe32(msg.data(), obf.h[0].Draw());
    std::optional<Mac> cookie;
    if (peer.cookie && now - peer.cookieTime < kCookieLifetime) cookie = peer.cookie;
    WriteMacs(msg, peer.keys.mac1Key, cookie, &peer.lastMac1);
    peer.initiation = state;
    peer.initiationSent = now;
    peer.retryJitter = milliseconds(randombytes_uniform(334));
    ++peer.stats.handshakesSent;
    SendJunk(peer);
    Transmit(peer, std::move(msg), 0);
  }

  // Seals `plain` (empty: a keep-alive) with the peer's current key. With `later` and no
  // workers, the framed message is left there for the caller to seal and send once the lock
  // is let go.
  // The plain text is `plain` followed by `tail`.
  bool SealAndSend(Peer& peer, std::span<const uint8_t> plain,
                   std::shared_ptr<SealJob>* later = nullptr, std::span<const uint8_t> tail = {}) {
    Keypair* kp = peer.current.get();
    const auto now = Now();
    if (!kp || now - kp->created >= kRejectAfterTime || kp->sendCounter >= kRejectAfterMessages) {
      return false;
    }
    const size_t size = plain.size() + tail.size();
    size_t padded = (size + 15) & ~size_t{15};
    if (padded > options.MTU) padded = std::max<size_t>(size, options.MTU);
    // AmneziaWG's padding in front, then the header, the plain text and room for the tag.
    const size_t pad = obf.s[3];
    auto job = std::make_shared<SealJob>();
    job->msg = options.bind->Buffer();
    job->msg.resize(pad + kTransportHeaderSize + padded + kTagSize);
    std::vector<uint8_t>& msg = job->msg;
    if (pad != 0) randombytes_buf(msg.data(), pad);
    StoreLe32(&msg[pad], obf.h[3].Draw());
    StoreLe32(&msg[pad + 4], kp->remoteIndex);
    job->counter = kp->sendCounter++;
    StoreLe64(&msg[pad + 8], job->counter);
    // Sealed in place: the padding is the buffer's own zeros.
    job->body = pad + kTransportHeaderSize;
    job->padded = padded;
    if (!plain.empty()) std::memcpy(&msg[job->body], plain.data(), plain.size());
    if (!tail.empty()) std::memcpy(&msg[job->body + plain.size()], tail.data(), tail.size());
    job->key = kp->keys.send;
    peer.lastSent = now;
    if (size != 0 && !peer.sentSinceReceive) peer.sentSinceReceive = now;
    peer.stats.txBytes += msg.size() - pad;
    if (peer.endpoint) {
      job->endpoint = *peer.endpoint;
      if (later && !pool) {
        *later = std::move(job);
      } else {
        Dispatch(peer.order, std::move(job));
      }
    }
    if (kp->initiator &&
        (kp->sendCounter >= kRekeyAfterMessages || now - kp->created >= kRekeyAfterTime)) {
      Initiate(peer, true);
    }
    return true;
  }

  // Seals what `order` has unsealed until nothing is left, and sends what is ready in order.
  static void SealQueued(const std::shared_ptr<SendOrder>& order,
                         const std::shared_ptr<Bind>& bind) {
    constexpr size_t kTake = 8;
    std::vector<std::shared_ptr<SealJob>> taken;
    std::unique_lock lock(order->mu);
    for (;;) {
      if (order->unsealed.empty()) {
        --order->running;
        return;
      }
      taken.clear();
      while (taken.size() < kTake && !order->unsealed.empty()) {
        taken.push_back(std::move(order->unsealed.front()));
        order->unsealed.pop_front();
      }
      lock.unlock();
      for (auto& job : taken) {
        uint8_t* body = &job->msg[job->body];
        Seal(job->key, job->counter, {body, job->padded}, {}, body);
        sodium_memzero(job->key.data(), job->key.size());
      }
      // Sent under the order's lock, so that two workers cannot pass each other.
      lock.lock();
      for (auto& job : taken) job->done = true;
      while (!order->queue.empty() && order->queue.front()->done) {
        auto ready = std::move(order->queue.front());
        order->queue.pop_front();
        bind->Send(std::move(ready->msg), ready->endpoint);
      }
    }
  }

  static void SealNow(SealJob& job, Bind& bind) {
    uint8_t* body = &job.msg[job.body];
    Seal(job.key, job.counter, {body, job.padded}, {}, body);
    sodium_memzero(job.key.data(), job.key.size());
    bind.Send(std::move(job.msg), job.endpoint);
  }

  // Queues `job` to be sealed by a worker and sent in order; without workers, seals and sends
  // it here.
  void Dispatch(const std::shared_ptr<SendOrder>& order, std::shared_ptr<SealJob> job) {
    if (!pool) return SealNow(*job, *options.bind);
    constexpr size_t kBacklogPerWorker = 32;
    bool start = false;
    {
      std::lock_guard lock(order->mu);
      order->queue.push_back(job);
      order->unsealed.push_back(std::move(job));
      if (order->running < poolSize &&
          (order->running == 0 || order->unsealed.size() > kBacklogPerWorker * order->running)) {
        ++order->running;
        start = true;
      }
    }
    if (start) pool->Post([order, bind = options.bind] { SealQueued(order, bind); });
  }

  void FlushStaged(Peer& peer) {
    auto staged = std::move(peer.staged);
    peer.staged.clear();
    for (const auto& pkt : staged) (void)SealAndSend(peer, pkt);
  }

  Peer* Route(std::span<const uint8_t> packet) {
    std::optional<net::IpAddr> dst;
    if (packet.size() >= 20 && (packet[0] >> 4) == 4) {
      dst = net::IpAddr::FromBytes(packet.subspan(16, 4));
    } else if (packet.size() >= 40 && (packet[0] >> 4) == 6) {
      dst = net::IpAddr::FromBytes(packet.subspan(24, 16));
    }
    if (!dst) return nullptr;
    return Lookup(*dst);
  }

  Peer* Lookup(const net::IpAddr& addr) {
    Peer* best = nullptr;
    int bestBits = -1;
    for (auto& [key, peer] : peers) {
      for (const auto& prefix : peer->allowed) {
        if (prefix.Bits() > bestBits && prefix.Addr().Is4() == addr.Is4() &&
            prefix.Contains(addr)) {
          best = peer.get();
          bestBits = prefix.Bits();
        }
      }
    }
    return best;
  }

  // Which message kind a datagram is, and where its message starts.
  std::optional<std::pair<uint32_t, size_t>> Classify(std::span<const uint8_t> d) const {
    static constexpr std::array<size_t, 3> kSizes{kInitiationSize, kResponseSize, kCookieReplySize};
    for (size_t k = 0; k < 3; ++k) {
      const size_t at = obf.s[k];
      if (d.size() == at + kSizes[k] && obf.h[k].Contains(LoadLe32(&d[at]))) {
        return std::pair<uint32_t, size_t>(static_cast<uint32_t>(k + 1), at);
      }
    }
    const size_t at = obf.s[3];
    if (d.size() >= at + kTransportHeaderSize + kTagSize && obf.h[3].Contains(LoadLe32(&d[at]))) {
      return std::pair<uint32_t, size_t>(kMessageTransport, at);
    }
    return std::nullopt;
  }

  bool UnderLoad(Clock::time_point now) {
    if (now - loadWindow >= seconds(1)) {
      loadWindow = now;
      loadCount = 0;
    }
    return ++loadCount > kLoadThreshold;
  }

  Mac CookieFor(const net::SocksAddress& from, Clock::time_point now) {
    if (secretTime == Clock::time_point{} || now - secretTime >= kSecretLifetime) {
      randombytes_buf(cookieSecret.data(), cookieSecret.size());
      secretTime = now;
    }
    std::vector<uint8_t> source(from.Ip().Bytes().begin(), from.Ip().Bytes().end());
    source.push_back(static_cast<uint8_t>(from.Port() >> 8));
    source.push_back(static_cast<uint8_t>(from.Port()));
    return KeyedMac(cookieSecret, source);
  }

  void OnInitiation(std::span<uint8_t> msg, const net::SocksAddress& from) {
    if (!hasKey || !CheckMac1(msg, ownMac1Key)) return;
    const auto now = Now();
    if (UnderLoad(now)) {
      const Mac cookie = CookieFor(from, now);
      if (!CheckMac2(msg, cookie)) {
        Mac mac1{};
        std::memcpy(mac1.data(), &msg[msg.size() - 32], 16);
        std::vector<uint8_t> reply(kCookieReplySize);
        CreateCookieReply(ownCookieKey, LoadLe32(&msg[4]), mac1, cookie,
                          std::span<uint8_t, kCookieReplySize>(reply.data(), kCookieReplySize));
        StoreLe32(reply.data(), obf.h[2].Draw());
        const uint32_t pad = obf.s[2];
        if (pad != 0) {
          std::vector<uint8_t> framed(pad + reply.size());
          randombytes_buf(framed.data(), pad);
          std::memcpy(&framed[pad], reply.data(), reply.size());
          reply = std::move(framed);
        }
        options.bind->Send(std::move(reply), from);
        return;
      }
    }
    // The type field took part in the MACs only; the handshake reads it as the plain type.
    StoreLe32(msg.data(), kMessageInitiation);
    auto init = ConsumeInitiation(identity, msg);
    if (!init) return;
    auto it = peers.find(init->initiatorStatic);
    if (it == peers.end()) return;
    Peer& peer = *it->second;
    // A replayed or flooded initiation changes nothing.
    if (std::memcmp(init->timestamp.data(), peer.lastTimestamp.data(), 12) <= 0) return;
    if (peer.lastInitiationConsumed != Clock::time_point{} &&
        now - peer.lastInitiationConsumed < milliseconds(20)) {
      return;
    }
    peer.lastTimestamp = init->timestamp;
    peer.lastInitiationConsumed = now;
    peer.endpoint = from;
    auto kp = std::make_unique<Keypair>();
    kp->localIndex = NewIndex(&peer);
    kp->remoteIndex = init->senderIndex;
    kp->created = now;
    kp->initiator = false;
    std::vector<uint8_t> reply(kResponseSize);
    CreateResponse(*init, peer.keys, kp->localIndex,
                   std::span<uint8_t, kResponseSize>(reply.data(), kResponseSize), kp->keys);
    sodium_memzero(&*init, sizeof *init);
    StoreLe32(reply.data(), obf.h[1].Draw());
    std::optional<Mac> cookie;
    if (peer.cookie && now - peer.cookieTime < kCookieLifetime) cookie = peer.cookie;
    WriteMacs(reply, peer.keys.mac1Key, cookie, &peer.lastMac1);
    DropKeypair(peer.next);
    peer.next = std::move(kp);
    Transmit(peer, std::move(reply), 1);
  }

  void OnResponse(std::span<uint8_t> msg) {
    if (!CheckMac1(msg, ownMac1Key)) return;
    auto it = indices.find(LoadLe32(&msg[8]));
    if (it == indices.end()) return;
    Peer& peer = *it->second;
    if (!peer.initiation || peer.initiation->localIndex != it->first) return;
    SessionKeys keys;
    if (!ConsumeResponse(identity, peer.keys, *peer.initiation, msg, keys)) return;
    const auto now = Now();
    auto kp = std::make_unique<Keypair>();
    kp->keys = keys;
    sodium_memzero(&keys, sizeof keys);
    kp->localIndex = peer.initiation->localIndex;
    kp->remoteIndex = LoadLe32(&msg[4]);
    kp->created = now;
    kp->initiator = true;
    // The index moves from the initiation to its keypair.
    sodium_memzero(&*peer.initiation, sizeof *peer.initiation);
    peer.initiation.reset();
    DropKeypair(peer.next);
    DropKeypair(peer.previous);
    peer.previous = std::move(peer.current);
    peer.current = std::move(kp);
    peer.lastHandshake = now;
    peer.stats.handshakeDone = true;
    LogDebug(fmt::format("handshake with peer {} done", peer.publicHex.substr(0, 8)));
    if (peer.staged.empty()) {
      (void)SealAndSend(peer, {});  // confirms the key to the responder
    } else {
      FlushStaged(peer);
    }
  }

  void OnCookieReply(std::span<uint8_t> msg) {
    auto it = indices.find(LoadLe32(&msg[4]));
    if (it == indices.end()) return;
    Peer& peer = *it->second;
    auto cookie = ConsumeCookieReply(peer.keys.cookieKey, peer.lastMac1, msg);
    if (!cookie) return;
    peer.cookie = *cookie;
    peer.cookieTime = Now();
  }

  // The keypair of `localIndex` and the slot holding it, or null.
  std::unique_ptr<Keypair>* FindKeypair(uint32_t localIndex, Peer*& peer) {
    auto it = indices.find(localIndex);
    if (it == indices.end()) return nullptr;
    peer = it->second;
    for (auto* s : {&peer->current, &peer->next, &peer->previous}) {
      if (*s && (*s)->localIndex == localIndex) return s;
    }
    return nullptr;
  }

  // What a data message needs to be opened without the lock: its receiving key, copied under
  // the lock; false when the message cannot be taken.
  bool PrepareOpen(std::span<const uint8_t> msg, Key& key) {
    Peer* peer = nullptr;
    auto* slot = FindKeypair(LoadLe32(&msg[4]), peer);
    if (!slot) return false;
    const Keypair& kp = **slot;
    if (Now() - kp.created >= kRejectAfterTime) return false;
    if (LoadLe64(&msg[8]) >= kRejectAfterMessages) return false;
    key = kp.keys.receive;
    return true;
  }

  // Takes a data message that `out` holds opened; returns the peer, or null when it is not
  // taken. The keypair is looked up again: it may have been dropped while the message was
  // opened, and its replay window only counts messages that proved authentic.
  Peer* OnTransport(std::span<const uint8_t> msg, std::vector<uint8_t>& out) {
    Peer* found = nullptr;
    auto* slot = FindKeypair(LoadLe32(&msg[4]), found);
    if (!slot) return nullptr;
    Peer& peer = *found;
    Keypair& kp = **slot;
    const auto now = Now();
    if (now - kp.created >= kRejectAfterTime) return nullptr;
    if (!kp.replay.Accept(LoadLe64(&msg[8]))) return nullptr;
    if (slot == &peer.next) {
      // The initiator used the new key: it is confirmed.
      DropKeypair(peer.previous);
      peer.previous = std::move(peer.current);
      peer.current = std::move(peer.next);
      peer.lastHandshake = now;
      peer.stats.handshakeDone = true;
      FlushStaged(peer);
    }
    peer.lastReceived = now;
    peer.stats.rxBytes += msg.size();
    if (!out.empty()) peer.sentSinceReceive.reset();
    Keypair* cur = peer.current.get();
    if (cur && cur->initiator &&
        now - cur->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      Initiate(peer, true);
    }
    if (out.empty()) return nullptr;  // a keep-alive
    // Only addresses the peer may use as sources pass (cryptokey routing).
    std::optional<net::IpAddr> src;
    size_t length = 0;
    if (out.size() >= 20 && (out[0] >> 4) == 4) {
      src = net::IpAddr::FromBytes(std::span<const uint8_t>(out).subspan(12, 4));
      length = (size_t{out[2]} << 8) | out[3];
    } else if (out.size() >= 40 && (out[0] >> 4) == 6) {
      src = net::IpAddr::FromBytes(std::span<const uint8_t>(out).subspan(8, 16));
      length = 40 + ((size_t{out[4]} << 8) | out[5]);
    }
    if (!src || length > out.size() || Lookup(*src) != &peer) return nullptr;
    out.resize(length);
    return &peer;
  }

  void RunTimers() {
    const auto now = Now();
    for (auto& [key, peerPtr] : peers) {
      Peer& peer = *peerPtr;
      if (peer.initiation && now - peer.initiationSent >= kRekeyTimeout + peer.retryJitter) {
        if (now - peer.attemptStarted >= kRekeyAttemptTime) {
          LogDebug(fmt::format("handshake with peer {} given up after {} s",
                               peer.publicHex.substr(0, 8), kRekeyAttemptTime.count()));
          DropInitiation(peer);
          peer.staged.clear();
        } else {
          Initiate(peer, false);
        }
      }
      // Data sent and nothing heard for a while: the session may be gone.
      if (peer.sentSinceReceive &&
          now - *peer.sentSinceReceive >= kKeepaliveTimeout + kRekeyTimeout) {
        peer.sentSinceReceive.reset();
        Initiate(peer, true);
      }
      // Passive keep-alive: data came and we sent nothing since.
      if (peer.current && peer.lastReceived > peer.lastSent &&
          now - peer.lastSent >= kKeepaliveTimeout && now - peer.lastReceived < kKeepaliveTimeout) {
        (void)SealAndSend(peer, {});
      }
      if (peer.keepalive != 0 && now - peer.lastSent >= seconds(peer.keepalive)) {
        if (!SealAndSend(peer, {})) {
          peer.lastSent = now;
          Initiate(peer, true);
        }
      }
      if (peer.current && now - peer.current->created >= kRejectAfterTime * 3) ClearKeys(peer);
    }
  }

  void ScheduleTick() {
    if (!timer) return;
    timer->expires_after(kTick);
    timer->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mu);
        if (self->closed) return;
        self->RunTimers();
      }
      self->ScheduleTick();
    });
  }

  Status SetDeviceKey(std::string_view key, std::string_view value);
  Status SetPeerKey(Peer*& peer, std::string_view key, std::string_view value);
};

Status Device::Impl::SetDeviceKey(std::string_view key, std::string_view value) {
  auto invalid = [&key] { return Fail(Errorf("invalid value for device key {}", key)); };
  if (key == "private_key") {
    Key priv{};
    if (!FromHex(value, priv)) return invalid();
    identity.privateKey = priv;
    identity.publicKey = PublicOf(priv);
    sodium_memzero(priv.data(), priv.size());
    const Hash mac1 = PeerKeys::For(identity.publicKey, {}).mac1Key;
    ownMac1Key = mac1;
    ownCookieKey = PeerKeys::For(identity.publicKey, {}).cookieKey;
    hasKey = true;
    // A peer with our own key would be talking to itself.
    RemovePeer(identity.publicKey);
    for (auto& [k, peer] : peers) ClearKeys(*peer);
    return {};
  }
  if (key == "listen_port" || key == "fwmark") {
    uint64_t v = 0;
    if (!ParseUint(value, v)) return invalid();
    return {};
  }
  if (key == "replace_peers") {
    if (value != "true") return invalid();
    while (!peers.empty()) RemovePeer(peers.begin()->first);
    return {};
  }
  if (options.Amnezia) {
    uint64_t v = 0;
    if (key == "jc" || key == "jmin" || key == "jmax" || key == "s1" || key == "s2" ||
        key == "s3" || key == "s4") {
      if (!ParseUint(value, v) || v > 65535) return invalid();
      const auto n = static_cast<uint32_t>(v);
      if (key == "jc") {
        if (n > 128) return invalid();
        obf.jc = n;
      } else if (key == "jmin") {
        obf.jmin = n;
      } else if (key == "jmax") {
        obf.jmax = n;
      } else {
        obf.s[key[1] - '1'] = n;
      }
      return {};
    }
    if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
      TypeRange r;
      if (!ParseRange(value, r)) return invalid();
      obf.h[key[1] - '1'] = r;
      return {};
    }
    if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
      auto tags = ParseJunk(value);
      if (!tags) return invalid();
      obf.i[key[1] - '1'] = std::move(*tags);
      return {};
    }
  }
  return Fail(Errorf("invalid device key {}", key));
}

Status Device::Impl::SetPeerKey(Peer*& peer, std::string_view key, std::string_view value) {
  auto invalid = [&key] { return Fail(Errorf("invalid value for peer key {}", key)); };
  if (!peer) return {};  // a line of an update for a peer that does not exist
  if (key == "remove") {
    if (value != "true") return invalid();
    RemovePeer(peer->keys.remoteStatic);
    peer = nullptr;
    return {};
  }
  if (key == "preshared_key") {
    Key psk{};
    if (!FromHex(value, psk)) return invalid();
    peer->keys.presharedKey = psk;
    sodium_memzero(psk.data(), psk.size());
    return {};
  }
  if (key == "endpoint") {
    auto addr = net::SocksAddress::Parse(value);
    if (!addr || !addr->IsIp()) return invalid();
    peer->endpoint = addr->Unwrap();
    return {};
  }
  if (key == "persistent_keepalive_interval") {
    uint64_t v = 0;
    if (!ParseUint(value, v) || v > 65535) return invalid();
    peer->keepalive = static_cast<uint32_t>(v);
    return {};
  }
  if (key == "replace_allowed_ips") {
    if (value != "true") return invalid();
    peer->allowed.clear();
    return {};
  }
  if (key == "allowed_ip") {
    auto prefix = net::Prefix::Parse(value);
    if (!prefix) return invalid();
    peer->allowed.push_back(prefix->Masked());
    return {};
  }
  if (key == "protocol_version") {
    if (value != "1") return invalid();
    return {};
  }
  return Fail(Errorf("invalid peer key {}", key));
}

std::shared_ptr<Device> Device::New(DeviceOptions options) {
  std::shared_ptr<Device> dev(new Device());
  dev->impl_ = std::make_shared<Impl>();
  dev->impl_->options = std::move(options);
  if (dev->impl_->options.Executor) {
    dev->impl_->timer = std::make_shared<asio::steady_timer>(dev->impl_->options.Executor);
  }
  return dev;
}

Device::~Device() {
  Close();
}

Status Device::IpcSet(std::string_view text) {
  auto& d = *impl_;
  std::lock_guard lock(d.mu);
  if (d.closed) return Fail("device closed");
  Peer* peer = nullptr;
  bool inPeers = false;
  bool updateOnly = false;
  // A peer line before update_only is seen creates the peer lazily: an update of a peer that
  // does not exist must not create one.
  std::optional<Key> pendingKey;
  auto materialise = [&]() {
    if (!pendingKey) return;
    auto it = d.peers.find(*pendingKey);
    if (it != d.peers.end()) {
      peer = it->second.get();
    } else if (!updateOnly && !(d.hasKey && *pendingKey == d.identity.publicKey)) {
      auto p = std::make_unique<Peer>();
      p->keys = PeerKeys::For(*pendingKey, {});
      p->publicHex = Hex(*pendingKey);
      peer = p.get();
      d.peers.emplace(*pendingKey, std::move(p));
    } else {
      peer = nullptr;
    }
    pendingKey.reset();
  };
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return Fail("invalid line: no '='");
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "public_key") {
      Key pub{};
      if (!FromHex(value, pub)) return Fail("invalid value for peer key public_key");
      inPeers = true;
      updateOnly = false;
      peer = nullptr;
      pendingKey = pub;
      continue;
    }
    if (!inPeers) {
      if (auto st = d.SetDeviceKey(key, value); !st) return st;
      continue;
    }
    if (key == "update_only") {
      if (value != "true") return Fail("invalid value for peer key update_only");
      updateOnly = true;
      continue;
    }
    materialise();
    if (auto st = d.SetPeerKey(peer, key, value); !st) return st;
  }
  materialise();
  return {};
}

void Device::Up() {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    if (d.closed || d.up) return;
    d.up = true;
    // Without workers the sender's own thread seals: the hand-over to another thread costs
    // more than the sealing it moves, unless the sender's thread is short of time.
    if (d.options.Workers > 0) {
      d.poolSize = static_cast<size_t>(d.options.Workers);
      d.pool = std::make_shared<CryptoPool>(d.poolSize);
    }
  }
  d.ScheduleTick();
}

void Device::Send(std::span<const uint8_t> packet) {
  auto& d = *impl_;
  // Sealed after the lock: the receiving thread opens and delivers meanwhile. Messages of
  // one flow still leave in order, as the stack hands over each flow's packets one at a time.
  std::shared_ptr<SealJob> later;
  {
    std::lock_guard lock(d.mu);
    if (d.closed || !d.up) return;
    Peer* peer = d.Route(packet);
    if (!peer) return;
    if (!d.SealAndSend(*peer, packet, &later)) {
      if (peer->staged.size() < kMaxStaged) peer->staged.emplace_back(packet.begin(), packet.end());
      d.Initiate(*peer, true);
      return;
    }
    if (!later) return;
  }
  // The bind is the device's for its whole life.
  Impl::SealNow(*later, *d.options.bind);
}

void Device::SendSegmented(std::span<const uint8_t> packet, uint32_t segmentSize) {
  namespace ip = listener::netstack::ip;
  constexpr uint8_t kFin = 0x01;
  constexpr uint8_t kPsh = 0x08;
  const bool v4 = packet.size() >= 20 && (packet[0] >> 4) == 4;
  const bool v6 = !v4 && packet.size() >= 40 && (packet[0] >> 4) == 6;
  const size_t ipLen = v4 ? size_t{packet[0] & 15u} * 4 : 40;
  if ((!v4 && !v6) || segmentSize == 0 || ipLen < 20 || packet.size() < ipLen + 20 ||
      packet[v4 ? 9 : 6] != ip::kTCP) {
    return Send(packet);
  }
  const size_t tcpLen = static_cast<size_t>(packet[ipLen + 12] >> 4) * 4;
  const size_t hdrLen = ipLen + tcpLen;
  if (tcpLen < 20 || packet.size() < hdrLen) return Send(packet);
  const auto payload = packet.subspan(hdrLen);
  std::array<uint8_t, 120> head;
  std::memcpy(head.data(), packet.data(), hdrLen);
  uint8_t* tcp = head.data() + ipLen;
  const uint32_t seq = ip::Load32(tcp + 4);
  const uint8_t flags = tcp[13];
  const uint16_t id = v4 ? ip::Load16(&head[4]) : 0;
  const size_t addrLen = v4 ? 4 : 16;
  const uint8_t* src = head.data() + (v4 ? 12 : 8);
  const uint32_t addrSum =
      ip::SumWords({src + addrLen, addrLen}, ip::SumWords({src, addrLen})) + ip::kTCP;

  auto& d = *impl_;
  // The sealed pieces of one segment, one list per sending thread.
  thread_local std::vector<std::shared_ptr<SealJob>> later;
  thread_local std::vector<std::vector<uint8_t>> sealed;
  later.clear();
  {
    std::lock_guard lock(d.mu);
    if (d.closed || !d.up) return;
    Peer* peer = d.Route(packet);
    if (!peer) return;
    bool staged = false;
    size_t off = 0;
    uint16_t k = 0;
    do {
      const size_t n = std::min<size_t>(segmentSize, payload.size() - off);
      const auto chunk = payload.subspan(off, n);
      const bool last = off + n == payload.size();
      if (v4) {
        ip::Store16(&head[2], static_cast<uint16_t>(hdrLen + n));
        ip::Store16(&head[4], static_cast<uint16_t>(id + k));
        ip::Store16(&head[10], 0);
        ip::Store16(&head[10],
                    static_cast<uint16_t>(~ip::Fold(ip::SumWords({head.data(), ipLen}))));
      } else {
        ip::Store16(&head[4], static_cast<uint16_t>(tcpLen + n));
      }
      ip::Store32(tcp + 4, seq + static_cast<uint32_t>(off));
      tcp[13] = last ? flags : static_cast<uint8_t>(flags & ~(kFin | kPsh));
      ip::Store16(tcp + 16, 0);
      const uint32_t sum = ip::SumWords(
          chunk, ip::SumWords({tcp, tcpLen}, addrSum + static_cast<uint32_t>(tcpLen + n)));
      ip::Store16(tcp + 16, static_cast<uint16_t>(~ip::Fold(sum)));
      std::shared_ptr<SealJob> job;
      if (!staged && d.SealAndSend(*peer, {head.data(), hdrLen}, &job, chunk)) {
        if (job) later.push_back(std::move(job));
      } else {
        // No session yet: the pieces wait for the handshake like any packet.
        staged = true;
        if (peer->staged.size() < kMaxStaged) {
          auto& piece = peer->staged.emplace_back(head.begin(), head.begin() + hdrLen);
          piece.insert(piece.end(), chunk.begin(), chunk.end());
        }
      }
      off += n;
      ++k;
    } while (off < payload.size());
    if (staged) d.Initiate(*peer, true);
  }
  if (later.empty()) return;
  sealed.clear();
  for (auto& job : later) {
    uint8_t* body = &job->msg[job->body];
    Seal(job->key, job->counter, {body, job->padded}, {}, body);
    sodium_memzero(job->key.data(), job->key.size());
    sealed.push_back(std::move(job->msg));
  }
  // The bind is the device's for its whole life; every piece goes to the peer's one endpoint.
  d.options.bind->SendMany(sealed, later.front()->endpoint);
  later.clear();
}

void Device::Receive(std::span<const uint8_t> datagram, const net::SocksAddress& from, bool done) {
  auto& d = *impl_;
  // Opened data, one buffer per receiving thread: no allocation per message.
  thread_local std::vector<uint8_t> plain;
  plain.clear();
  bool deliver = false;
  {
    std::unique_lock lock(d.mu);
    if (d.closed || !d.up) return;
    if (auto kind = d.Classify(datagram)) {
      if (kind->first == kMessageTransport) {
        // Opened without the lock, so that sealing on other threads goes on meanwhile.
        const auto msg = datagram.subspan(kind->second);
        Key key;
        if (d.PrepareOpen(msg, key)) {
          lock.unlock();
          const auto sealed = msg.subspan(kTransportHeaderSize);
          plain.resize(sealed.size() - kTagSize);
          const bool opened = Open(key, LoadLe64(&msg[8]), sealed, {}, plain.data());
          sodium_memzero(key.data(), key.size());
          lock.lock();
          deliver = opened && !d.closed && d.OnTransport(msg, plain) != nullptr;
        }
      } else {
        std::vector<uint8_t> msg(datagram.begin() + static_cast<ptrdiff_t>(kind->second),
                                 datagram.end());
        switch (kind->first) {
          case kMessageInitiation:
            d.OnInitiation(msg, from);
            break;
          case kMessageResponse:
            d.OnResponse(msg);
            break;
          default:
            d.OnCookieReply(msg);
            break;
        }
      }
    }
  }
  if (deliver && !plain.empty() && d.options.Deliver) d.options.Deliver(plain);
  if (done && d.options.DeliverDone) d.options.DeliverDone();
}

void Device::Close() {
  if (!impl_) return;
  auto& d = *impl_;
  std::shared_ptr<Bind> bind;
  std::shared_ptr<CryptoPool> pool;
  {
    std::lock_guard lock(d.mu);
    if (d.closed) return;
    d.closed = true;
    for (auto& [k, peer] : d.peers) d.ClearKeys(*peer);
    sodium_memzero(&d.identity, sizeof d.identity);
    bind = d.options.bind;
    pool = std::move(d.pool);
  }
  // What the workers have taken is sealed and sent first; the bind then refuses it.
  pool.reset();
  if (d.timer) {
    asio::post(d.timer->get_executor(), [timer = d.timer] { timer->cancel(); });
  }
  if (bind) bind->Close();
}

PeerStats Device::Stats(std::string_view publicKeyHex) const {
  auto& d = *impl_;
  std::lock_guard lock(d.mu);
  Key k{};
  if (!FromHex(publicKeyHex, k)) return {};
  auto it = d.peers.find(k);
  return it == d.peers.end() ? PeerStats{} : it->second->stats;
}

void Device::Tick() {
  auto& d = *impl_;
  std::lock_guard lock(d.mu);
  if (!d.closed) d.RunTimers();
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace tessik::wireguard
