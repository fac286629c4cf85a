#include "transport/sudoku/handshake.h"

#include <cstring>

#include "common/net/io.h"
#include "common/net/stream_wrappers.h"
#include "transport/sudoku/crypto/record_conn.h"
#include "transport/sudoku/early.h"
#include "transport/sudoku/obfs/httpmask/header.h"

namespace tessik::sudoku {

namespace {

using namespace std::chrono_literals;

TablePtr downlinkTable(const TablePtr& table) {
  return TablePtr(table, &table->opposite());
}
bool sharesLayout(const TablePtr& table) {
  return &table->opposite() == table.get();
}

// The client's downlink reader over the stream; null when the uplink layer reads as well.
std::unique_ptr<net::Conn> newClientDownlinkReader(net::Conn* stream, const TablePtr& table,
                                                   int paddingMin, int paddingMax, bool pure) {
  auto view = std::make_unique<borrowedConn>(stream);
  if (!pure) return NewPackedConn(std::move(view), downlinkTable(table), paddingMin, paddingMax);
  if (sharesLayout(table)) return nullptr;
  return NewConn(std::move(view), downlinkTable(table), paddingMin, paddingMax, false);
}

std::unique_ptr<net::Conn> newServerDownlinkWriter(net::Conn* stream, const TablePtr& table,
                                                   int paddingMin, int paddingMax, bool pure) {
  // A packed writer never holds bits back after a write, so it needs no flush at close.
  return newClientDownlinkReader(stream, table, paddingMin, paddingMax, pure);
}

bool lacksBytes(const Error& e) {
  return Is(e, ErrEOF()) || Is(e, net::ErrUnexpectedEOF());
}

std::vector<uint8_t> drainBuffered(net::BufReader& reader) {
  auto held = reader.BufferedBytes();
  std::vector<uint8_t> out(held.begin(), held.end());
  reader.ConsumeBuffered();
  return out;
}

}  // namespace

directionalConn::directionalConn(std::unique_ptr<net::Conn> raw, std::unique_ptr<net::Conn> reader,
                                 std::unique_ptr<net::Conn> writer)
    : CodecConn(std::move(raw)), reader_(std::move(reader)), writer_(std::move(writer)) {}

directionalConn::~directionalConn() {
  // The layers only borrow the raw stream: they go first.
  writer_.reset();
  reader_.reset();
}

net::Awaitable<Result<size_t>> directionalConn::Read(std::span<uint8_t> buffer) {
  return reader_->Read(buffer);
}

net::Awaitable<Result<size_t>> directionalConn::Write(std::span<const uint8_t> bytes) {
  return writer_ ? writer_->Write(bytes) : reader_->Write(bytes);
}

std::optional<net::Awaitable<Status>> directionalConn::waitIdle() {
  if (auto* codec = net::LayerCast<CodecConn>(reader_.get())) return codec->waitIdle();
  return std::nullopt;
}

std::span<const uint8_t> directionalConn::heldNow(size_t want) {
  if (auto* codec = net::LayerCast<CodecConn>(reader_.get())) return codec->heldNow(want);
  return {};
}

Status directionalConn::Close() {
  if (!inner_) return {};
  return inner_->Close();
}

std::unique_ptr<net::Conn> directionalConn::takeRaw() {
  writer_.reset();
  reader_.reset();
  return std::move(inner_);
}

net::Awaitable<Result<size_t>> preBufferedConn::Read(std::span<uint8_t> buffer) {
  if (!buf_.empty()) co_return buf_.take(buffer);
  if (!inner_) co_return Fail(ErrEOF());
  co_return co_await inner_->Read(buffer);
}

std::unique_ptr<net::Conn> buildClientObfsConn(std::unique_ptr<net::Conn> raw,
                                               const ProtocolConfig& config,
                                               const TablePtr& table) {
  net::Conn* stream = raw.get();
  auto uplink = NewConn(std::make_unique<borrowedConn>(stream), table, config.PaddingMin,
                        config.PaddingMax, false);
  auto downlink = newClientDownlinkReader(stream, table, config.PaddingMin, config.PaddingMax,
                                          config.EnablePureDownlink);
  if (!downlink)
    return std::make_unique<directionalConn>(std::move(raw), std::move(uplink), nullptr);
  return std::make_unique<directionalConn>(std::move(raw), std::move(downlink), std::move(uplink));
}

ServerObfs buildServerObfsConn(std::unique_ptr<net::Conn> stream, const ProtocolConfig& config,
                               const TablePtr& table, bool record) {
  net::Conn* s = stream.get();
  auto uplink = NewConn(std::make_unique<borrowedConn>(s), table, config.PaddingMin,
                        config.PaddingMax, record);
  ServerObfs out;
  out.uplink = uplink.get();
  auto writer = newServerDownlinkWriter(s, table, config.PaddingMin, config.PaddingMax,
                                        config.EnablePureDownlink);
  out.conn =
      std::make_unique<directionalConn>(std::move(stream), std::move(uplink), std::move(writer));
  return out;
}

net::Awaitable<Result<uint32_t>> kipHandshakeClient(net::Conn* record, std::string_view seed,
                                                    uint32_t features, uint32_t tableHint,
                                                    bool hasTableHint,
                                                    const std::array<uint8_t, 8>& userHash) {
  if (record == nullptr) co_return Fail("nil conn");
  auto key = generateX25519();
  if (!key)
    co_return Fail(Error::WithCause("ecdh generate failed: " + key.error().Text(), key.error()));
  const KIPClientHello hello = newKIPClientHello(*key, features, tableHint, hasTableHint, userHash);
  if (auto st = co_await WriteKIPMessage(record, KIPTypeClientHello, hello.EncodePayload()); !st) {
    co_return Fail(Error::WithCause("write client hello failed: " + st.error().Text(), st.error()));
  }
  auto msg = co_await ReadKIPMessage(record);
  if (!msg) {
    co_return Fail(
        Error::WithCause("read server hello failed: " + msg.error().Text(), msg.error()));
  }
  if (msg->Type != KIPTypeServerHello) {
    co_return Fail(Errorf("unexpected handshake message: {}", msg->Type));
  }
  auto sh = DecodeKIPServerHelloPayload(msg->Payload);
  if (!sh) {
    co_return Fail(
        Error::WithCause("decode server hello failed: " + sh.error().Text(), sh.error()));
  }
  if (sh->Nonce != hello.Nonce) co_return Fail("handshake nonce mismatch");
  auto bases = kipClientSessionBases(seed, *key, sh->ServerPub, hello.Nonce);
  if (!bases) co_return Fail(bases.error());
  auto* rc = net::FindCapability<crypto::RecordConn>(record);
  if (rc == nullptr) co_return Fail("rekey failed: no record layer");
  if (auto st = rc->Rekey(bases->c2s, bases->s2c); !st) {
    co_return Fail(Error::WithCause("rekey failed: " + st.error().Text(), st.error()));
  }
  co_return sh->SelectedFeats;
}

net::Awaitable<Result<std::unique_ptr<net::Conn>>> ClientHandshake(std::unique_ptr<net::Conn> raw,
                                                                   const ProtocolConfig* config) {
  if (config == nullptr) co_return Fail("config is required");
  if (auto st = config->Validate(); !st) {
    co_return Fail(Error::WithCause("invalid config: " + st.error().Text(), st.error()));
  }
  if (!config->DisableHTTPMask && isLegacyHTTPMaskMode(config->HTTPMaskMode)) {
    auto st = co_await httpmask::WriteRandomRequestHeaderWithPathRoot(*raw, config->ServerAddress,
                                                                      config->HTTPMaskPathRoot);
    if (!st)
      co_return Fail(Error::WithCause("write http mask failed: " + st.error().Text(), st.error()));
  }
  auto picked = pickClientTable(config);
  if (!picked) co_return Fail(picked.error());
  const std::string seed = ClientAEADSeed(config->Key);
  auto obfs = buildClientObfsConn(std::move(raw), *config, picked->table);
  const DirectionalBases psk = derivePSKDirectionalBases(seed);
  auto record = crypto::NewRecordConn(std::move(obfs), config->AEADMethod, psk.c2s, psk.s2c);
  if (!record) {
    co_return Fail(
        Error::WithCause("setup crypto failed: " + record.error().Text(), record.error()));
  }
  auto feats = co_await kipHandshakeClient(record->get(), seed, kipFeatures, picked->hint,
                                           picked->sendHint, kipUserHashFromKey(config->Key));
  if (!feats) {
    (void)(*record)->Close();
    co_return Fail(feats.error());
  }
  co_return std::unique_ptr<net::Conn>(std::move(*record));
}

net::Awaitable<Status> probeHandshakeBytes(std::span<const uint8_t> data,
                                           const ProtocolConfig& config, const TablePtr& table) {
  auto obfs = buildServerObfsConn(std::make_unique<earlyMemoryConn>(data), config, table, false);
  const DirectionalBases psk = derivePSKDirectionalBases(ServerAEADSeed(config.Key));
  auto record = crypto::NewRecordConn(std::move(obfs.conn), config.AEADMethod, psk.s2c, psk.c2s);
  if (!record) co_return Fail(record.error());
  auto msg = co_await ReadKIPMessage(record->get());
  if (!msg) co_return Fail(msg.error());
  if (msg->Type != KIPTypeClientHello) {
    co_return Fail(Errorf("unexpected handshake message: {}", msg->Type));
  }
  auto hello = DecodeKIPClientHelloPayload(msg->Payload);
  if (!hello) co_return Fail(hello.error());
  if (!kipHelloFresh(*hello)) co_return Fail("time skew/replay");
  co_return Status{};
}

net::Awaitable<ProbeResult> selectTableByProbe(net::BufReader& reader, const ProtocolConfig& config,
                                               const std::vector<TablePtr>& tables) {
  ProbeResult out;
  if (tables.empty()) {
    out.err = Error::New("no table candidates");
    co_return out;
  }
  if (tables.size() >= 256) {
    out.err = Errorf("too many table candidates: {}", tables.size());
    co_return out;
  }
  std::vector<TablePtr> remaining;
  for (const auto& t : tables) {
    if (t) remaining.push_back(t);
  }
  if (remaining.empty()) {
    out.err = Error::New("no table candidates");
    co_return out;
  }
  out.data = drainBuffered(reader);
  std::vector<uint8_t> chunk(4096);
  while (remaining.size() > 1) {
    std::vector<TablePtr> kept;
    for (const auto& t : remaining) {
      auto st = co_await probeHandshakeBytes(out.data, config, t);
      if (st) {
        auto more = drainBuffered(reader);
        out.data.insert(out.data.end(), more.begin(), more.end());
        out.table = t;
        co_return out;
      }
      if (lacksBytes(st.error())) kept.push_back(t);
    }
    if (kept.empty()) {
      out.err = Error::New("handshake table selection failed");
      co_return out;
    }
    if (out.data.size() >= kProbeLimit) {
      out.err = Errorf("handshake probe exceeded {} bytes", kProbeLimit);
      co_return out;
    }
    auto n = co_await reader.Read(chunk);
    if (!n) {
      out.err = Error::WithCause("handshake probe read failed: " + n.error().Text(), n.error());
      co_return out;
    }
    out.data.insert(out.data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    remaining = std::move(kept);
  }
  auto more = drainBuffered(reader);
  out.data.insert(out.data.end(), more.begin(), more.end());
  out.table = remaining.front();
  co_return out;
}

namespace {

struct serverHandshakeState {
  ServerHandshakeResult result;
  void fail(Error e) { result.err = std::move(e); }
  void suspicious(Error e, std::vector<uint8_t> replay) {
    result.err = std::move(e);
    result.suspicious = std::move(replay);
  }
};

Error wrapped(std::string_view context, const Error& cause) {
  return Error::WithCause(fmt::format("{}: {}", context, cause.Text()), cause);
}

}  // namespace

net::Awaitable<ServerHandshakeResult> ServerHandshake(std::unique_ptr<net::Conn> raw,
                                                      const ProtocolConfig* config) {
  ServerHandshakeResult out;
  if (!raw) {
    out.err = Error::New("nil conn");
    co_return out;
  }
  if (config == nullptr) {
    out.err = Error::New("config is required");
    out.conn = std::move(raw);
    co_return out;
  }
  if (auto st = config->Validate(); !st) {
    out.err = wrapped("invalid config", st.error());
    out.conn = std::move(raw);
    co_return out;
  }
  // A tunnel stream keyed on the tunnel's opening exchange has its session layers already.
  if (auto early = httpmask::EarlyHandshakeUserHash(raw.get()); early.found) {
    out.conn = std::move(raw);
    out.meta.UserHash = std::move(early.userHash);
    co_return out;
  }
  const auto timeout = config->HandshakeTimeoutSeconds > 0
                           ? std::chrono::seconds(config->HandshakeTimeoutSeconds)
                           : std::chrono::seconds(5);
  (void)raw->SetReadDeadline(net::DeadlineAfter(timeout));
  net::Conn* stream = raw.get();
  // Every return below hands the raw stream back without its deadline.
  auto giveBack = [&out](std::unique_ptr<net::Conn> conn) {
    (void)conn->SetReadDeadline(net::kNoDeadline);
    out.conn = std::move(conn);
  };

  net::BufReader reader(stream, 4096);
  std::vector<uint8_t> header;
  if (!config->DisableHTTPMask && isLegacyHTTPMaskMode(config->HTTPMaskMode)) {
    auto peek = co_await reader.Peek(4);
    if (peek && httpmask::LooksLikeHTTPRequestStart(*peek)) {
      auto consumed = co_await httpmask::ConsumeHeader(reader);
      if (consumed.error) {
        std::vector<uint8_t> replay = std::move(consumed.consumed);
        auto rest = drainBuffered(reader);
        replay.insert(replay.end(), rest.begin(), rest.end());
        out.err = wrapped("invalid http header", *consumed.error);
        out.suspicious = std::move(replay);
        giveBack(std::move(raw));
        co_return out;
      }
      header = std::move(consumed.consumed);
    }
  }

  const auto tables = config->TableList();
  auto probe = co_await selectTableByProbe(reader, *config, tables);
  if (probe.err) {
    std::vector<uint8_t> replay = header;
    replay.insert(replay.end(), probe.data.begin(), probe.data.end());
    out.err = *probe.err;
    out.suspicious = std::move(replay);
    giveBack(std::move(raw));
    co_return out;
  }

  auto pre = std::make_unique<preBufferedConn>(std::move(raw), std::move(probe.data));
  preBufferedConn* prePtr = pre.get();
  auto obfs = buildServerObfsConn(std::move(pre), *config, probe.table, true);
  Conn* uplink = obfs.uplink;
  directionalConn* dir = obfs.conn.get();
  const std::string seed = ServerAEADSeed(config->Key);
  const DirectionalBases psk = derivePSKDirectionalBases(seed);
  auto record = crypto::NewRecordConn(std::move(obfs.conn), config->AEADMethod, psk.s2c, psk.c2s);
  if (!record) {
    out.err = wrapped("setup crypto failed", record.error());
    // NewRecordConn consumed the stack: nothing is left to hand back.
    co_return out;
  }
  // A failure from here on depends on what the client sent: the replay is the header, then
  // every raw byte the uplink took in, then what it has not reached yet.
  auto suspect = [&](Error e) -> ServerHandshakeResult {
    std::vector<uint8_t> replay = header;
    auto seen = uplink->GetBufferedAndRecorded();
    replay.insert(replay.end(), seen.begin(), seen.end());
    auto unread = prePtr->takeBuffered();
    replay.insert(replay.end(), unread.begin(), unread.end());
    auto preOwned = dir->takeRaw();
    auto rawBack = static_cast<preBufferedConn*>(preOwned.get())->TakeInner();
    record->reset();
    ServerHandshakeResult r;
    r.err = std::move(e);
    r.suspicious = std::move(replay);
    (void)rawBack->SetReadDeadline(net::kNoDeadline);
    r.conn = std::move(rawBack);
    return r;
  };

  auto msg = co_await ReadKIPMessage(record->get());
  if (!msg) co_return suspect(wrapped("handshake read failed", msg.error()));
  if (msg->Type != KIPTypeClientHello) {
    co_return suspect(Errorf("unexpected handshake message: {}", msg->Type));
  }
  auto hello = DecodeKIPClientHelloPayload(msg->Payload);
  if (!hello) co_return suspect(wrapped("decode client hello failed", hello.error()));
  if (!kipHelloFresh(*hello)) co_return suspect(Error::New("time skew/replay"));
  const std::string userHash = userHashHex(hello->UserHash);
  if (!kipReplayProtector().allow(userHash, kipNow(), hello->Nonce)) {
    co_return suspect(Error::New("replay"));
  }
  auto resolved = ResolveClientHelloTable(probe.table, tables, *hello);
  if (!resolved) co_return suspect(wrapped("resolve table hint failed", resolved.error()));
  if (*resolved != probe.table) {
    auto writer = newServerDownlinkWriter(prePtr, *resolved, config->PaddingMin, config->PaddingMax,
                                          config->EnablePureDownlink);
    if (!writer || !dir->hasSeparateWriter()) {
      co_return suspect(Error::New("switch downlink writer failed"));
    }
    dir->setWriter(std::move(writer));
  }
  auto answer = answerKIPClientHello(seed, *hello);
  if (!answer) co_return suspect(answer.error());
  if (auto st = co_await WriteKIPMessage(record->get(), KIPTypeServerHello,
                                         answer->hello.EncodePayload());
      !st) {
    co_return suspect(wrapped("write server hello failed", st.error()));
  }
  if (auto st = (*record)->Rekey(answer->bases.s2c, answer->bases.c2s); !st) {
    co_return suspect(wrapped("rekey failed", st.error()));
  }
  uplink->StopRecording();
  (void)(*record)->SetReadDeadline(net::kNoDeadline);
  out.conn = std::move(*record);
  out.meta.UserHash = userHash;
  co_return out;
}

net::Awaitable<Result<ServerSession>> ReadServerSession(net::Conn* conn,
                                                        const HandshakeVude* meta) {
  if (conn == nullptr) co_return Fail("nil conn");
  ServerSession session;
  if (meta != nullptr) session.UserHash = meta->UserHash;
  for (;;) {
    auto msg = co_await ReadKIPMessage(conn);
    if (!msg) co_return Fail(msg.error());
    if (msg->Type == KIPTypeKeepAlive) continue;
    switch (msg->Type) {
      case KIPTypeOpenTCP: {
        auto target = DecodeAddressBytes(msg->Payload);
        if (!target) co_return Fail(wrapped("decode target address failed", target.error()));
        session.Type = SessionType::TCP;
        session.Target = std::move(*target);
        co_return session;
      }
      case KIPTypeStartMux:
        session.Type = SessionType::Multiplex;
        co_return session;
      case KIPTypeStartUoT:
        session.Type = SessionType::UoT;
        co_return session;
      default:
        co_return Fail(Errorf("unknown kip message: {}", msg->Type));
    }
  }
}

}  // namespace tessik::sudoku
