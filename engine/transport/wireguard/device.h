#pragma once
// A WireGuard device in user space: peers with their allowed IPs (cryptokey routing), the
// handshake as initiator and responder, cookies under load, key rotation and the protocol's
// timers (retransmitted initiations, passive and persistent keep-alives, rekeying and key
// expiry). It is configured with the text "set" form of the cross-platform configuration
// protocol (key=value lines, keys in hexadecimal).
//
// The AmneziaWG variant (`DeviceOptions::Amnezia`) accepts its obfuscation keys as well: junk
// datagrams before each initiation, random padding in front of each message kind and message
// type values of its own; its peer must be configured alike.
//
// The device sits between a stack that gives it IP packets (`Send`) and takes decrypted ones
// (`DeviceOptions::Deliver`), and a bind that carries datagrams (`Bind`, `Receive`).
// Thread-safe: one lock guards the device; it is never held while packets are delivered or
// sealed. With `Workers`, data messages are sealed by the device's worker threads, in parallel
// across packets, and handed to the bind in the order the stack gave them, per peer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/runtime.h"

namespace tessik::wireguard {

// Where the device's datagrams go. `Send` is called under the device's lock from any thread:
// it must not wait and must not call back into the device.
class Bind {
 public:
  virtual ~Bind() = default;
  virtual void Send(std::vector<uint8_t> datagram, const net::SocksAddress& endpoint) = 0;
  virtual void Close() = 0;
  // Several datagrams to one endpoint, in order; a bind may send them at once, on the caller's
  // thread. Called without the device's lock.
  virtual void SendMany(std::span<std::vector<uint8_t>> datagrams,
                        const net::SocksAddress& endpoint) {
    for (auto& d : datagrams) Send(std::move(d), endpoint);
  }
  // An empty buffer for the next datagram, with room from one sent earlier where the bind
  // keeps them; may be called from any thread, with or without the device's lock.
  virtual std::vector<uint8_t> Buffer() { return {}; }
};

struct Logger {
  std::function<void(const std::string&)> Debug;
  std::function<void(const std::string&)> Error;
};

struct DeviceOptions {
  // Receives each decrypted packet, without the device's lock held; `DeliverDone` follows the
  // packets of one datagram.
  std::function<void(std::span<const uint8_t> packet)> Deliver;
  std::function<void()> DeliverDone;
  std::shared_ptr<Bind> bind;
  Logger logger;
  // The tunnel's MTU: data is padded up to it, never beyond.
  uint32_t MTU = 1420;
  // Threads that seal data messages, each peer's leaving in the order they were sent; 0 (the
  // default) seals on the sender's own thread.
  int Workers = 0;
  bool Amnezia = false;
  // Where the timers run.
  asio::any_io_executor Executor;
  // The device's clock (tests move it).
  std::function<std::chrono::steady_clock::time_point()> Now;
};

struct PeerStats {
  bool handshakeDone = false;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  uint64_t handshakesSent = 0;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  static std::shared_ptr<Device> New(DeviceOptions options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies one configuration text; a failure names the offending line's key, never its
  // value (keys are secret). Lines before the failing one stay applied.
  Status IpcSet(std::string_view text);
  // Starts the timers; a device takes no traffic before.
  void Up();
  // One IP packet from the stack, to the peer whose allowed IPs hold its destination; staged
  // while a handshake is made.
  void Send(std::span<const uint8_t> packet);
  // One TCP segment whose payload is larger than a packet carries (a stack that leaves the
  // cutting to the link), with its checksum field left as the stack gave it: cut into
  // segments of `segmentSize` payload bytes, each with its own header and checksum, sealed
  // and handed to the bind together. Anything but TCP over IP goes as `Send` sends it.
  void SendSegmented(std::span<const uint8_t> packet, uint32_t segmentSize);
  // One datagram from the bind. A bind that reads several at once passes `done` false for all
  // but the last, so that the stack answers the whole burst together.
  void Receive(std::span<const uint8_t> datagram, const net::SocksAddress& from, bool done = true);
  // Stops the timers, drops every key and closes the bind.
  void Close();

  // For tests and diagnostics: the peer with this public key (hex).
  PeerStats Stats(std::string_view publicKeyHex) const;
  // Runs the timers once, at the device clock's time (tests).
  void Tick();

  struct Impl;

 private:
  Device() = default;
  std::shared_ptr<Impl> impl_;
};

// Lower-case hexadecimal of `bytes`, and back; false for text that is not 64 hex digits.
std::string Hex(std::span<const uint8_t> bytes);

}  // namespace tessik::wireguard
