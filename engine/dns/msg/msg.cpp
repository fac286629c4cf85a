#include "dns/msg/msg.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tessik::dnsmsg {

namespace {

struct TypeName {
  uint16_t type;
  const char* name;
  bool data;  // a data type with a record form (not a query-only meta type)
};

constexpr TypeName kTypes[] = {
    {1, "A", true},        {2, "NS", true},          {3, "MD", true},
    {4, "MF", true},       {5, "CNAME", true},       {6, "SOA", true},
    {7, "MB", true},       {8, "MG", true},          {9, "MR", true},
    {10, "NULL", true},    {12, "PTR", true},        {13, "HINFO", true},
    {14, "MINFO", true},   {15, "MX", true},         {16, "TXT", true},
    {17, "RP", true},      {18, "AFSDB", true},      {19, "X25", true},
    {20, "ISDN", true},    {21, "RT", true},         {23, "NSAP-PTR", true},
    {24, "SIG", true},     {25, "KEY", true},        {26, "PX", true},
    {27, "GPOS", true},    {28, "AAAA", true},       {29, "LOC", true},
    {30, "NXT", true},     {31, "EID", true},        {32, "NIMLOC", true},
    {33, "SRV", true},     {34, "ATMA", true},       {35, "NAPTR", true},
    {36, "KX", true},      {37, "CERT", true},       {39, "DNAME", true},
    {41, "OPT", true},     {42, "APL", true},        {43, "DS", true},
    {44, "SSHFP", true},   {45, "IPSECKEY", true},   {46, "RRSIG", true},
    {47, "NSEC", true},    {48, "DNSKEY", true},     {49, "DHCID", true},
    {50, "NSEC3", true},   {51, "NSEC3PARAM", true}, {52, "TLSA", true},
    {53, "SMIMEA", true},  {55, "HIP", true},        {56, "NINFO", true},
    {57, "RKEY", true},    {58, "TALINK", true},     {59, "CDS", true},
    {60, "CDNSKEY", true}, {61, "OPENPGPKEY", true}, {62, "CSYNC", true},
    {63, "ZONEMD", true},  {64, "SVCB", true},       {65, "HTTPS", true},
    {99, "SPF", true},     {100, "UINFO", true},     {101, "UID", true},
    {102, "GID", true},    {103, "UNSPEC", true},    {104, "NID", true},
    {105, "L32", true},    {106, "L64", true},       {107, "LP", true},
    {108, "EUI48", true},  {109, "EUI64", true},     {249, "TKEY", true},
    {250, "TSIG", true},   {251, "IXFR", false},     {252, "AXFR", false},
    {253, "MAILB", false}, {254, "MAILA", false},    {255, "ANY", false},
    {256, "URI", true},    {257, "CAA", true},       {258, "AVC", true},
    {259, "DOA", true},    {260, "AMTRELAY", true},  {261, "RESINFO", true},
    {32768, "TA", true},   {32769, "DLV", true},
};

const TypeName* FindType(uint16_t type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}
uint8_t LowerByte(uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c;
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint16_t Get16(const uint8_t* p) {
  return uint16_t((p[0] << 8) | p[1]);
}
uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

Error ErrBadRdata(uint16_t type) {
  return Errorf("dns: bad rdata for {}", TypeString(type));
}

// Length of the uncompressed wire name at the start of `data`, or 0 when it is malformed or
// does not end inside `data`.
size_t WireNameLen(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    uint8_t len = data[off];
    if (len == 0) return off + 1 <= 255 ? off + 1 : 0;
    if (len > 63) return 0;
    off += 1 + size_t(len);
  }
  return 0;
}

// Presentation form of an uncompressed wire name into `out` (room for 4 * 255 + 1 chars).
size_t WireToText(std::span<const uint8_t> wire, char* out) {
  size_t n = 0;
  size_t off = 0;
  if (wire.empty() || wire[0] == 0) {
    out[0] = '.';
    return 1;
  }
  while (off < wire.size() && wire[off] != 0) {
    size_t len = wire[off++];
    for (size_t i = 0; i < len && off < wire.size(); ++i, ++off) {
      uint8_t b = wire[off];
      switch (b) {
        case '.':
        case '(':
        case ')':
        case ';':
        case ' ':
        case '@':
        case '"':
        case '\\':
        case '$':
          out[n++] = '\\';
          out[n++] = char(b);
          break;
        default:
          if (b < 0x21 || b > 0x7e) {
            out[n++] = '\\';
            out[n++] = char('0' + b / 100);
            out[n++] = char('0' + (b / 10) % 10);
            out[n++] = char('0' + b % 10);
          } else {
            out[n++] = char(b);
          }
      }
    }
    out[n++] = '.';
  }
  return n;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i < data.size()) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < data.size()) v |= uint32_t(data[i + 1]) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < data.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Hex(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) out += fmt::format("{:02x}", b);
  return out;
}

// Character-string in presentation form (quoted, escaped).
void AppendCharString(std::string& out, std::span<const uint8_t> s) {
  out += '"';
  for (uint8_t b : s) {
    if (b == '"' || b == '\\') {
      out += '\\';
      out += char(b);
    } else if (b < 0x20 || b > 0x7e) {
      out += fmt::format("\\{:03d}", b);
    } else {
      out += char(b);
    }
  }
  out += '"';
}

// ---- parsing ----

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> buf) : buf_(buf) {}

  size_t off = 0;
  size_t size() const { return buf_.size(); }
  const uint8_t* at(size_t pos) const { return buf_.data() + pos; }

  bool Need(size_t n) const { return off + n <= buf_.size(); }

  // Reads a possibly compressed name at `off` into `out` (uncompressed wire form) and moves
  // `off` past the name's bytes in place. Every pointer must point before the segment that
  // holds it, so reading always ends.
  Status Name(WireName& out) {
    size_t pos = off;
    size_t segStart = off;
    bool jumped = false;
    size_t len = 0;
    for (;;) {
      if (pos >= buf_.size()) return Fail(ErrShortRead());
      uint8_t b = buf_[pos];
      switch (b & 0xC0) {
        case 0x00: {
          if (b == 0) {
            out.bytes[len++] = 0;
            out.len = uint8_t(len);
            if (!jumped) off = pos + 1;
            return {};
          }
          if (pos + 1 + b > buf_.size()) return Fail(ErrShortRead());
          if (len + 1 + b + 1 > 255) return Fail("dns: domain name too long");
          out.bytes[len++] = b;
          std::memcpy(out.bytes.data() + len, buf_.data() + pos + 1, b);
          len += b;
          pos += 1 + b;
          break;
        }
        case 0xC0: {
          if (pos + 2 > buf_.size()) return Fail(ErrShortRead());
          size_t ptr = (size_t(b & 0x3F) << 8) | buf_[pos + 1];
          if (ptr >= segStart) return Fail("dns: compression pointer loop");
          if (!jumped) off = pos + 2;
          jumped = true;
          segStart = ptr;
          pos = ptr;
          break;
        }
        default:
          return Fail("dns: bad label type");
      }
    }
  }

 private:
  std::span<const uint8_t> buf_;
};

