#include "transport/sudoku/early.h"

#include <cstring>

#include "common/format.h"
#include "transport/sudoku/crypto/record_conn.h"
#include "transport/sudoku/handshake.h"

namespace tessik::sudoku {

namespace {

Error earlyWrapped(std::string_view context, const Error& cause) {
  return Error::WithCause(fmt::format("{}: {}", context, cause.Text()), cause);
}

// The obfuscation settings of the early exchange in the form the layer builders take.
ProtocolConfig earlyObfsConfig(const EarlyCodecConfig& cfg) {
  ProtocolConfig config;
  config.PaddingMin = cfg.PaddingMin;
  config.PaddingMax = cfg.PaddingMax;
  config.EnablePureDownlink = cfg.EnablePureDownlink;
  return config;
}

using RecordPtr = std::unique_ptr<crypto::RecordConn>;

Result<RecordPtr> clientRecord(std::unique_ptr<net::Conn> stream, const EarlyCodecConfig& cfg,
                               const TablePtr& table, std::span<const uint8_t> send,
                               std::span<const uint8_t> recv) {
  auto obfs = buildClientObfsConn(std::move(stream), earlyObfsConfig(cfg), table);
  return crypto::NewRecordConn(std::move(obfs), cfg.AEAD, send, recv);
}

Result<RecordPtr> serverRecord(std::unique_ptr<net::Conn> stream, const EarlyCodecConfig& cfg,
                               const TablePtr& table, std::span<const uint8_t> send,
                               std::span<const uint8_t> recv) {
  auto obfs = buildServerObfsConn(std::move(stream), earlyObfsConfig(cfg), table, false);
  return crypto::NewRecordConn(std::move(obfs.conn), cfg.AEAD, send, recv);
}

// Runs `write` on a record layer over an empty buffer and returns every byte it produced.
template <typename Build, typename WriteFn>
net::Awaitable<Result<std::vector<uint8_t>>> encodeEarly(Build build, WriteFn write,
                                                         std::string_view setupText,
                                                         std::string_view writeText) {
  auto memory = std::make_unique<earlyMemoryConn>();
  earlyMemoryConn* mem = memory.get();
  auto record = build(std::move(memory));
  if (!record) co_return Fail(earlyWrapped(setupText, record.error()));
  if (auto st = co_await write(record->get()); !st)
    co_return Fail(earlyWrapped(writeText, st.error()));
  co_return mem->Written();
}

net::Awaitable<Result<std::shared_ptr<EarlyServerState>>> processForTable(
    const EarlyCodecConfig& cfg, const EarlyReplayCheck& allow, const std::vector<TablePtr>& tables,
    const TablePtr& table, std::span<const uint8_t> payload) {
  const DirectionalBases psk = derivePSKDirectionalBases(cfg.PSK);
  auto record =
      serverRecord(std::make_unique<earlyMemoryConn>(payload), cfg, table, psk.s2c, psk.c2s);
  if (!record) co_return Fail(record.error());
  auto msg = co_await ReadKIPMessage(record->get());
  if (!msg) co_return Fail(msg.error());
  if (msg->Type != KIPTypeClientHello)
    co_return Fail(Errorf("unexpected handshake message: {}", msg->Type));
  auto hello = DecodeKIPClientHelloPayload(msg->Payload);
  if (!hello) co_return Fail(hello.error());
  // The skew comes first, so that a stale hello is not recorded as seen.
  if (!kipHelloFresh(*hello)) co_return Fail("time skew/replay");
  const std::string userHash = userHashHex(hello->UserHash);
  if (allow && !allow(userHash, kipNow(), hello->Nonce)) co_return Fail("replay detected");
  auto resolved = ResolveClientHelloTable(table, tables, *hello);
  if (!resolved) co_return Fail(earlyWrapped("resolve table hint failed", resolved.error()));
  auto answer = answerKIPClientHello(cfg.PSK, *hello);
  if (!answer) co_return Fail(answer.error());
  const auto helloBytes = answer->hello.EncodePayload();
  auto response = co_await encodeEarly(
      [&](std::unique_ptr<net::Conn> mem) {
        return serverRecord(std::move(mem), cfg, *resolved, psk.s2c, psk.c2s);
      },
      [&](net::Conn* rc) { return WriteKIPMessage(rc, KIPTypeServerHello, helloBytes); },
      "server early crypto setup failed", "write early server hello failed");
  if (!response) co_return Fail(response.error());
  auto state = std::make_shared<EarlyServerState>();
  state->ResponsePayload = std::move(*response);
  state->UserHash = userHash;
  state->cfg = cfg;
  state->table = *resolved;
  state->session = std::move(answer->bases);
  co_return state;
}

}  // namespace

EarlyCodecConfig newHTTPMaskEarlyCodecConfig(const ProtocolConfig& config, std::string seed) {
  EarlyCodecConfig cfg;
  cfg.PSK = std::move(seed);
  cfg.AEAD = config.AEADMethod;
  cfg.EnablePureDownlink = config.EnablePureDownlink;
  cfg.PaddingMin = config.PaddingMin;
  cfg.PaddingMax = config.PaddingMax;
  return cfg;
}

net::Awaitable<Result<size_t>> earlyMemoryConn::Read(std::span<uint8_t> buffer) {
  if (off_ >= data_.size()) co_return Fail(ErrEOF());
  const size_t n = std::min(buffer.size(), data_.size() - off_);
  std::memcpy(buffer.data(), data_.data() + off_, n);
  off_ += n;
  co_return n;
}

net::Awaitable<Result<size_t>> earlyMemoryConn::Write(std::span<const uint8_t> bytes) {
  written_.insert(written_.end(), bytes.begin(), bytes.end());
  co_return bytes.size();
}

net::Awaitable<Result<std::shared_ptr<EarlyClientState>>> NewEarlyClientState(
    EarlyCodecConfig cfg, TablePtr table, uint32_t tableHint, bool hasTableHint,
    std::array<uint8_t, 8> userHash, uint32_t features) {
  if (!table) co_return Fail("nil table");
  auto key = generateX25519();
  if (!key) co_return Fail(earlyWrapped("ecdh generate failed", key.error()));
  auto state = std::make_shared<EarlyClientState>();
  const KIPClientHello hello = newKIPClientHello(*key, features, tableHint, hasTableHint, userHash);
  const auto helloBytes = hello.EncodePayload();
  const DirectionalBases psk = derivePSKDirectionalBases(cfg.PSK);
  auto payload = co_await encodeEarly(
      [&](std::unique_ptr<net::Conn> mem) {
        return clientRecord(std::move(mem), cfg, table, psk.c2s, psk.s2c);
      },
      [&](net::Conn* rc) { return WriteKIPMessage(rc, KIPTypeClientHello, helloBytes); },
      "client early crypto setup failed", "write early client hello failed");
  if (!payload) co_return Fail(payload.error());
  state->RequestPayload = std::move(*payload);
  state->cfg_ = std::move(cfg);
  state->table_ = std::move(table);
  state->nonce_ = hello.Nonce;
  state->ephemeral_ = std::move(*key);
  co_return state;
}

net::Awaitable<Status> EarlyClientState::ProcessResponse(std::vector<uint8_t> payload) {
  const DirectionalBases psk = derivePSKDirectionalBases(cfg_.PSK);
  auto record =
      clientRecord(std::make_unique<earlyMemoryConn>(payload), cfg_, table_, psk.c2s, psk.s2c);
  if (!record) co_return Fail(earlyWrapped("client early crypto setup failed", record.error()));
  auto msg = co_await ReadKIPMessage(record->get());
  if (!msg) co_return Fail(earlyWrapped("read early server hello failed", msg.error()));
  if (msg->Type != KIPTypeServerHello)
    co_return Fail(Errorf("unexpected early handshake message: {}", msg->Type));
  auto sh = DecodeKIPServerHelloPayload(msg->Payload);
  if (!sh) co_return Fail(earlyWrapped("decode early server hello failed", sh.error()));
  if (sh->Nonce != nonce_) co_return Fail("early handshake nonce mismatch");
  auto bases = kipClientSessionBases(cfg_.PSK, ephemeral_, sh->ServerPub, nonce_);
  if (!bases) co_return Fail(bases.error());
  session_ = std::move(*bases);
  responseSet_ = true;
  co_return Status{};
}

Result<std::unique_ptr<net::Conn>> EarlyClientState::WrapConn(
    std::unique_ptr<net::Conn> conn) const {
  if (!responseSet_) return Fail("early handshake not completed");
  auto record = clientRecord(std::move(conn), cfg_, table_, session_.c2s, session_.s2c);
  if (!record) return Fail(earlyWrapped("setup client session crypto failed", record.error()));
  return std::unique_ptr<net::Conn>(std::move(*record));
}

Result<std::unique_ptr<net::Conn>> EarlyServerState::WrapConn(
    std::unique_ptr<net::Conn> conn) const {
  auto record = serverRecord(std::move(conn), cfg, table, session.s2c, session.c2s);
  if (!record) return Fail(earlyWrapped("setup server session crypto failed", record.error()));
  return std::unique_ptr<net::Conn>(std::move(*record));
}

net::Awaitable<Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(
    const EarlyCodecConfig& cfg, const EarlyReplayCheck& allow, const std::vector<TablePtr>& tables,
    std::vector<uint8_t> payload) {
  if (payload.empty()) co_return Fail("empty early payload");
  if (tables.empty()) co_return Fail("no tables configured");
  std::optional<Error> first;
  for (const auto& table : tables) {
    if (!table) continue;
    auto state = co_await processForTable(cfg, allow, tables, table, payload);
    if (state) co_return std::move(*state);
    if (!first) first = state.error();
  }
  co_return Fail(first.value_or(Error::New("no tables configured")));
}

net::Awaitable<Result<std::shared_ptr<httpmask::ClientEarlyHandshake>>>
NewHTTPMaskClientEarlyHandshake(EarlyCodecConfig cfg, TablePtr table, uint32_t tableHint,
                                bool hasTableHint, std::array<uint8_t, 8> userHash,
                                uint32_t features) {
  auto state =
      co_await NewEarlyClientState(cfg, table, tableHint, hasTableHint, userHash, features);
  if (!state) co_return Fail(state.error());
  auto early = std::make_shared<httpmask::ClientEarlyHandshake>();
  std::shared_ptr<EarlyClientState> s = std::move(*state);
  early->RequestPayload = s->RequestPayload;
  early->HandleResponse = [s](std::vector<uint8_t> payload) {
    return s->ProcessResponse(std::move(payload));
  };
  early->Ready = [s] { return s->Ready(); };
  early->WrapConn = [s](std::unique_ptr<net::Conn> conn) { return s->WrapConn(std::move(conn)); };
  early->Renew = [cfg = std::move(cfg), table = std::move(table), tableHint, hasTableHint, userHash,
                  features] {
    return NewHTTPMaskClientEarlyHandshake(cfg, table, tableHint, hasTableHint, userHash, features);
  };
  co_return early;
}

namespace {

struct serverEarlyInputs {
  EarlyCodecConfig cfg;
  EarlyReplayCheck allow;
  std::vector<TablePtr> tables;
};

Task<Result<httpmask::PreparedServerEarlyHandshake>> prepareServerEarly(
    std::shared_ptr<const serverEarlyInputs> in, std::vector<uint8_t> payload) {
  auto state =
      co_await ProcessEarlyClientPayload(in->cfg, in->allow, in->tables, std::move(payload));
  if (!state) co_return Fail(state.error());
  std::shared_ptr<EarlyServerState> s = std::move(*state);
  httpmask::PreparedServerEarlyHandshake prepared;
  prepared.ResponsePayload = s->ResponsePayload;
  prepared.UserHash = s->UserHash;
  prepared.WrapConn = [s](std::unique_ptr<net::Conn> conn) { return s->WrapConn(std::move(conn)); };
  co_return prepared;
}

}  // namespace

std::shared_ptr<const httpmask::TunnelServerEarlyHandshake> NewHTTPMaskServerEarlyHandshake(
    EarlyCodecConfig cfg, EarlyReplayCheck allow, std::vector<TablePtr> tables) {
  auto in = std::make_shared<const serverEarlyInputs>(
      serverEarlyInputs{std::move(cfg), std::move(allow), std::move(tables)});
  auto hook = std::make_shared<httpmask::TunnelServerEarlyHandshake>();
  hook->Prepare = [in](std::vector<uint8_t> payload) {
    return prepareServerEarly(in, std::move(payload));
  };
  return hook;
}

}  // namespace tessik::sudoku
