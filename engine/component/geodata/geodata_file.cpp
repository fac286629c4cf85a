#include "component/geodata/geodata_file.h"

#include <optional>

namespace tessik::geodata {

namespace {

const Error& ErrWire() {
  static const Error& err = *new Error(Error::New("invalid wire-format data"));
  return err;
}

// One field of a message: its number, wire type and payload (the varint value, or the bytes
// of a length-delimited field).
struct Field {
  uint32_t number = 0;
  uint32_t wireType = 0;
  uint64_t varint = 0;
  std::span<const uint8_t> bytes;
};

class Message {
 public:
  explicit Message(std::span<const uint8_t> data) : rest_(data) {}

  // The next field; nullopt at the end; an error for malformed data.
  Result<std::optional<Field>> Next() {
    if (rest_.empty()) return std::optional<Field>();
    auto tag = ReadVarint(rest_);
    if (!tag || tag->value >> 32 != 0) return Fail(ErrWire());
    rest_ = rest_.subspan(tag->size);
    Field f;
    f.number = static_cast<uint32_t>(tag->value >> 3);
    f.wireType = static_cast<uint32_t>(tag->value & 7);
    if (f.number == 0) return Fail(ErrWire());
    switch (f.wireType) {
      case 0: {
        auto v = ReadVarint(rest_);
        if (!v) return Fail(ErrWire());
        f.varint = v->value;
        rest_ = rest_.subspan(v->size);
        break;
      }
      case 1:
      case 5: {
        const size_t n = f.wireType == 1 ? 8 : 4;
        if (rest_.size() < n) return Fail(ErrWire());
        rest_ = rest_.subspan(n);
        break;
      }
      case 2: {
        auto len = ReadVarint(rest_);
        if (!len || len->value > rest_.size() - len->size) return Fail(ErrWire());
        f.bytes = rest_.subspan(len->size, static_cast<size_t>(len->value));
        rest_ = rest_.subspan(len->size + static_cast<size_t>(len->value));
        break;
      }
      default:  // groups and reserved types
        return Fail(ErrWire());
    }
    return std::optional<Field>(f);
  }

 private:
  std::span<const uint8_t> rest_;
};

std::string Text(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Calls on(field) for every field of the message; a field of a known number with the wrong
// wire type is malformed.
template <typename F>
Status ForEachField(std::span<const uint8_t> data, F on) {
  Message m(data);
  for (;;) {
    auto next = m.Next();
    if (!next) return Fail(next.error());
    if (!*next) return {};
    if (auto st = on(**next); !st) return st;
  }
}

Status Expect(const Field& f, uint32_t wireType) {
  if (f.wireType != wireType) return Fail(ErrWire());
  return {};
}

Result<router::DomainAttribute> DecodeAttribute(std::span<const uint8_t> data) {
  router::DomainAttribute a;
  auto st = ForEachField(data, [&](const Field& f) -> Status {
    switch (f.number) {
      case 1:
        if (auto e = Expect(f, 2); !e) return e;
        a.key = Text(f.bytes);
        break;
      case 2:
        if (auto e = Expect(f, 0); !e) return e;
        a.boolValue = f.varint != 0;
        break;
      case 3:
        if (auto e = Expect(f, 0); !e) return e;
        a.intValue = static_cast<int64_t>(f.varint);
        break;
      default:
        break;
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return a;
}

Result<router::DomainRecord> DecodeDomain(std::span<const uint8_t> data) {
  router::DomainRecord d;
  auto st = ForEachField(data, [&](const Field& f) -> Status {
    switch (f.number) {
      case 1:
        if (auto e = Expect(f, 0); !e) return e;
        d.type = static_cast<int32_t>(f.varint);
        break;
      case 2:
        if (auto e = Expect(f, 2); !e) return e;
        d.value = Text(f.bytes);
        break;
      case 3: {
        if (auto e = Expect(f, 2); !e) return e;
        auto a = DecodeAttribute(f.bytes);
        if (!a) return Fail(a.error());
        d.attribute.push_back(std::move(*a));
        break;
      }
      default:
        break;
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return d;
}

Result<router::CidrRecord> DecodeCidr(std::span<const uint8_t> data) {
  router::CidrRecord c;
  auto st = ForEachField(data, [&](const Field& f) -> Status {
    switch (f.number) {
      case 1:
        if (auto e = Expect(f, 2); !e) return e;
        c.ip = Text(f.bytes);
        break;
      case 2:
        if (auto e = Expect(f, 0); !e) return e;
        c.prefix = static_cast<uint32_t>(f.varint);
        break;
      default:
        break;
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return c;
}

template <typename Entry, typename DecodeEntry>
Result<std::vector<Entry>> DecodeList(std::span<const uint8_t> data, DecodeEntry decode) {
  std::vector<Entry> out;
  auto st = ForEachField(data, [&](const Field& f) -> Status {
    if (f.number != 1) return {};
    if (auto e = Expect(f, 2); !e) return e;
    auto entry = decode(f.bytes);
    if (!entry) return Fail(entry.error());
    out.push_back(std::move(*entry));
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace

std::optional<Varint> ReadVarint(std::span<const uint8_t> data) {
  uint64_t value = 0;
  for (size_t i = 0; i < data.size() && i < 10; ++i) {
    value |= uint64_t{data[i] & 0x7Fu} << (7 * i);
    if ((data[i] & 0x80) == 0) return Varint{value, i + 1};
  }
  return std::nullopt;
}

Result<SiteEntry> DecodeGeoSite(std::span<const uint8_t> data) {
  SiteEntry entry;
  auto st = ForEachField(data, [&](const Field& f) -> Status {
    switch (f.number) {
      case 1:
        if (auto e = Expect(f, 2); !e) return e;
        entry.code = Text(f.bytes);
        break;
      case 2: {
        if (auto e = Expect(f, 2); !e) return e;
        auto d = DecodeDomain(f.bytes);
        if (!d) return Fail(d.error());
        entry.domains.push_back(std::move(*d));
        break;
      }
      default:
        break;
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return entry;
}

Result<IPEntry> DecodeGeoIP(std::span<const uint8_t> data) {
  IPEntry entry;
  auto st = ForEachField(data, [&](const Field& f) -> Status {
    switch (f.number) {
      case 1:
        if (auto e = Expect(f, 2); !e) return e;
        entry.code = Text(f.bytes);
        break;
      case 2: {
        if (auto e = Expect(f, 2); !e) return e;
        auto c = DecodeCidr(f.bytes);
        if (!c) return Fail(c.error());
        entry.cidrs.push_back(std::move(*c));
        break;
      }
      case 3:
        if (auto e = Expect(f, 0); !e) return e;
        entry.reverseMatch = f.varint != 0;
        break;
      default:
        break;
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return entry;
}

Result<std::vector<SiteEntry>> DecodeGeoSiteList(std::span<const uint8_t> data) {
  return DecodeList<SiteEntry>(data, DecodeGeoSite);
}

Result<std::vector<IPEntry>> DecodeGeoIPList(std::span<const uint8_t> data) {
  return DecodeList<IPEntry>(data, DecodeGeoIP);
}

}  // namespace tessik::geodata