// Parses one record at the reader's offset into `rr`.
Status ReadRR(Reader& r, RR& rr) {
  WireName owner;
  if (auto st = r.Name(owner); !st) return st;
  if (!r.Need(10)) return Fail(ErrShortRead());
  const uint8_t* h = r.at(r.off);
  uint16_t type = Get16(h);
  uint16_t cls = Get16(h + 2);
  uint32_t ttl = Get32(h + 4);
  size_t rdlen = Get16(h + 8);
  r.off += 10;
  if (!r.Need(rdlen)) return Fail(ErrShortRead());
  const size_t rdStart = r.off;
  const size_t rdEnd = rdStart + rdlen;

  char text[4 * 255 + 1];
  size_t textLen = WireToText(owner.View(), text);

  auto setRaw = [&]() {
    auto [name, data] = rr.Reset(textLen, rdlen);
    std::memcpy(name, text, textLen);
    if (rdlen) std::memcpy(data, r.at(rdStart), rdlen);
  };
  // Reads names of the rdata (decompressing them) around fixed-size fields.
  auto readNameAt = [&](WireName& n) -> bool {
    if (!r.Name(n)) return false;
    return r.off <= rdEnd;
  };

  rr.type = type;
  rr.cls = cls;
  rr.ttl = ttl;
  switch (type) {
    case TypeA:
      if (rdlen != 4) return Fail(ErrBadRdata(type));
      setRaw();
      break;
    case TypeAAAA:
      if (rdlen != 16) return Fail(ErrBadRdata(type));
      setRaw();
      break;
    case TypeNS:
    case TypeCNAME:
    case TypePTR:
    case TypeDNAME:
    case 3:    // MD
    case 4:    // MF
    case 7:    // MB
    case 8:    // MG
    case 9: {  // MR
      WireName n;
      if (!readNameAt(n) || r.off != rdEnd) return Fail(ErrBadRdata(type));
      auto [name, data] = rr.Reset(textLen, n.len);
      std::memcpy(name, text, textLen);
      std::memcpy(data, n.bytes.data(), n.len);
      break;
    }
    case TypeMX:
    case TypeSRV: {
      size_t fixed = type == TypeMX ? 2 : 6;
      if (rdlen < fixed + 1) return Fail(ErrBadRdata(type));
      r.off += fixed;
      WireName n;
      if (!readNameAt(n) || r.off != rdEnd) return Fail(ErrBadRdata(type));
      auto [name, data] = rr.Reset(textLen, fixed + n.len);
      std::memcpy(name, text, textLen);
      std::memcpy(data, r.at(rdStart), fixed);
      std::memcpy(data + fixed, n.bytes.data(), n.len);
      break;
    }
    case TypeSOA: {
      WireName mname, rname;
      if (!readNameAt(mname) || !readNameAt(rname) || r.off + 20 != rdEnd) {
        return Fail(ErrBadRdata(type));
      }
      auto [name, data] = rr.Reset(textLen, size_t(mname.len) + rname.len + 20);
      std::memcpy(name, text, textLen);
      std::memcpy(data, mname.bytes.data(), mname.len);
      std::memcpy(data + mname.len, rname.bytes.data(), rname.len);
      std::memcpy(data + mname.len + rname.len, r.at(r.off), 20);
      break;
    }
    case TypeTXT: {
      size_t p = rdStart;
      while (p < rdEnd) p += 1 + size_t(*r.at(p));
      if (p != rdEnd) return Fail(ErrBadRdata(type));
      setRaw();
      break;
    }
    case TypeSVCB:
    case TypeHTTPS: {
      if (rdlen < 3) return Fail(ErrBadRdata(type));
      r.off += 2;
      WireName n;
      if (!readNameAt(n)) return Fail(ErrBadRdata(type));
      const size_t paramsStart = r.off;
      size_t p = paramsStart;
      int lastKey = -1;
      while (p < rdEnd) {
        if (p + 4 > rdEnd) return Fail(ErrBadRdata(type));
        int key = Get16(r.at(p));
        size_t len = Get16(r.at(p + 2));
        if (key <= lastKey) return Fail(ErrBadRdata(type));
        lastKey = key;
        p += 4 + len;
      }
      if (p != rdEnd) return Fail(ErrBadRdata(type));
      size_t paramsLen = rdEnd - paramsStart;
      auto [name, data] = rr.Reset(textLen, 2 + n.len + paramsLen);
      std::memcpy(name, text, textLen);
      std::memcpy(data, r.at(rdStart), 2);
      std::memcpy(data + 2, n.bytes.data(), n.len);
      if (paramsLen) std::memcpy(data + 2 + n.len, r.at(paramsStart), paramsLen);
      break;
    }
    case TypeOPT: {
      size_t p = rdStart;
      while (p < rdEnd) {
        if (p + 4 > rdEnd) return Fail(ErrBadRdata(type));
        p += 4 + size_t(Get16(r.at(p + 2)));
      }
      if (p != rdEnd) return Fail(ErrBadRdata(type));
      setRaw();
      break;
    }
    default:
      setRaw();
  }
  r.off = rdEnd;
  return {};
}

// ---- packing ----

class Packer {
 public:
  Packer(std::span<uint8_t> out, bool compress) : out_(out), compress_(compress) {}

  size_t off = 0;
  // The last owner name converted to wire form, and the text it came from.
  std::string_view ownerText;
  WireName ownerWire;

  bool Room(size_t n) const { return off + n <= out_.size(); }
  Status Put16(uint16_t v) {
    if (!Room(2)) return Fail(ErrBufferSmall());
    dnsmsg::Put16(out_.data() + off, v);
    off += 2;
    return {};
  }
  Status Put32(uint32_t v) {
    if (!Room(4)) return Fail(ErrBufferSmall());
    uint8_t* p = out_.data() + off;
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
    off += 4;
    return {};
  }
  Status PutBytes(std::span<const uint8_t> b) {
    if (!Room(b.size())) return Fail(ErrBufferSmall());
    if (!b.empty()) std::memcpy(out_.data() + off, b.data(), b.size());
    off += b.size();
    return {};
  }
  uint8_t* At(size_t pos) { return out_.data() + pos; }

