#include "transport/tuic/v4/protocol.h"

#include "common/blake3/blake3.h"

namespace tessik::tuic::v4 {

namespace {

void AppendHead(std::vector<uint8_t>& out, uint8_t type) {
  tuic::AppendHead(out, kVersion, type);
}

Status CheckType(CommandHead head, uint8_t want) {
  return CheckCommandType(head, want, true);
}

}  // namespace

void Authenticate::AppendTo(std::vector<uint8_t>& out) const {
  AppendHead(out, kAuthenticate);
  out.insert(out.end(), tkn.begin(), tkn.end());
}

void Connect::AppendTo(std::vector<uint8_t>& out) const {
  AppendHead(out, kConnect);
  addr.AppendTo(out, false);
}

Status Packet::AppendTo(std::vector<uint8_t>& out) const {
  if (data.size() > 0xFFFF) {
    return Fail(Errorf("tuic: a payload of {} bytes does not fit one packet", data.size()));
  }
  AppendHead(out, kPacket);
  AppendU32(out, assocId);
  AppendU16(out, static_cast<uint16_t>(data.size()));
  addr.AppendTo(out, false);
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

void Dissociate::AppendTo(std::vector<uint8_t>& out) const {
  AppendHead(out, kDissociate);
  AppendU32(out, assocId);
}

void Response::AppendTo(std::vector<uint8_t>& out) const {
  AppendHead(out, kResponse);
  out.push_back(rep);
}

Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, Reader& reader) {
  if (auto st = CheckType(head, kAuthenticate); !st) co_return Fail(st.error());
  Authenticate a;
  if (auto st = co_await reader.ReadFull(a.tkn); !st) co_return Fail(st.error());
  co_return a;
}

Task<Result<Connect>> ReadConnectWithHead(CommandHead head, Reader& reader) {
  if (auto st = CheckType(head, kConnect); !st) co_return Fail(st.error());
  auto addr = co_await ReadAddress(reader, false);
  if (!addr) co_return Fail(addr.error());
  co_return Connect{std::move(*addr)};
}

Task<Result<Connect>> ReadConnect(Reader& reader) {
  return ReadCommand(reader, &ReadConnectWithHead);
}

Result<Packet> ParsePacketWithHead(CommandHead head, SpanReader& reader) {
  if (auto st = CheckType(head, kPacket); !st) return Fail(st.error());
  Packet p;
  auto id = reader.TakeU32();
  if (!id) return Fail(id.error());
  p.assocId = *id;
  auto len = reader.TakeU16();
  if (!len) return Fail(len.error());
  auto addr = ParseAddress(reader, false);
  if (!addr) return Fail(addr.error());
  p.addr = std::move(*addr);
  auto data = reader.Take(*len);
  if (!data) return Fail(data.error());
  p.data.assign(data->begin(), data->end());
  return p;
}

Task<Result<Packet>> ReadPacketWithHead(CommandHead head, Reader& reader) {
  if (auto* span = dynamic_cast<SpanReader*>(&reader)) co_return ParsePacketWithHead(head, *span);
  if (auto st = CheckType(head, kPacket); !st) co_return Fail(st.error());
  Packet p;
  auto id = co_await reader.ReadU32();
  if (!id) co_return Fail(id.error());
  p.assocId = *id;
  auto len = co_await reader.ReadU16();
  if (!len) co_return Fail(len.error());
  auto addr = co_await ReadAddress(reader, false);
  if (!addr) co_return Fail(addr.error());
  p.addr = std::move(*addr);
  p.data.resize(*len);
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
  auto id = co_await reader.ReadU32();
  if (!id) co_return Fail(id.error());
  co_return Dissociate{*id};
}

Task<Result<Response>> ReadResponseWithHead(CommandHead head, Reader& reader) {
  if (auto st = CheckType(head, kResponse); !st) co_return Fail(st.error());
  auto rep = co_await reader.ReadByte();
  if (!rep) co_return Fail(rep.error());
  co_return Response{*rep};
}

Task<Result<Response>> ReadResponse(Reader& reader) {
  return ReadCommand(reader, &ReadResponseWithHead);
}

Token GenTKN(std::string_view token) {
  return blake3::Sum256(std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
}

}  // namespace tessik::tuic::v4
