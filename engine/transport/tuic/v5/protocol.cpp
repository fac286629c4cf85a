#include "transport/tuic/v5/protocol.h"

#include "component/quic/quic.h"

namespace tessik::tuic::v5 {

namespace {

void AppendHead(std::vector<uint8_t>& out, uint8_t type) {
  tuic::AppendHead(out, kVersion, type);
}

Status CheckType(CommandHead head, uint8_t want) {
  return CheckCommandType(head, want, false);
}

}  // namespace

void Authenticate::AppendTo(std::vector<uint8_t>& out) const {
  AppendHead(out, kAuthenticate);
  out.insert(out.end(), uuid.begin(), uuid.end());
  out.insert(out.end(), token.begin(), token.end());
}

void Connect::AppendTo(std::vector<uint8_t>& out) const {
  AppendHead(out, kConnect);
  addr.AppendTo(out, true);
}

Status Packet::AppendTo(std::vector<uint8_t>& out) const {
  return AppendPacket(out, *this, data);
}

Status AppendPacket(std::vector<uint8_t>& out, const Packet& head,
                    std::span<const uint8_t> payload) {
  if (payload.size() > 0xFFFF) {
    return Fail(Errorf("tuic: a payload of {} bytes does not fit one packet", payload.size()));
  }
  AppendHead(out, kPacket);
  AppendU16(out, head.assocId);
  AppendU16(out, head.pktId);
  out.push_back(head.fragTotal);
  out.push_back(head.fragId);
  AppendU16(out, static_cast<uint16_t>(payload.size()));
  head.addr.AppendTo(out, true);
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

void Dissociate::AppendTo(std::vector<uint8_t>& out) const {
  AppendHead(out, kDissociate);
  AppendU16(out, assocId);
}

Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, Reader& reader) {
  if (auto st = CheckType(head, kAuthenticate); !st) co_return Fail(st.error());
  Authenticate a;
  if (auto st = co_await reader.ReadFull(a.uuid); !st) co_return Fail(st.error());
  if (auto st = co_await reader.ReadFull(a.token); !st) co_return Fail(st.error());
  co_return a;
}

Task<Result<Connect>> ReadConnectWithHead(CommandHead head, Reader& reader) {
  if (auto st = CheckType(head, kConnect); !st) co_return Fail(st.error());
  auto addr = co_await ReadAddress(reader, true);
  if (!addr) co_return Fail(addr.error());
  co_return Connect{std::move(*addr)};
}

Task<Result<Connect>> ReadConnect(Reader& reader) {
  return ReadCommand(reader, &ReadConnectWithHead);
}

Result<PacketView> ParsePacketView(CommandHead head, SpanReader& reader) {
  if (auto st = CheckType(head, kPacket); !st) return Fail(st.error());
  PacketView view;
  Packet& p = view.head;
  auto fixed = reader.Take(8);
  if (!fixed) return Fail(fixed.error());
  const auto& f = *fixed;
  p.assocId = static_cast<uint16_t>(f[0] << 8 | f[1]);
  p.pktId = static_cast<uint16_t>(f[2] << 8 | f[3]);
  p.fragTotal = f[4];
  p.fragId = f[5];
  const size_t size = static_cast<size_t>(f[6] << 8 | f[7]);
  auto addr = ParseAddress(reader, true);
  if (!addr) return Fail(addr.error());
  p.addr = std::move(*addr);
  auto data = reader.Take(size);
  if (!data) return Fail(data.error());
  view.payload = *data;
  return view;
}

Result<Packet> ParsePacketWithHead(CommandHead head, SpanReader& reader,
                                   std::vector<uint8_t>* whole) {
  auto view = ParsePacketView(head, reader);
  if (!view) return Fail(view.error());
  Packet& p = view->head;
  const std::span<const uint8_t> data = view->payload;
  if (whole != nullptr && p.fragTotal == 1 && !whole->empty() &&
      data.data() + data.size() == whole->data() + whole->size()) {
    whole->erase(whole->begin(), whole->begin() + (data.data() - whole->data()));
    p.data = std::move(*whole);
    return std::move(p);
  }
  // The first of two fragments is the larger: room for both, and the reassembly appends the
  // second without moving the first.
  if (p.fragTotal == 2 && p.fragId == 0) p.data.reserve(2 * data.size());
  p.data.assign(data.begin(), data.end());
  return std::move(p);
}

Task<Result<Packet>> ReadPacketWithHead(CommandHead head, Reader& reader) {
  if (auto* span = dynamic_cast<SpanReader*>(&reader)) co_return ParsePacketWithHead(head, *span);
  if (auto st = CheckType(head, kPacket); !st) co_return Fail(st.error());
  Packet p;
  uint8_t fixed[8];
  if (auto st = co_await reader.ReadFull(fixed); !st) co_return Fail(st.error());
  p.assocId = static_cast<uint16_t>(fixed[0] << 8 | fixed[1]);
  p.pktId = static_cast<uint16_t>(fixed[2] << 8 | fixed[3]);
  p.fragTotal = fixed[4];
  p.fragId = fixed[5];
  const size_t size = static_cast<size_t>(fixed[6] << 8 | fixed[7]);
  auto addr = co_await ReadAddress(reader, true);
  if (!addr) co_return Fail(addr.error());
  p.addr = std::move(*addr);
  p.data.resize(size);
  if (auto st = co_await reader.ReadFull(p.data); !st) co_return Fail(st.error());
  co_return p;
}

Result<Packet> ParsePacket(SpanReader& reader) {
  auto head = ParseCommandHead(reader);
  if (!head) return Fail(head.error());
  return ParsePacketWithHead(*head, reader);
}

Task<Result<Packet>> ReadPacket(Reader& reader) {
  if (auto* span = dynamic_cast<SpanReader*>(&reader)) co_return ParsePacket(*span);
  co_return co_await ReadCommand(reader, &ReadPacketWithHead);
}

Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, Reader& reader) {
  if (auto st = CheckType(head, kDissociate); !st) co_return Fail(st.error());
  auto id = co_await reader.ReadU16();
  if (!id) co_return Fail(id.error());
  co_return Dissociate{*id};
}

Result<Token> GenToken(const quic::Connection& conn, const Uuid& uuid, std::string_view password) {
  const std::string_view label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  std::span<const uint8_t> context(reinterpret_cast<const uint8_t*>(password.data()),
                                   password.size());
  auto material = conn.ExportKeyingMaterial(label, context, 32);
  if (!material) return Fail(material.error());
  if (material->size() != 32) return Fail("tuic: the keying-material exporter gave a short key");
  Token token{};
  std::copy(material->begin(), material->end(), token.begin());
  return token;
}

}  // namespace tessik::tuic::v5