  // Writes an uncompressed wire name, pointing into earlier names when allowed.
  Status Name(std::span<const uint8_t> wire, bool compressible) {
    if (!compress_) return PutBytes(wire);
    size_t starts[128];
    size_t n = 0;
    for (size_t p = 0; p < wire.size() && wire[p] != 0; p += 1 + wire[p]) starts[n++] = p;
    uint32_t hashes[128];
    uint32_t h = 2166136261u;
    for (size_t i = n; i-- > 0;) {
      size_t end = i + 1 < n ? starts[i + 1] : wire.size() - 1;
      for (size_t p = starts[i]; p < end; ++p) h = (h ^ LowerByte(wire[p])) * 16777619u;
      hashes[i] = h;
    }
    size_t match = n;
    uint16_t target = 0;
    if (compressible) {
      for (size_t i = 0; i < n && match == n; ++i) {
        for (size_t e = 0; e < count_; ++e) {
          if (table_[e].hash == hashes[i] && MatchAt(table_[e].offset, wire.subspan(starts[i]))) {
            match = i;
            target = table_[e].offset;
            break;
          }
        }
      }
    }
    size_t rawEnd = match < n ? starts[match] : wire.size();
    size_t need = rawEnd + (match < n ? 2 : 0);
    if (!Room(need)) return Fail(ErrBufferSmall());
    for (size_t i = 0; i < match; ++i) {
      size_t at = off + starts[i];
      if (at < 0x4000 && count_ < kTable) table_[count_++] = {hashes[i], uint16_t(at)};
    }
    std::memcpy(out_.data() + off, wire.data(), rawEnd);
    off += rawEnd;
    if (match < n) {
      dnsmsg::Put16(out_.data() + off, uint16_t(0xC000 | target));
      off += 2;
    }
    return {};
  }

  // Rolls back to an earlier state (used by truncation).
  struct Mark {
    size_t off;
    size_t count;
  };
  Mark Save() const { return {off, count_}; }
  void Restore(Mark m) {
    off = m.off;
    count_ = m.count;
  }

 private:
  // Whether the name written at `pos` equals `wire`, letter case aside.
  bool MatchAt(size_t pos, std::span<const uint8_t> wire) const {
    size_t w = 0;
    for (int hops = 0; hops < 128;) {
      uint8_t b = out_[pos];
      if ((b & 0xC0) == 0xC0) {
        pos = (size_t(b & 0x3F) << 8) | out_[pos + 1];
        ++hops;
        continue;
      }
      if (w >= wire.size() || wire[w] != b) return false;
      if (b == 0) return true;
      for (size_t i = 1; i <= b; ++i) {
        if (LowerByte(out_[pos + i]) != LowerByte(wire[w + i])) return false;
      }
      pos += 1 + b;
      w += 1 + b;
    }
    return false;
  }

  struct Entry {
    uint32_t hash;
    uint16_t offset;
  };
  static constexpr size_t kTable = 512;
  std::span<uint8_t> out_;
  bool compress_;
  Entry table_[kTable];
  size_t count_ = 0;
};

// The wire form of an owner name; consecutive records usually share their owner, so the
// last conversion is kept (the text it came from stays valid for the whole pack).
Result<const WireName*> OwnerWire(Packer& p, std::string_view name) {
  if (p.ownerText.data() == nullptr || name != p.ownerText) {
    auto w = NameToWire(name);
    if (!w) {
      p.ownerText = {};
      return Fail(w.error());
    }
    p.ownerWire = *w;
    p.ownerText = name;
  }
  return &p.ownerWire;
}

Status PackQuestion(Packer& p, const Question& q) {
  auto wire = OwnerWire(p, q.name);
  if (!wire) return Fail(wire.error());
  if (auto st = p.Name((*wire)->View(), true); !st) return st;
  if (auto st = p.Put16(q.qtype); !st) return st;
  return p.Put16(q.qclass);
}

Status PackRdataName(Packer& p, std::span<const uint8_t> data, size_t& used, bool compressible,
                     uint16_t type) {
  size_t len = WireNameLen(data);
  if (len == 0) return Fail(ErrBadRdata(type));
  used = len;
  return p.Name(data.first(len), compressible);
}

Status PackRR(Packer& p, const RR& rr, const RR* opt, uint16_t rcode) {
  if (rr.type == TypeOPT && rr.Name() == ".") {
    static constexpr uint8_t kRoot[1] = {0};
    if (auto st = p.Name(kRoot, true); !st) return st;
  } else {
    auto wire = OwnerWire(p, rr.Name());
    if (!wire) return Fail(wire.error());
    if (auto st = p.Name((*wire)->View(), true); !st) return st;
  }
  uint32_t ttl = rr.ttl;
  if (&rr == opt) ttl = (ttl & 0x00FFFFFF) | (uint32_t(rcode >> 4) << 24);
  if (auto st = p.Put16(rr.type); !st) return st;
  if (auto st = p.Put16(rr.cls); !st) return st;
  if (auto st = p.Put32(ttl); !st) return st;
  if (auto st = p.Put16(0); !st) return st;
  const size_t rdStart = p.off;
  auto data = rr.Data();
  Status st;
  size_t used = 0;
  switch (rr.type) {
    case TypeNS:
    case TypeCNAME:
    case TypePTR:
      st = PackRdataName(p, data, used, true, rr.type);
      if (st && used != data.size()) st = Fail(ErrBadRdata(rr.type));
      break;
    case TypeMX:
      if (data.size() < 3) {
        st = Fail(ErrBadRdata(rr.type));
        break;
      }
      st = p.PutBytes(data.first(2));
      if (st) st = PackRdataName(p, data.subspan(2), used, true, rr.type);
      if (st && used + 2 != data.size()) st = Fail(ErrBadRdata(rr.type));
      break;
    case TypeSOA: {
      size_t used2 = 0;
      st = PackRdataName(p, data, used, true, rr.type);
      if (st) st = PackRdataName(p, data.subspan(used), used2, true, rr.type);
      if (st && used + used2 + 20 != data.size()) st = Fail(ErrBadRdata(rr.type));
      if (st) st = p.PutBytes(data.subspan(used + used2));
      break;
    }
    default:
      st = p.PutBytes(data);
  }
  if (!st) return st;
  size_t rdlen = p.off - rdStart;
  if (rdlen > 0xFFFF) return Fail(ErrBadRdata(rr.type));
  Put16(p.At(rdStart - 2), uint16_t(rdlen));
  return {};
}

Status PackHeader(Packer& p, const Msg& m, size_t qd, size_t an, size_t ns, size_t ar) {
  if (qd > 0xFFFF || an > 0xFFFF || ns > 0xFFFF || ar > 0xFFFF) {
    return Fail("dns: too many records");
  }
  uint16_t flags = uint16_t((m.response ? 0x8000 : 0) | ((m.opcode & 0xF) << 11) |
                            (m.authoritative ? 0x400 : 0) | (m.truncated ? 0x200 : 0) |
                            (m.recursionDesired ? 0x100 : 0) | (m.recursionAvailable ? 0x80 : 0) |
                            (m.zero ? 0x40 : 0) | (m.authenticatedData ? 0x20 : 0) |
                            (m.checkingDisabled ? 0x10 : 0) | (m.rcode & 0xF));
  if (auto st = p.Put16(m.id); !st) return st;
  if (auto st = p.Put16(flags); !st) return st;
  if (auto st = p.Put16(uint16_t(qd)); !st) return st;
  if (auto st = p.Put16(uint16_t(an)); !st) return st;
  if (auto st = p.Put16(uint16_t(ns)); !st) return st;
  return p.Put16(uint16_t(ar));
}

