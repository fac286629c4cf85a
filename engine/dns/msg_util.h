#pragma once
// Small operations on DNS messages shared by the resolver and its upstreams.

#include <string>
#include <utility>
#include <vector>

#include "common/net/addr.h"
#include "dns/msg/msg.h"

namespace tessik::dns {

// The first question's name without trailing dots; empty without a question.
std::string msgToDomain(const dnsmsg::Msg& msg);
// The first question's type and mnemonic; 0 and "" without a question.
std::pair<uint16_t, std::string> msgToQtype(const dnsmsg::Msg& msg);
// The A and AAAA addresses of the answer section, IPv4-mapped taken as IPv4.
std::vector<net::IpAddr> msgToIP(const dnsmsg::Msg& msg);
// "[a b] A" for address answers, "[summary] HTTPS" for HTTPS answers.
std::string msgToLogString(const dnsmsg::Msg& msg);
// A reply to `query` with RCODE 0, the authoritative and recursion-available flags, no records.
dnsmsg::Msg handleMsgWithEmptyAnswer(const dnsmsg::Msg& query);

}  // namespace tessik::dns
