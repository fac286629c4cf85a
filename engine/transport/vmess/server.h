#pragma once
// The VMess server's side of a connection: the request header in either envelope (the AEAD
// one, whose authentication ID must lie within two minutes of the clock and is accepted once;
// the legacy one of users with alter IDs, whose time-based keys are refreshed every ten
// seconds), and the connection that then reads the request's chunks and writes the response
// header in front of its own.
//
// A `Server` is made once per listener and only read afterwards, by connections on any worker;
// its replay filter and legacy keys have locks of their own. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "common/utils/uuid.h"

namespace tessik::vmess {

struct ServerUser {
  std::string name;
  utils::UUID id;
  int alterId = 0;  // above 0: the legacy envelope with that many alter IDs too
};

struct ServerRequest {
  std::string user;  // the user's name
  uint8_t command = 0;
  net::SocksAddress destination;  // none for the multiplexed command
  std::unique_ptr<net::Conn> conn;
};

class Server {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static std::shared_ptr<Server> New(std::vector<ServerUser> users, Clock now = {});

  // Reads and checks the request header on `conn`; the stream of the request's payload. On a
  // failure `conn` is left to the caller, nothing written to it.
  Task<Result<ServerRequest>> Accept(std::unique_ptr<net::Conn>& conn) const;

  struct User;

 private:
  Server() = default;
  int64_t Now() const;
  bool FirstUse(const std::array<uint8_t, 16>& authId, int64_t now) const;
  // The user (index) and time of a legacy authentication hash, or none.
  std::optional<std::pair<size_t, int64_t>> LegacyUser(const std::array<uint8_t, 16>& auth,
                                                       int64_t now) const;

  std::vector<std::shared_ptr<const User>> users_;
  Clock now_;

  mutable std::mutex replayMu_;  // guards seen_ and seenPurged_; taken by Accept only
  mutable std::unordered_map<std::string, int64_t> seen_;
  mutable int64_t seenPurged_ = 0;

  mutable std::mutex legacyMu_;  // guards legacy_ and legacyBuilt_; taken by Accept only
  mutable std::unordered_map<std::string, std::pair<size_t, int64_t>> legacy_;
  mutable int64_t legacyBuilt_ = 0;
};

}  // namespace tessik::vmess