std::span<uint8_t> Scratch() {
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[MaxMsgSize]);
  return {buf.get(), MaxMsgSize};
}

RR NameRR(std::string_view name, uint16_t type, uint32_t ttl, std::span<const uint8_t> data) {
  return RR(name, type, ClassINET, ttl, data);
}

}  // namespace

// ---- mnemonics ----

std::string TypeString(uint16_t type) {
  if (const auto* t = FindType(type)) return t->name;
  return fmt::format("TYPE{}", type);
}

std::string ClassString(uint16_t cls) {
  switch (cls) {
    case 1:
      return "IN";
    case 3:
      return "CH";
    case 4:
      return "HS";
    case 254:
      return "NONE";
    case 255:
      return "ANY";
    default:
      return fmt::format("CLASS{}", cls);
  }
}

std::string RcodeString(uint16_t rcode) {
  static const char* const kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                       "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                       "NXRRSET", "NOTAUTH", "NOTZONE"};
  if (rcode < std::size(kNames)) return kNames[rcode];
  switch (rcode) {
    case 16:
      return "BADSIG";
    case 17:
      return "BADKEY";
    case 18:
      return "BADTIME";
    case 19:
      return "BADMODE";
    case 20:
      return "BADNAME";
    case 21:
      return "BADALG";
    case 22:
      return "BADTRUNC";
    case 23:
      return "BADCOOKIE";
    default:
      return std::to_string(rcode);
  }
}

std::string OpcodeString(uint8_t opcode) {
  switch (opcode) {
    case OpcodeQuery:
      return "QUERY";
    case OpcodeIQuery:
      return "IQUERY";
    case OpcodeStatus:
      return "STATUS";
    case OpcodeNotify:
      return "NOTIFY";
    case OpcodeUpdate:
      return "UPDATE";
    default:
      return std::to_string(opcode);
  }
}

std::optional<uint16_t> StringToType(std::string_view mnemonic) {
  for (const auto& t : kTypes) {
    std::string_view name = t.name;
    if (name.size() == mnemonic.size() &&
        std::equal(name.begin(), name.end(), mnemonic.begin(),
                   [](char a, char b) { return Lower(a) == Lower(b); })) {
      return t.type;
    }
  }
  if (mnemonic.size() > 4 && Lower(mnemonic[0]) == 't' && Lower(mnemonic[1]) == 'y' &&
      Lower(mnemonic[2]) == 'p' && Lower(mnemonic[3]) == 'e') {
    uint32_t v = 0;
    for (char c : mnemonic.substr(4)) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + uint32_t(c - '0');
      if (v > 0xFFFF) return std::nullopt;
    }
    return uint16_t(v);
  }
  return std::nullopt;
}

bool IsKnownRecordType(uint16_t type) {
  const auto* t = FindType(type);
  return t != nullptr && t->data;
}

const Error& ErrId() {
  static const Error& err = *new Error(Error::Sentinel("dns: id mismatch"));
  return err;
}
const Error& ErrShortRead() {
  static const Error& err = *new Error(Error::Sentinel("dns: short read"));
  return err;
}
const Error& ErrBufferSmall() {
  static const Error& err = *new Error(Error::Sentinel("dns: buffer size too small"));
  return err;
}

// ---- names ----

Result<WireName> NameToWire(std::string_view text) {
  WireName w;
  if (text.empty()) return Fail("dns: bad domain name: empty");
  if (text == ".") {
    w.bytes[0] = 0;
    w.len = 1;
    return w;
  }
  size_t out = 1;       // next byte to write
  size_t labelPos = 0;  // where the current label's length goes
  size_t labelLen = 0;
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("dns: bad domain name {:?}: {}", std::string(text), why));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    uint8_t byte;
    if (c == '.') {
      if (labelLen == 0) return bad("empty label");
      w.bytes[labelPos] = uint8_t(labelLen);
      labelPos = out++;
      labelLen = 0;
      if (out > 255) return bad("name too long");
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return bad("escape at the end");
      char e = text[++i];
      if (e >= '0' && e <= '9') {
        if (i + 2 >= text.size() + 0 || text.size() - i < 3) return bad("short \\DDD escape");
        int v = 0;
        for (int k = 0; k < 3; ++k) {
          char d = text[i + k];
          if (d < '0' || d > '9') return bad("bad \\DDD escape");
          v = v * 10 + (d - '0');
        }
        if (v > 255) return bad("bad \\DDD escape");
        i += 2;
        byte = uint8_t(v);
      } else {
        byte = uint8_t(e);
      }
    } else {
      byte = uint8_t(c);
    }
    if (labelLen == 63) return bad("label longer than 63 bytes");
    if (out >= 254) return bad("name too long");
    w.bytes[out++] = byte;
    ++labelLen;
  }
  if (labelLen > 0) {
    w.bytes[labelPos] = uint8_t(labelLen);
    labelPos = out++;
  }
  if (out > 255) return bad("name too long");
  w.bytes[labelPos] = 0;
  w.len = uint8_t(out);
  return w;
}

std::string WireToName(std::span<const uint8_t> wire) {
  char text[4 * 255 + 1];
  return std::string(text, WireToText(wire, text));
}

