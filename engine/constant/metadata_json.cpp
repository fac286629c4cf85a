#include "constant/metadata_json.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "common/utils/json.h"

namespace tessik::constant {

namespace {

void AppendList(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    utils::AppendQuotedJSON(out, (*list)[i]);
  }
  out += ']';
}

// The keys in the order written, each with the comma and colon around it.
constexpr std::string_view kKeys[] = {
    R"({"network":)",        R"(,"type":)",          R"(,"sourceIP":)",
    R"(,"destinationIP":)",  R"(,"sourceGeoIP":)",   R"(,"destinationGeoIP":)",
    R"(,"sourceIPASN":)",    R"(,"destinationIPASN":)", R"(,"sourcePort":)",
    R"(,"destinationPort":)", R"(,"inboundIP":)",     R"(,"inboundPort":)",
    R"(,"inboundName":)",    R"(,"inboundUser":)",   R"(,"host":)",
    R"(,"dnsMode":)",        R"(,"uid":)",           R"(,"process":)",
    R"(,"processPath":)",    R"(,"specialProxy":)",  R"(,"specialRules":)",
    R"(,"remoteDestination":)", R"(,"dscp":)",        R"(,"sniffHost":)",
};
constexpr size_t kKeysSize = [] {
  size_t n = 0;
  for (auto key : kKeys) n += key.size();
  return n;
}();
// The fields in the order written, through a writer's Text, Ip, List, Number and End.
template <typename Writer>
void WriteFields(Writer& w, const Metadata& m) {
  w.Text(String(m.NetWork));
  w.Text(String(m.Type));
  w.Ip(m.SrcIP);
  w.Ip(m.DstIP);
  w.List(m.SrcGeoIP);
  w.List(m.DstGeoIP);
  w.Text(m.SrcIPASN);
  w.Text(m.DstIPASN);
  w.Number(m.SrcPort, true);
  w.Number(m.DstPort, true);
  w.Ip(m.InIP);
  w.Number(m.InPort, true);
  w.Text(m.InName);
  w.Text(m.InUser);
  w.Text(m.Host);
  w.Text(String(m.DNSMode));
  w.Number(m.Uid, false);
  w.Text(m.Process);
  w.Text(m.ProcessPath);
  w.Text(m.SpecialProxy);
  w.Text(m.SpecialRules);
  w.Text(m.RemoteDst);
  w.Number(m.DSCP, false);
  w.Text(m.SniffHost);
  w.End();
}

using List = std::optional<std::vector<std::string>>;

// Any record: text may need escaping, an address may carry a zone, lists may hold names.
struct AnyWriter {
  std::string& out;
  size_t key = 0;

  void Text(std::string_view value) {
    out += kKeys[key++];
    utils::AppendQuotedJSON(out, value);
  }
  void Ip(const net::IpAddr& addr) {
    if (!addr.Zone().empty()) return Text(addr.String());
    out += kKeys[key++];
    out += '"';
    addr.AppendTo(out);
    out += '"';
  }
  void List(const constant::List& list) {
    out += kKeys[key++];
    AppendList(out, list);
  }
  void Number(unsigned value, bool quoted) {
    out += kKeys[key++];
    if (quoted) out += '"';
    const fmt::format_int digits(value);
    out.append(digits.data(), digits.size());
    if (quoted) out += '"';
  }
  void End() { out += '}'; }
};

// Whether a record is of the plain kind (text as it stands, no zone, no names in a list), and
// the most room it takes then.
struct PlainCheck {
  bool plain = true;
  size_t room = 0;

  void Text(std::string_view value) {
    plain = plain && utils::PlainJSON(value);
    room += value.size() + 2;
  }
  void Ip(const net::IpAddr& addr) {
    plain = plain && addr.Zone().empty();
    room += net::IpAddr::kMaxText + 2;
  }
  void List(const constant::List& list) {
    plain = plain && (!list || list->empty());
    room += 4;
  }
  void Number(unsigned, bool) { room += 12; }
  void End() { room += 1; }
};

// A plain record, written through a cursor into room made for it.
struct PlainWriter {
  char* p;
  size_t key = 0;

  void Raw(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void Text(std::string_view value) {
    Raw(kKeys[key++]);
    *p++ = '"';
    Raw(value);
    *p++ = '"';
  }
  void Ip(const net::IpAddr& addr) {
    Raw(kKeys[key++]);
    *p++ = '"';
    p += addr.WriteTo(p);
    *p++ = '"';
  }
  void List(const constant::List& list) {
    Raw(kKeys[key++]);
    Raw(list ? "[]" : "null");
  }
  void Number(unsigned value, bool quoted) {
    Raw(kKeys[key++]);
    if (quoted) *p++ = '"';
    p = std::to_chars(p, p + 10, value).ptr;
    if (quoted) *p++ = '"';
  }
  void End() { *p++ = '}'; }
};

}  // namespace

void AppendJSON(std::string& out, const Metadata& m) {
  // Every connection's record is written as it opens, and almost every one is plain: that
  // kind goes in one pass into room made once.
  PlainCheck check;
  WriteFields(check, m);
  if (!check.plain) {
    AnyWriter writer{out};
    WriteFields(writer, m);
    return;
  }
  const size_t at = out.size();
  out.resize_and_overwrite(at + kKeysSize + check.room, [&](char* base, size_t) {
    PlainWriter writer{base + at};
    WriteFields(writer, m);
    return static_cast<size_t>(writer.p - base);
  });
}

}  // namespace tessik::constant
