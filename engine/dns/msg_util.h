#pragma once
// Small operations on DNS messages shared by the resolver, its answer cache, its upstreams and
// the query handler chain: the name and type of a query, the addresses and the HTTPS summary
// of an answer, the log text of an answer, and the empty successful reply.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/net/addr.h"
#include "dns/msg/msg.h"

namespace tessik::dns {

// The first question's name without trailing dots; empty without a question.
std::string msgToDomain(const dnsmsg::Msg& msg);
// The same name within the message, for a caller that only reads it while `msg` lives.
std::string_view msgDomainView(const dnsmsg::Msg& msg);
// The first question's type and mnemonic; 0 and "" without a question.
std::pair<uint16_t, std::string> msgToQtype(const dnsmsg::Msg& msg);
// The A and AAAA addresses of the answer section in record order, IPv4-mapped taken as IPv4;
// values of other lengths are skipped.
std::vector<net::IpAddr> msgToIP(const dnsmsg::Msg& msg);
// Summary of the HTTPS records of the answer section: "alpn:h2,h3;pn:public.name;ipv4hint;
// ipv6hint" with the parts that exist; empty when nothing was found.
std::string msgToHTTPSRRInfo(const dnsmsg::Msg& msg);
// "[a b] A" for address answers, "[summary] HTTPS" for HTTPS answers.
std::string msgToLogString(const dnsmsg::Msg& msg);
// A reply to `query` with RCODE 0, the authoritative and recursion-available flags, no records.
dnsmsg::Msg handleMsgWithEmptyAnswer(const dnsmsg::Msg& query);

}  // namespace tessik::dns
