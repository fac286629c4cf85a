#include "component/geodata/geodata_file.h"

#include <functional>
#include <optional>
#include <type_traits>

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

Status TextField(const Field& f, std::string& out) {
  if (auto e = Expect(f, 2); !e) return e;
  out = Text(f.bytes);
  return {};
}

template <typename T>
Status VarintField(const Field& f, T& out) {
  if (auto e = Expect(f, 0); !e) return e;
  if constexpr (std::is_same_v<T, bool>) {
    out = f.varint != 0;
  } else {
    out = static_cast<T>(f.varint);
  }
  return {};
}

// A nested message appended to `out`.
template <typename T, typename Decode>
Status MessageField(const Field& f, std::vector<T>& out, Decode decode) {
  if (auto e = Expect(f, 2); !e) return e;
  auto m = decode(f.bytes);
  if (!m) return Fail(m.error());
  out.push_back(std::move(*m));
  return {};
}

Result<router::DomainAttribute> DecodeAttribute(std::span<const uint8_t> data) {
  router::DomainAttribute a;
  auto st = ForEachField(data, [&](const Field& f) -> Status {
    switch (f.number) {
      case 1:
        return TextField(f, a.key);
      case 2:
        return VarintField(f, a.boolValue);
      case 3:
        return VarintField(f, a.intValue);
      default:
        return {};
    }
  });
  if (!st) return Fail(st.error());
  return a;
}

Result<router::DomainRecord> DecodeDomain(std::span<const uint8_t> data) {
  router::DomainRecord d;
  auto st = ForEachField(data, [&](const Field& f) -> Status {
    switch (f.number) {
      case 1:
        return VarintField(f, d.type);
      case 2:
        return TextField(f, d.value);
      case 3:
        return MessageField(f, d.attribute, DecodeAttribute);
      default:
        return {};
    }
  });
  if (!st) return Fail(st.error());
  return d;
}

Result<router::CidrRecord> DecodeCidr(std::span<const uint8_t> data) {
  router::CidrRecord c;
  auto st = ForEachField(data, [&](const Field& f) -> Status {
    switch (f.number) {
      case 1:
        return TextField(f, c.ip);
      case 2:
        return VarintField(f, c.prefix);
      default:
        return {};
    }
  });
  if (!st) return Fail(st.error());
  return c;
}

template <typename Entry, typename DecodeEntry>
Status VisitList(std::span<const uint8_t> data, DecodeEntry decode,
                 const std::function<void(Entry&&)>& visit) {
  return ForEachField(data, [&](const Field& f) -> Status {
    if (f.number != 1) return {};
    if (auto e = Expect(f, 2); !e) return e;
    auto m = decode(f.bytes);
    if (!m) return Fail(m.error());
    visit(std::move(*m));
    return {};
  });
}

template <typename Entry, typename DecodeEntry>
Result<std::vector<Entry>> DecodeList(std::span<const uint8_t> data, DecodeEntry decode) {
  std::vector<Entry> out;
  auto st = VisitList<Entry>(
      data, decode, std::function<void(Entry &&)>([&](Entry&& e) { out.push_back(std::move(e)); }));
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
        return TextField(f, entry.code);
      case 2:
        return MessageField(f, entry.domains, DecodeDomain);
      default:
        return {};
    }
  });
  if (!st) return Fail(st.error());
  return entry;
}

Result<IPEntry> DecodeGeoIP(std::span<const uint8_t> data) {
  IPEntry entry;
  auto st = ForEachField(data, [&](const Field& f) -> Status {
    switch (f.number) {
      case 1:
        return TextField(f, entry.code);
      case 2:
        return MessageField(f, entry.cidrs, DecodeCidr);
      case 3:
        return VarintField(f, entry.reverseMatch);
      default:
        return {};
    }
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

Status ForEachGeoSite(std::span<const uint8_t> data,
                      const std::function<void(SiteEntry&&)>& visit) {
  return VisitList<SiteEntry>(data, DecodeGeoSite, visit);
}

Status ForEachGeoIP(std::span<const uint8_t> data, const std::function<void(IPEntry&&)>& visit) {
  return VisitList<IPEntry>(data, DecodeGeoIP, visit);
}

}  // namespace tessik::geodata