std::string Fqdn(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

bool EqualNames(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string Question::String() const {
  // Built by hand: this is the resolver's single-flight and cache key, made for every query
  // the DNS server answers, and a format call costs several times as much.
  const auto* type = FindType(qtype);
  if (qclass != 1 || type == nullptr) {
    return fmt::format(";{}\t{}\t {}", name, ClassString(qclass), TypeString(qtype));
  }
  std::string_view typeName = type->name;
  std::string out;
  out.reserve(name.size() + 6 + typeName.size());
  out += ';';
  out += name;
  out += "\tIN\t ";
  out += typeName;
  return out;
}

// ---- RR storage ----

RR::RR(std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl,
       std::span<const uint8_t> rdata)
    : type(type), cls(cls), ttl(ttl) {
  auto [n, d] = Reset(name.size(), rdata.size());
  std::memcpy(n, name.data(), name.size());
  if (!rdata.empty()) std::memcpy(d, rdata.data(), rdata.size());
}

RR::RR(const RR& other) : type(other.type), cls(other.cls), ttl(other.ttl) {
  auto [n, d] = Reset(other.nameLen_, other.dataLen_);
  (void)d;
  std::memcpy(n, other.Storage(), size_t(other.nameLen_) + other.dataLen_);
}

RR& RR::operator=(const RR& other) {
  if (this == &other) return *this;
  type = other.type;
  cls = other.cls;
  ttl = other.ttl;
  auto [n, d] = Reset(other.nameLen_, other.dataLen_);
  (void)d;
  std::memcpy(n, other.Storage(), size_t(other.nameLen_) + other.dataLen_);
  return *this;
}

RR::RR(RR&& other) noexcept = default;
RR& RR::operator=(RR&& other) noexcept = default;

std::pair<char*, uint8_t*> RR::Reset(size_t nameLen, size_t dataLen) {
  nameLen = std::min<size_t>(nameLen, 0xFFFF);
  dataLen = std::min<size_t>(dataLen, 0xFFFF);
  size_t total = nameLen + dataLen;
  if (total <= kInline) {
    heap_.reset();
  } else if (!heap_ || total > size_t(nameLen_) + dataLen_) {
    heap_.reset(new uint8_t[total]);
  }
  nameLen_ = uint16_t(nameLen);
  dataLen_ = uint16_t(dataLen);
  uint8_t* s = Storage();
  return {reinterpret_cast<char*>(s), s + nameLen};
}

std::string_view RR::Name() const {
  return {reinterpret_cast<const char*>(Storage()), nameLen_};
}

std::span<const uint8_t> RR::Data() const {
  return {Storage() + nameLen_, dataLen_};
}

void RR::SetName(std::string_view name) {
  RR fresh(name, type, cls, ttl, Data());
  *this = std::move(fresh);
}

void RR::SetData(std::span<const uint8_t> rdata) {
  RR fresh(Name(), type, cls, ttl, rdata);
  *this = std::move(fresh);
}

bool operator==(const RR& a, const RR& b) {
  auto ad = a.Data(), bd = b.Data();
  return a.type == b.type && a.cls == b.cls && a.ttl == b.ttl && a.Name() == b.Name() &&
         std::equal(ad.begin(), ad.end(), bd.begin(), bd.end());
}

std::string RR::DataString() const {
  auto d = Data();
  auto raw = [&] { return fmt::format("\\# {} {}", d.size(), Hex(d)); };
  switch (type) {
    case TypeA:
    case TypeAAAA: {
      auto ip = DecodeAddr(*this);
      return ip ? ip->String() : raw();
    }
    case TypeNS:
    case TypeCNAME:
    case TypePTR:
    case TypeDNAME: {
      auto n = DecodeName(*this);
      return n ? *n : raw();
    }
    case TypeMX: {
      auto mx = DecodeMX(*this);
      return mx ? fmt::format("{} {}", mx->preference, mx->exchange) : raw();
    }
    case TypeSOA: {
      auto s = DecodeSOA(*this);
      return s ? fmt::format("{} {} {} {} {} {} {}", s->ns, s->mbox, s->serial, s->refresh,
                             s->retry, s->expire, s->minttl)
               : raw();
    }
    case TypeSRV: {
      auto s = DecodeSRV(*this);
      return s ? fmt::format("{} {} {} {}", s->priority, s->weight, s->port, s->target) : raw();
    }
    case TypeTXT: {
      std::string out;
      size_t p = 0;
      while (p < d.size()) {
        size_t len = d[p];
        if (p + 1 + len > d.size()) return raw();
        if (!out.empty()) out += ' ';
        AppendCharString(out, d.subspan(p + 1, len));
        p += 1 + len;
      }
      return out;
    }
    case TypeSVCB:
    case TypeHTTPS: {
      auto s = DecodeSVCB(*this);
      if (!s) return raw();
      std::string out = fmt::format("{} {}", s->priority, s->target);
      for (const auto& p : s->params) {
        switch (p.key) {
          case SvcAlpn:
            out += fmt::format(" alpn={}", fmt::join(s->Alpn(), ","));
            break;
          case SvcNoDefaultAlpn:
            out += " no-default-alpn";
            break;
          case SvcPort:
            out += p.value.size() == 2 ? fmt::format(" port={}", Get16(p.value.data())) : " port=?";
            break;
          case SvcIPv4Hint:
          case SvcIPv6Hint: {
            std::vector<std::string> ips;
            for (const auto& ip : s->Hints(p.key)) ips.push_back(ip.String());
            out += fmt::format(" {}={}", p.key == SvcIPv4Hint ? "ipv4hint" : "ipv6hint",
                               fmt::join(ips, ","));
            break;
          }
          case SvcECHConfig:
            out += " ech=" + Base64(p.value);
            break;
          case SvcMandatory: {
            std::vector<std::string> keys;
            for (size_t i = 0; i + 1 < p.value.size(); i += 2) {
              keys.push_back(fmt::format("key{}", Get16(p.value.data() + i)));
            }
            out += fmt::format(" mandatory={}", fmt::join(keys, ","));
            break;
          }
          default:
            out += fmt::format(" key{}={}", p.key, Hex(p.value));
        }
      }
      return out;
    }
    default:
      return raw();
  }
}

std::string RR::String() const {
  if (type == TypeOPT) {
    return fmt::format("; OPT PSEUDOSECTION: EDNS: version {}; flags:{}; udp: {}",
                       OptVersion(*this), OptDo(*this) ? " do" : "", OptUdpSize(*this));
  }
  return fmt::format("{}\t{}\t{}\t{}\t{}", Name(), ttl, ClassString(cls), TypeString(type),
                     DataString());
}

// ---- builders and decoders ----

RR NewA(std::string_view name, uint32_t ttl, const net::IpAddr& ip) {
  auto v4 = ip.Unmap().As4Array();
  return NameRR(name, TypeA, ttl, v4);
}

RR NewAAAA(std::string_view name, uint32_t ttl, const net::IpAddr& ip) {
  return NameRR(name, TypeAAAA, ttl, ip.As6().As16Array());
}

Result<RR> NewNameRR(std::string_view name, uint16_t type, uint32_t ttl, std::string_view target) {
  auto w = NameToWire(target);
  if (!w) return Fail(w.error());
  return NameRR(name, type, ttl, w->View());
}

Result<RR> NewMX(std::string_view name, uint32_t ttl, uint16_t preference,
                 std::string_view exchange) {
  auto w = NameToWire(exchange);
  if (!w) return Fail(w.error());
  std::vector<uint8_t> d(2 + w->len);
  Put16(d.data(), preference);
  std::memcpy(d.data() + 2, w->bytes.data(), w->len);
  return NameRR(name, TypeMX, ttl, d);
}

Result<RR> NewTXT(std::string_view name, uint32_t ttl, const std::vector<std::string>& txt) {
  std::vector<uint8_t> d;
  for (const auto& s : txt) {
    if (s.size() > 255) return Fail("dns: TXT string longer than 255 bytes");
    d.push_back(uint8_t(s.size()));
    d.insert(d.end(), s.begin(), s.end());
  }
  if (d.size() > 0xFFFF) return Fail("dns: TXT data too long");
  return NameRR(name, TypeTXT, ttl, d);
}

Result<RR> NewSOA(std::string_view name, uint32_t ttl, const SOA& soa) {
  auto m = NameToWire(soa.ns);
  if (!m) return Fail(m.error());
  auto r = NameToWire(soa.mbox);
  if (!r) return Fail(r.error());
  std::vector<uint8_t> d(m->View().begin(), m->View().end());
  d.insert(d.end(), r->View().begin(), r->View().end());
  for (uint32_t v : {soa.serial, soa.refresh, soa.retry, soa.expire, soa.minttl}) {
    d.push_back(uint8_t(v >> 24));
    d.push_back(uint8_t(v >> 16));
    d.push_back(uint8_t(v >> 8));
    d.push_back(uint8_t(v));
  }
  return NameRR(name, TypeSOA, ttl, d);
}

Result<RR> NewSRV(std::string_view name, uint32_t ttl, const SRV& srv) {
  auto w = NameToWire(srv.target);
  if (!w) return Fail(w.error());
  std::vector<uint8_t> d(6 + w->len);
  Put16(d.data(), srv.priority);
  Put16(d.data() + 2, srv.weight);
  Put16(d.data() + 4, srv.port);
  std::memcpy(d.data() + 6, w->bytes.data(), w->len);
  return NameRR(name, TypeSRV, ttl, d);
}

Result<net::IpAddr> DecodeAddr(const RR& rr) {
  auto d = rr.Data();
  if ((rr.type == TypeA && d.size() == 4) || (rr.type == TypeAAAA && d.size() == 16)) {
    return net::IpAddr::FromBytes(d);
  }
  return Fail(ErrBadRdata(rr.type));
}

Result<std::string> DecodeName(const RR& rr) {
  auto d = rr.Data();
  size_t len = WireNameLen(d);
  if (len == 0 || len != d.size()) return Fail(ErrBadRdata(rr.type));
  return WireToName(d);
}

Result<MX> DecodeMX(const RR& rr) {
  auto d = rr.Data();
  if (rr.type != TypeMX || d.size() < 3) return Fail(ErrBadRdata(rr.type));
  size_t len = WireNameLen(d.subspan(2));
  if (len == 0 || len + 2 != d.size()) return Fail(ErrBadRdata(rr.type));
  return MX{Get16(d.data()), WireToName(d.subspan(2))};
}

Result<std::vector<std::string>> DecodeTXT(const RR& rr) {
  auto d = rr.Data();
  std::vector<std::string> out;
  size_t p = 0;
  while (p < d.size()) {
    size_t len = d[p];
    if (p + 1 + len > d.size()) return Fail(ErrBadRdata(rr.type));
    out.emplace_back(reinterpret_cast<const char*>(d.data() + p + 1), len);
    p += 1 + len;
  }
  return out;
}

Result<SOA> DecodeSOA(const RR& rr) {
  auto d = rr.Data();
  size_t m = WireNameLen(d);
  if (rr.type != TypeSOA || m == 0) return Fail(ErrBadRdata(rr.type));
  size_t r = WireNameLen(d.subspan(m));
  if (r == 0 || m + r + 20 != d.size()) return Fail(ErrBadRdata(rr.type));
  const uint8_t* f = d.data() + m + r;
  return SOA{WireToName(d.first(m)),
             WireToName(d.subspan(m, r)),
             Get32(f),
             Get32(f + 4),
             Get32(f + 8),
             Get32(f + 12),
             Get32(f + 16)};
}

Result<SRV> DecodeSRV(const RR& rr) {
  auto d = rr.Data();
  if (rr.type != TypeSRV || d.size() < 7) return Fail(ErrBadRdata(rr.type));
  size_t len = WireNameLen(d.subspan(6));
  if (len == 0 || len + 6 != d.size()) return Fail(ErrBadRdata(rr.type));
  return SRV{Get16(d.data()), Get16(d.data() + 2), Get16(d.data() + 4), WireToName(d.subspan(6))};
}

const SvcParam* SVCB::Find(uint16_t key) const {
  for (const auto& p : params) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

std::vector<std::string> SVCB::Alpn() const {
  std::vector<std::string> out;
  const auto* p = Find(SvcAlpn);
  if (!p) return out;
  size_t i = 0;
  while (i < p->value.size()) {
    size_t len = p->value[i];
    if (len == 0 || i + 1 + len > p->value.size()) return {};
    out.emplace_back(reinterpret_cast<const char*>(p->value.data() + i + 1), len);
    i += 1 + len;
  }
  return out;
}

std::vector<net::IpAddr> SVCB::Hints(uint16_t key) const {
  std::vector<net::IpAddr> out;
  const auto* p = Find(key);
  size_t width = key == SvcIPv4Hint ? 4 : 16;
  if (!p || p->value.size() % width != 0) return out;
  for (size_t i = 0; i < p->value.size(); i += width) {
    out.push_back(net::IpAddr::FromBytes(std::span(p->value).subspan(i, width)));
  }
  return out;
}

Result<SVCB> DecodeSVCB(const RR& rr) {
  auto d = rr.Data();
  if ((rr.type != TypeSVCB && rr.type != TypeHTTPS) || d.size() < 3) {
    return Fail(ErrBadRdata(rr.type));
  }
  SVCB s;
  s.priority = Get16(d.data());
  size_t len = WireNameLen(d.subspan(2));
  if (len == 0) return Fail(ErrBadRdata(rr.type));
  s.target = WireToName(d.subspan(2, len));
  size_t p = 2 + len;
  while (p < d.size()) {
    if (p + 4 > d.size()) return Fail(ErrBadRdata(rr.type));
    uint16_t key = Get16(d.data() + p);
    size_t vlen = Get16(d.data() + p + 2);
    if (p + 4 + vlen > d.size()) return Fail(ErrBadRdata(rr.type));
    s.params.push_back({key, std::vector<uint8_t>(d.begin() + p + 4, d.begin() + p + 4 + vlen)});
    p += 4 + vlen;
  }
  return s;
}

Result<RR> NewSVCB(std::string_view name, uint16_t type, uint32_t ttl, SVCB svcb) {
  auto w = NameToWire(svcb.target);
  if (!w) return Fail(w.error());
  std::stable_sort(svcb.params.begin(), svcb.params.end(),
                   [](const SvcParam& a, const SvcParam& b) { return a.key < b.key; });
  std::vector<uint8_t> d(2);
  Put16(d.data(), svcb.priority);
  d.insert(d.end(), w->View().begin(), w->View().end());
  for (size_t i = 0; i < svcb.params.size(); ++i) {
    const auto& p = svcb.params[i];
    if (i > 0 && svcb.params[i - 1].key == p.key) return Fail("dns: duplicate SVCB key");
    if (p.value.size() > 0xFFFF) return Fail("dns: SVCB value too long");
    d.push_back(uint8_t(p.key >> 8));
    d.push_back(uint8_t(p.key));
    d.push_back(uint8_t(p.value.size() >> 8));
    d.push_back(uint8_t(p.value.size()));
    d.insert(d.end(), p.value.begin(), p.value.end());
  }
  if (d.size() > 0xFFFF) return Fail("dns: SVCB data too long");
  return NameRR(name, type, ttl, d);
}

std::vector<uint8_t> EncodeAlpn(const std::vector<std::string>& ids) {
  std::vector<uint8_t> out;
  for (const auto& id : ids) {
    if (id.empty() || id.size() > 255) continue;
    out.push_back(uint8_t(id.size()));
    out.insert(out.end(), id.begin(), id.end());
  }
  return out;
}

std::vector<uint8_t> EncodeHints(const std::vector<net::IpAddr>& ips, bool v6) {
  std::vector<uint8_t> out;
  for (const auto& ip : ips) {
    if (v6) {
      auto b = ip.As6().As16Array();
      out.insert(out.end(), b.begin(), b.end());
    } else if (ip.Unmap().Is4()) {
      auto b = ip.Unmap().As4Array();
      out.insert(out.end(), b.begin(), b.end());
    }
  }
  return out;
}

RR NewOPT(uint16_t udpSize, bool dnssecOk) {
  return RR(".", TypeOPT, udpSize, dnssecOk ? 0x8000u : 0u, {});
}

Result<std::vector<EdnsOption>> DecodeOptions(const RR& opt) {
  auto d = opt.Data();
  std::vector<EdnsOption> out;
  size_t p = 0;
  while (p < d.size()) {
    if (p + 4 > d.size()) return Fail(ErrBadRdata(TypeOPT));
    uint16_t code = Get16(d.data() + p);
    size_t len = Get16(d.data() + p + 2);
    if (p + 4 + len > d.size()) return Fail(ErrBadRdata(TypeOPT));
    out.push_back({code, std::vector<uint8_t>(d.begin() + p + 4, d.begin() + p + 4 + len)});
    p += 4 + len;
  }
  return out;
}

void SetOptions(RR& opt, const std::vector<EdnsOption>& options) {
  std::vector<uint8_t> d;
  for (const auto& o : options) {
    size_t len = std::min<size_t>(o.data.size(), 0xFFFF);
    d.push_back(uint8_t(o.code >> 8));
    d.push_back(uint8_t(o.code));
    d.push_back(uint8_t(len >> 8));
    d.push_back(uint8_t(len));
    d.insert(d.end(), o.data.begin(), o.data.begin() + ptrdiff_t(len));
  }
  opt.SetData(d);
}

Result<std::vector<uint8_t>> EdnsSubnet::Encode() const {
  size_t width;
  std::span<const uint8_t> bytes;
  net::IpAddr ip = address;
  if (family == 1) {
    ip = ip.Unmap();
    if (!ip.Is4()) return Fail("dns: client subnet address is not IPv4");
    width = 4;
  } else if (family == 2) {
    if (!ip.IsValid()) return Fail("dns: client subnet address is not IPv6");
    ip = ip.As6();
    width = 16;
  } else {
    return Fail("dns: client subnet family must be 1 or 2");
  }
  if (sourceNetmask > width * 8) return Fail("dns: client subnet netmask too long");
  bytes = ip.Bytes();
  size_t keep = (size_t(sourceNetmask) + 7) / 8;
  std::vector<uint8_t> out(4 + keep);
  Put16(out.data(), family);
  out[2] = sourceNetmask;
  out[3] = sourceScope;
  std::memcpy(out.data() + 4, bytes.data(), keep);
  if (sourceNetmask % 8 != 0) out[4 + keep - 1] &= uint8_t(0xFF << (8 - sourceNetmask % 8));
  return out;
}

Result<EdnsSubnet> EdnsSubnet::Decode(std::span<const uint8_t> data) {
  if (data.size() < 4) return Fail("dns: bad client subnet option");
  EdnsSubnet s;
  s.family = Get16(data.data());
  s.sourceNetmask = data[2];
  s.sourceScope = data[3];
  size_t width = s.family == 1 ? 4 : s.family == 2 ? 16 : 0;
  if (width == 0 || data.size() - 4 > width || s.sourceNetmask > width * 8) {
    return Fail("dns: bad client subnet option");
  }
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), data.data() + 4, data.size() - 4);
  s.address = net::IpAddr::FromBytes(std::span(b).first(width));
  return s;
}

// ---- messages ----

Status Msg::Unpack(std::span<const uint8_t> wire) {
  question.clear();
  answer.clear();
  ns.clear();
  extra.clear();
  if (wire.size() < HeaderSize) return Fail(Error::Wrap(ErrShortRead(), "dns: unpacking header"));
  const uint8_t* h = wire.data();
  id = Get16(h);
  uint16_t flags = Get16(h + 2);
  response = flags & 0x8000;
  opcode = uint8_t((flags >> 11) & 0xF);
  authoritative = flags & 0x400;
  truncated = flags & 0x200;
  recursionDesired = flags & 0x100;
  recursionAvailable = flags & 0x80;
  zero = flags & 0x40;
  authenticatedData = flags & 0x20;
  checkingDisabled = flags & 0x10;
  rcode = flags & 0xF;
  size_t counts[4] = {Get16(h + 4), Get16(h + 6), Get16(h + 8), Get16(h + 10)};

  Reader r(wire);
  r.off = HeaderSize;
  // A forged count must not make us reserve much: each entry takes at least 5 (question) or
  // 11 (record) bytes.
  question.reserve(std::min(counts[0], (wire.size() - r.off) / 5));
  for (size_t i = 0; i < counts[0]; ++i) {
    WireName n;
    auto st = r.Name(n);
    if (st && !r.Need(4)) st = Fail(ErrShortRead());
    if (!st) {
      if (truncated && Is(st.error(), ErrShortRead())) return {};
      return Fail(Error::Wrap(st.error(), "dns: unpacking question"));
    }
    Question q;
    q.name = WireToName(n.View());
    q.qtype = Get16(r.at(r.off));
    q.qclass = Get16(r.at(r.off + 2));
    r.off += 4;
    question.push_back(std::move(q));
  }
  std::vector<RR>* sections[3] = {&answer, &ns, &extra};
  static const char* const kWhat[3] = {"dns: unpacking answer", "dns: unpacking authority",
                                       "dns: unpacking additional"};
  for (int s = 0; s < 3; ++s) {
    auto& vec = *sections[s];
    vec.reserve(std::min(counts[s + 1], (wire.size() - std::min(r.off, wire.size())) / 11));
    for (size_t i = 0; i < counts[s + 1]; ++i) {
      vec.emplace_back();
      auto st = ReadRR(r, vec.back());
      if (!st) {
        vec.pop_back();
        if (truncated && Is(st.error(), ErrShortRead())) return {};
        return Fail(Error::Wrap(st.error(), kWhat[s]));
      }
    }
  }
  if (const RR* opt = IsEdns0()) rcode = uint16_t(rcode | ((opt->ttl >> 24) << 4));
  return {};
}

Result<Msg> Msg::FromWire(std::span<const uint8_t> wire) {
  Msg m;
  if (auto st = m.Unpack(wire); !st) return Fail(st.error());
  return m;
}

Result<size_t> Msg::PackTo(std::span<uint8_t> out) const {
  if (rcode > 0xFFF) return Fail("dns: bad rcode");
  const RR* opt = IsEdns0();
  if (!opt && rcode > 0xF) return Fail("dns: extended rcode needs an OPT record");
  if (out.size() > MaxMsgSize) out = out.first(MaxMsgSize);
  Packer pk(out, compress);
  if (auto st = PackHeader(pk, *this, question.size(), answer.size(), ns.size(), extra.size());
      !st) {
    return Fail(st.error());
  }
  for (const auto& q : question) {
    if (auto st = PackQuestion(pk, q); !st) return Fail(st.error());
  }
  for (const auto* sec : {&answer, &ns, &extra}) {
    for (const auto& rr : *sec) {
      if (auto st = PackRR(pk, rr, opt, rcode); !st) return Fail(st.error());
    }
  }
  return pk.off;
}

Result<std::vector<uint8_t>> Msg::Pack() const {
  auto buf = Scratch();
  auto n = PackTo(buf);
  if (!n) {
    if (Is(n.error(), ErrBufferSmall())) return Fail("dns: message too large");
    return Fail(n.error());
  }
  return std::vector<uint8_t>(buf.begin(), buf.begin() + ptrdiff_t(*n));
}

size_t Msg::Len() const {
  auto n = PackTo(Scratch());
  return n ? *n : 0;
}

Msg& Msg::SetQuestion(std::string_view name, uint16_t qtype) {
  id = Id();
  recursionDesired = true;
  question.clear();
  question.push_back(Question{std::string(name), qtype, ClassINET});
  return *this;
}

Msg& Msg::SetReply(const Msg& request) {
  id = request.id;
  response = true;
  opcode = request.opcode;
  if (opcode == OpcodeQuery) {
    recursionDesired = request.recursionDesired;
    checkingDisabled = request.checkingDisabled;
  }
  rcode = RcodeSuccess;
  if (!request.question.empty()) {
    if (&request == this) {
      question.resize(1);
    } else {
      question.assign(request.question.begin(), request.question.begin() + 1);
    }
  }
  return *this;
}

Msg& Msg::SetRcode(const Msg& request, uint16_t code) {
  SetReply(request);
  rcode = code;
  return *this;
}

void Msg::Truncate(size_t size) {
  size = std::clamp(size, MinMsgSize, MaxMsgSize);
  size_t full = Len();
  if (full != 0 && full <= size) return;
  const RR* optPtr = IsEdns0();
  std::optional<RR> opt;
  size_t optLen = 0;
  if (optPtr) {
    opt = *optPtr;
    // The root owner packs as one byte; any other owner (kept as an upstream sent it) at
    // its full length.
    size_t ownerLen = 1;
    if (opt->Name() != ".") {
      auto owner = NameToWire(opt->Name());
      if (owner) ownerLen = owner->len;
    }
    optLen = ownerLen + 10 + opt->Data().size();
  }
  auto buf = Scratch().first(size);
  auto pk = Packer(buf.first(size > optLen ? size - optLen : 0), compress);
  auto* p = &pk;
  size_t fit[3] = {0, 0, 0};
  bool ok = PackHeader(*p, *this, question.size(), 0, 0, 0).has_value();
  for (const auto& q : question) ok = ok && PackQuestion(*p, q).has_value();
  std::vector<RR> keptExtra;
  if (ok) {
    const std::vector<RR>* secs[3] = {&answer, &ns, &extra};
    for (int s = 0; s < 3 && ok; ++s) {
      for (const auto& rr : *secs[s]) {
        if (&rr == optPtr) continue;
        auto mark = p->Save();
        if (!PackRR(*p, rr, nullptr, rcode)) {
          p->Restore(mark);
          ok = false;
          break;
        }
        if (s == 2) {
          keptExtra.push_back(rr);
        } else {
          ++fit[s];
        }
      }
    }
  }
  if (fit[0] < answer.size() || fit[1] < ns.size()) truncated = true;
  answer.resize(fit[0]);
  ns.resize(fit[1]);
  if (opt) keptExtra.push_back(std::move(*opt));
  extra = std::move(keptExtra);
}

const RR* Msg::IsEdns0() const {
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
    if (it->type == TypeOPT) return &*it;
  }
  return nullptr;
}

