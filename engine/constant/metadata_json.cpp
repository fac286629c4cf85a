#include "constant/metadata_json.h"

#include <fmt/format.h>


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

}  // namespace

void AppendJSON(std::string& out, const Metadata& m) {
  auto text = [&out](std::string_view key, std::string_view value) {
    out += key;
    utils::AppendQuotedJSON(out, value);
  };
  // Written in place: the record of every connection goes to the app as it opens.
  auto ip = [&out, &text](std::string_view key, const net::IpAddr& addr) {
    if (!addr.Zone().empty()) return text(key, addr.String());
    out += key;
    out += '"';
    addr.AppendTo(out);
    out += '"';
  };
  auto number = [&out](std::string_view key, unsigned value, std::string_view quote = {}) {
    out += key;
    out += quote;
    const fmt::format_int digits(value);
    out.append(digits.data(), digits.size());
    out += quote;
  };
  text(R"({"network":)", String(m.NetWork));
  text(R"(,"type":)", String(m.Type));
  ip(R"(,"sourceIP":)", m.SrcIP);
  ip(R"(,"destinationIP":)", m.DstIP);
  out += R"(,"sourceGeoIP":)";
  AppendList(out, m.SrcGeoIP);
  out += R"(,"destinationGeoIP":)";
  AppendList(out, m.DstGeoIP);
  text(R"(,"sourceIPASN":)", m.SrcIPASN);
  text(R"(,"destinationIPASN":)", m.DstIPASN);
  number(R"(,"sourcePort":)", m.SrcPort, "\"");
  number(R"(,"destinationPort":)", m.DstPort, "\"");
  ip(R"(,"inboundIP":)", m.InIP);
  number(R"(,"inboundPort":)", m.InPort, "\"");
  text(R"(,"inboundName":)", m.InName);
  text(R"(,"inboundUser":)", m.InUser);
  text(R"(,"host":)", m.Host);
  text(R"(,"dnsMode":)", String(m.DNSMode));
  number(R"(,"uid":)", m.Uid);
  text(R"(,"process":)", m.Process);
  text(R"(,"processPath":)", m.ProcessPath);
  text(R"(,"specialProxy":)", m.SpecialProxy);
  text(R"(,"specialRules":)", m.SpecialRules);
  text(R"(,"remoteDestination":)", m.RemoteDst);
  number(R"(,"dscp":)", m.DSCP);
  text(R"(,"sniffHost":)", m.SniffHost);
  out += '}';
}

}  // namespace tessik::constant
