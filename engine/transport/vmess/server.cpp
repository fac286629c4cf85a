#include "transport/vmess/server.h"

#include <cstring>

#include "common/net/io.h"
#include "transport/vmess/vmess.h"
#include "transport/vmess/vmess_chunk.h"
#include "transport/vmess/vmess_crypto.h"
#include "transport/vmess/vmess_header.h"

namespace tessik::vmess {

namespace {

// How far a client's clock may be from ours.
constexpr int64_t kWindow = 120;
constexpr int64_t kLegacyRefresh = 10;
// The fixed part of a command section: version, IV, key, V, option, padding and security,
// reserved, command.
constexpr size_t kCommandFixed = 38;

std::string KeyText(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

const Error& ErrAuth() {
  static const Error& e = *new Error(Error::Sentinel("vmess: invalid user"));
  return e;
}

}  // namespace

struct Server::User {
  std::string name;
  crypto::Bytes16 cmdKey{};
  std::vector<utils::UUID> legacyIds;  // the main ID and its alter IDs; empty: AEAD only
};

std::shared_ptr<Server> Server::New(std::vector<ServerUser> users, Clock now) {
  std::shared_ptr<Server> server(new Server());
  for (auto& u : users) {
    auto user = std::make_shared<User>();
    user->name = std::move(u.name);
    user->cmdKey = CmdKey(u.id);
    if (u.alterId > 0) {
      user->legacyIds.push_back(u.id);
      auto alters = NewAlterIDs(u.id, u.alterId);
      user->legacyIds.insert(user->legacyIds.end(), alters.begin(), alters.end());
    }
    server->users_.push_back(std::move(user));
  }
  server->now_ = std::move(now);
  return server;
}

int64_t Server::Now() const {
  auto now = now_ ? now_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

bool Server::FirstUse(const std::array<uint8_t, 16>& authId, int64_t now) const {
  std::lock_guard lock(replayMu_);
  // An ID older than the window is refused by its time anyway: it can be forgotten.
  if (now - seenPurged_ > kWindow) {
    std::erase_if(seen_, [&](const auto& entry) { return entry.second < now - 2 * kWindow; });
    seenPurged_ = now;
  }
  return seen_.emplace(KeyText(authId), now).second;
}

std::optional<std::pair<size_t, int64_t>> Server::LegacyUser(const std::array<uint8_t, 16>& auth,
                                                             int64_t now) const {
  std::lock_guard lock(legacyMu_);
  if (now - legacyBuilt_ >= kLegacyRefresh) {
    legacy_.clear();
    for (size_t i = 0; i < users_.size(); ++i) {
      for (const auto& id : users_[i]->legacyIds) {
        for (int64_t t = now - kWindow; t <= now + kWindow; ++t) {
          std::array<uint8_t, 8> be;
          for (int b = 0; b < 8; ++b)
            be[b] = static_cast<uint8_t>(static_cast<uint64_t>(t) >> (56 - 8 * b));
          legacy_.emplace(KeyText(crypto::HmacMd5(id.bytes, be)), std::pair{i, t});
        }
      }
    }
    legacyBuilt_ = now;
  }
  auto it = legacy_.find(KeyText(auth));
  if (it == legacy_.end()) return std::nullopt;
  return it->second;
}

Task<Result<ServerRequest>> Server::Accept(std::unique_ptr<net::Conn>& conn) const {
  std::array<uint8_t, 16> authId;
  if (auto st = co_await net::ReadFull(*conn, authId); !st) co_return Fail(st.error());
  const int64_t now = Now();
  std::shared_ptr<const User> user;
  std::vector<uint8_t> section;
  bool aead = false;
  for (const auto& candidate : users_) {
    auto t = detail::OpenAuthID(candidate->cmdKey, authId);
    if (!t) continue;
    if (*t < now - kWindow || *t > now + kWindow) co_return Fail(ErrAuth());
    if (!FirstUse(authId, now)) co_return Fail(Error::New("vmess: replayed request"));
    user = candidate;
    aead = true;
    break;
  }
  if (aead) {
    std::vector<uint8_t> header(detail::kAEADHeaderHead);
    std::memcpy(header.data(), authId.data(), authId.size());
    if (auto st = co_await net::ReadFull(*conn, std::span(header).subspan(authId.size())); !st) {
      co_return Fail(st.error());
    }
    auto n = detail::OpenAEADHeaderLength(user->cmdKey, header);
    if (!n) co_return Fail(n.error());
    header.resize(detail::kAEADHeaderHead + *n + 16);
    if (auto st = co_await net::ReadFull(*conn, std::span(header).subspan(detail::kAEADHeaderHead));
        !st) {
      co_return Fail(st.error());
    }
    auto opened = detail::OpenAEADHeader(user->cmdKey, header);
    if (!opened) co_return Fail(opened.error());
    section = std::move(*opened);
  } else {
    auto legacy = LegacyUser(authId, now);
    if (!legacy) co_return Fail(ErrAuth());
    user = users_[legacy->first];
    auto cfb = crypto::CfbStream::New(user->cmdKey, detail::LegacyHeaderIV(legacy->second), false);
    if (!cfb) co_return Fail(cfb.error());
    // The section's length shows piece by piece: the fixed part, then the address, then the
    // padding and the checksum.
    auto more = [&](size_t n) -> Task<Status> {
      size_t at = section.size();
      section.resize(at + n);
      if (auto st = co_await net::ReadFull(*conn, std::span(section).subspan(at)); !st) {
        co_return st;
      }
      (*cfb)->Apply(std::span(section).subspan(at));
      co_return Status{};
    };
    if (auto st = co_await more(kCommandFixed); !st) co_return Fail(st.error());
    const size_t padding = section[35] >> 4;
    if (section[37] != CommandMux) {
      if (auto st = co_await more(3); !st) co_return Fail(st.error());
      const uint8_t type = section[kCommandFixed + 2];
      size_t addr = 0;
      if (type == 1) {
        addr = 4;
      } else if (type == 3) {
        addr = 16;
      } else if (type == 2) {
        if (auto st = co_await more(1); !st) co_return Fail(st.error());
        addr = section.back();
      } else {
        co_return Fail(Error::New("vmess: malformed request"));
      }
      if (auto st = co_await more(addr); !st) co_return Fail(st.error());
    }
    if (auto st = co_await more(padding + 4); !st) co_return Fail(st.error());
  }
  auto command = detail::DecodeCommand(section);
  if (!command) co_return Fail(command.error());
  const uint8_t security = command->security;
  if (security != SecurityLegacy && security != SecurityAES128GCM &&
      security != SecurityChacha20Poly1305 && security != SecurityNone) {
    co_return Fail(ErrUnsupportedSecurity());
  }
  if (command->command != CommandTCP && command->command != CommandUDP &&
      command->command != CommandMux) {
    co_return Fail(Error::New("vmess: unknown command"));
  }

  const auto responseKey = detail::ResponseKey(command->requestKey, aead);
  const auto responseIV = detail::ResponseKey(command->requestIV, aead);
  std::vector<uint8_t> response;
  std::unique_ptr<crypto::CfbStream> responseCfb;
  if (aead) {
    auto sealed = detail::SealAEADResponse(responseKey, responseIV,
                                           detail::Response{.responseV = command->responseV, .commandData = {}});
    if (!sealed) co_return Fail(sealed.error());
    response = std::move(*sealed);
  } else {
    auto cfb = crypto::CfbStream::New(responseKey, responseIV, true);
    if (!cfb) co_return Fail(cfb.error());
    response = {command->responseV, 0, 0, 0};
    (*cfb)->Apply(response);
    responseCfb = std::move(*cfb);
  }
  detail::ChunkSpec writeSpec;
  writeSpec.security = security;
  writeSpec.option = command->option;
  writeSpec.packet = command->command == CommandUDP;
  writeSpec.seal = true;
  writeSpec.key = responseKey;
  writeSpec.iv = responseIV;
  std::unique_ptr<detail::ChunkCodec> writer;
  if (writeSpec.Chunked()) {
    // The legacy response header and a legacy body are one AES-128-CFB stream.
    auto codec = detail::ChunkCodec::New(
        writeSpec, security == SecurityLegacy ? std::move(responseCfb) : nullptr);
    if (!codec) co_return Fail(codec.error());
    writer = std::move(*codec);
  }
  detail::ReadSpec read;
  read.server = true;
  read.aead = aead;
  read.chunk = writeSpec;
  read.chunk.seal = false;
  read.chunk.key = command->requestKey;
  read.chunk.iv = command->requestIV;

  ServerRequest request;
  request.user = user->name;
  request.command = command->command;
  request.destination = command->destination;
  request.conn = detail::NewClientConn(std::move(conn), std::move(response), std::move(writer),
                                       std::move(read));
  co_return request;
}

}  // namespace tessik::vmess