RR* Msg::IsEdns0() {
  return const_cast<RR*>(std::as_const(*this).IsEdns0());
}

uint16_t Msg::Id() {
  uint16_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    thread_local uint32_t fallback = 0x9E3779B9u;
    fallback = fallback * 1664525u + 1013904223u;
    v = uint16_t(fallback >> 16);
  }
  return v;
}

std::string Msg::String() const {
  std::string out = fmt::format(
      ";; opcode: {}, status: {}, id: {}\n;; flags:", OpcodeString(opcode), RcodeString(rcode), id);
  if (response) out += " qr";
  if (authoritative) out += " aa";
  if (truncated) out += " tc";
  if (recursionDesired) out += " rd";
  if (recursionAvailable) out += " ra";
  if (zero) out += " z";
  if (authenticatedData) out += " ad";
  if (checkingDisabled) out += " cd";
  out += fmt::format("; QUERY: {}, ANSWER: {}, AUTHORITY: {}, ADDITIONAL: {}\n", question.size(),
                     answer.size(), ns.size(), extra.size());
  if (const RR* opt = IsEdns0()) out += "\n;; " + opt->String().substr(2) + "\n";
  if (!question.empty()) {
    out += "\n;; QUESTION SECTION:\n";
    for (const auto& q : question) out += q.String() + "\n";
  }
  auto section = [&](const char* title, const std::vector<RR>& rrs) {
    bool header = false;
    for (const auto& rr : rrs) {
      if (rr.type == TypeOPT) continue;
      if (!header) out += fmt::format("\n;; {} SECTION:\n", title);
      header = true;
      out += rr.String() + "\n";
    }
  };
  section("ANSWER", answer);
  section("AUTHORITY", ns);
  section("ADDITIONAL", extra);
  return out;
}

}  // namespace tessik::dnsmsg
