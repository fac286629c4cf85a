#include "dns/msg_util.h"

#include <fmt/format.h>

namespace tessik::dns {

std::string msgToDomain(const dnsmsg::Msg& msg) {
  if (msg.question.empty()) return {};
  std::string name = msg.question.front().name;
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

std::pair<uint16_t, std::string> msgToQtype(const dnsmsg::Msg& msg) {
  if (msg.question.empty()) return {0, {}};
  uint16_t type = msg.question.front().qtype;
  return {type, dnsmsg::TypeString(type)};
}

std::vector<net::IpAddr> msgToIP(const dnsmsg::Msg& msg) {
  std::vector<net::IpAddr> ips;
  for (const auto& rr : msg.answer) {
    if (rr.type != dnsmsg::TypeA && rr.type != dnsmsg::TypeAAAA) continue;
    auto data = rr.Data();
    if (data.size() != 4 && data.size() != 16) continue;
    ips.push_back(net::IpAddr::FromBytes(data).Unmap());
  }
  return ips;
}

std::string msgToLogString(const dnsmsg::Msg& msg) {
  auto [type, mnemonic] = msgToQtype(msg);
  std::vector<std::string> texts;
  for (const auto& ip : msgToIP(msg)) texts.push_back(ip.String());
  return fmt::format("[{}] {}", fmt::join(texts, " "), mnemonic);
}

dnsmsg::Msg handleMsgWithEmptyAnswer(const dnsmsg::Msg& query) {
  dnsmsg::Msg reply;
  reply.SetReply(query);
  reply.authoritative = true;
  reply.recursionAvailable = true;
  return reply;
}

}  // namespace tessik::dns
