#include "constant/metadata_json.h"

#include <fmt/format.h>

#include <iterator>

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
  text(R"({"network":)", String(m.NetWork));
  text(R"(,"type":)", String(m.Type));
  text(R"(,"sourceIP":)", m.SrcIP.String());
  text(R"(,"destinationIP":)", m.DstIP.String());
  out += R"(,"sourceGeoIP":)";
  AppendList(out, m.SrcGeoIP);
  out += R"(,"destinationGeoIP":)";
  AppendList(out, m.DstGeoIP);
  text(R"(,"sourceIPASN":)", m.SrcIPASN);
  text(R"(,"destinationIPASN":)", m.DstIPASN);
  fmt::format_to(std::back_inserter(out), R"(,"sourcePort":"{}","destinationPort":"{}")", m.SrcPort,
                 m.DstPort);
  text(R"(,"inboundIP":)", m.InIP.String());
  fmt::format_to(std::back_inserter(out), R"(,"inboundPort":"{}")", m.InPort);
  text(R"(,"inboundName":)", m.InName);
  text(R"(,"inboundUser":)", m.InUser);
  text(R"(,"host":)", m.Host);
  text(R"(,"dnsMode":)", String(m.DNSMode));
  fmt::format_to(std::back_inserter(out), R"(,"uid":{})", m.Uid);
  text(R"(,"process":)", m.Process);
  text(R"(,"processPath":)", m.ProcessPath);
  text(R"(,"specialProxy":)", m.SpecialProxy);
  text(R"(,"specialRules":)", m.SpecialRules);
  text(R"(,"remoteDestination":)", m.RemoteDst);
  fmt::format_to(std::back_inserter(out), R"(,"dscp":{})", m.DSCP);
  text(R"(,"sniffHost":)", m.SniffHost);
  out += '}';
}

}  // namespace tessik::constant
