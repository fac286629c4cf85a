#pragma once
// DNS wire codec (RFC 1035, 3597, 6891, 7871, 9460).
//
// `Msg` is a whole message: header flags, the question section and three record sections.
// A record (`RR`) keeps its owner name in presentation form ("www.example.com.", case as
// received, special characters escaped) and its rdata in uncompressed wire form, so records
// of any type, known or not, are carried, copied and re-packed the same way. Names inside
// the rdata of the classic types (NS, CNAME, PTR, MX, SOA, SRV, SVCB/HTTPS) are decompressed
// when a message is parsed; NS, CNAME, PTR, MX and SOA names are compressed again on packing
// when `Msg::compress` is set (the others never are, RFC 3597 section 4).
//
// A record holds its name and rdata in one inline buffer when they fit (every A and AAAA
// record with a name of ordinary length), so parsing, copying and packing the messages of
// the serve path costs no allocation per record.
//
// Parsing is strict: every length is checked against the packet, a compression pointer must
// point to an earlier offset (so pointer loops cannot exist), names are limited to 255 bytes,
// and rdata of the known types must be well formed. Failures are errors with clear texts;
// nothing is thrown.
//
// Values are plain data: a `Msg` may be moved between threads, but one message must not be
// changed by two threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"

namespace tessik::dnsmsg {

// Record types.
inline constexpr uint16_t TypeNone = 0;
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeDNAME = 39;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t TypeANY = 255;

// Classes.
inline constexpr uint16_t ClassINET = 1;
inline constexpr uint16_t ClassCHAOS = 3;
inline constexpr uint16_t ClassANY = 255;

// Response codes (12 bits with EDNS).
inline constexpr uint16_t RcodeSuccess = 0;
inline constexpr uint16_t RcodeFormatError = 1;
inline constexpr uint16_t RcodeServerFailure = 2;
inline constexpr uint16_t RcodeNameError = 3;
inline constexpr uint16_t RcodeNotImplemented = 4;
inline constexpr uint16_t RcodeRefused = 5;
inline constexpr uint16_t RcodeBadVers = 16;

// Operation codes.
inline constexpr uint8_t OpcodeQuery = 0;
inline constexpr uint8_t OpcodeIQuery = 1;
inline constexpr uint8_t OpcodeStatus = 2;
inline constexpr uint8_t OpcodeNotify = 4;
inline constexpr uint8_t OpcodeUpdate = 5;

// Message sizes.
inline constexpr size_t MinMsgSize = 512;       // classic UDP limit
inline constexpr size_t DefaultMsgSize = 4096;  // common EDNS buffer size
inline constexpr size_t MaxMsgSize = 65535;
inline constexpr size_t HeaderSize = 12;

// EDNS option codes.
inline constexpr uint16_t EDNS0SUBNET = 8;
inline constexpr uint16_t EDNS0PADDING = 12;

// SVCB parameter keys.
inline constexpr uint16_t SvcMandatory = 0;
inline constexpr uint16_t SvcAlpn = 1;
inline constexpr uint16_t SvcNoDefaultAlpn = 2;
inline constexpr uint16_t SvcPort = 3;
inline constexpr uint16_t SvcIPv4Hint = 4;
inline constexpr uint16_t SvcECHConfig = 5;
inline constexpr uint16_t SvcIPv6Hint = 6;

// Mnemonics: "A", "AAAA", "HTTPS", "TYPE1234" for a type without one.
std::string TypeString(uint16_t type);
// "IN", "CH", "ANY", "CLASS5".
std::string ClassString(uint16_t cls);
// "NOERROR", "SERVFAIL", "NXDOMAIN", "REFUSED", ...; the decimal number otherwise.
std::string RcodeString(uint16_t rcode);
// "QUERY", "NOTIFY", ...; the decimal number otherwise.
std::string OpcodeString(uint8_t opcode);
// The type with that mnemonic (case-insensitive, "TYPEnnn" accepted).
std::optional<uint16_t> StringToType(std::string_view mnemonic);
// True for a type the codec has a record form for (a data type, not a query-only meta type
// such as ANY or AXFR, and not an unassigned number).
bool IsKnownRecordType(uint16_t type);

// Sentinels of the exchange layer.
const Error& ErrId();           // "dns: id mismatch"
const Error& ErrShortRead();    // "dns: short read"
const Error& ErrBufferSmall();  // "dns: buffer size too small"

// ---- names ----

// A domain name in uncompressed wire form (at most 255 bytes).
struct WireName {
  std::array<uint8_t, 255> bytes;
  uint8_t len = 0;
  std::span<const uint8_t> View() const { return {bytes.data(), len}; }
};
// Presentation text ("a.example.com.", "\." and "\DDD" escapes) to wire form. A name without
// a final dot is taken as fully qualified. Errors: empty labels, labels over 63 bytes, names
// over 255 bytes, bad escapes.
Result<WireName> NameToWire(std::string_view text);
// Wire form to presentation text, escaping special and unprintable bytes. The input must be a
// valid uncompressed name.
std::string WireToName(std::span<const uint8_t> wire);
// Appends "." unless the name already ends with one.
std::string Fqdn(std::string_view name);
// Lower-case ASCII comparison of two presentation names.
bool EqualNames(std::string_view a, std::string_view b);

// ---- records ----

struct Question {
  std::string name;  // presentation form
  uint16_t qtype = 0;
  uint16_t qclass = ClassINET;

  // ";name\tIN\t A": the text form used as cache and single-flight key.
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

class RR {
 public:
  uint16_t type = 0;
  uint16_t cls = ClassINET;  // the advertised UDP size for OPT
  uint32_t ttl = 0;          // extended rcode, version and flags for OPT

  RR() = default;
  // A record with the given owner name and uncompressed wire rdata.
  RR(std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl,
     std::span<const uint8_t> rdata);
  RR(const RR& other);
  RR& operator=(const RR& other);
  RR(RR&& other) noexcept;
  RR& operator=(RR&& other) noexcept;
  ~RR() = default;

  std::string_view Name() const;
  std::span<const uint8_t> Data() const;
  void SetName(std::string_view name);
  void SetData(std::span<const uint8_t> rdata);
  // Reserves storage for a name and rdata of the given sizes and gives the writable areas.
  // The name bytes must be written as text, the rdata as uncompressed wire form.
  std::pair<char*, uint8_t*> Reset(size_t nameLen, size_t dataLen);

  // Zone-file text: "name\tttl\tclass\ttype\trdata".
  std::string String() const;
  // The rdata in presentation form ("192.0.2.1", "10 mail.example.com.", "\# 3 0a0b0c").
  std::string DataString() const;

  friend bool operator==(const RR& a, const RR& b);

 private:
  uint8_t* Storage() { return heap_ ? heap_.get() : inline_.data(); }
  const uint8_t* Storage() const { return heap_ ? heap_.get() : inline_.data(); }
  static constexpr size_t kInline = 56;
  std::array<uint8_t, kInline> inline_{};
  std::unique_ptr<uint8_t[]> heap_;
  uint16_t nameLen_ = 0;
  uint16_t dataLen_ = 0;
};

// Builders of the common record kinds (class IN unless said otherwise). Names in
// presentation form; a name that is no valid domain name gives an error.
RR NewA(std::string_view name, uint32_t ttl, const net::IpAddr& ip);     // IPv4 (unmapped)
RR NewAAAA(std::string_view name, uint32_t ttl, const net::IpAddr& ip);  // 16 bytes
Result<RR> NewNameRR(std::string_view name, uint16_t type, uint32_t ttl, std::string_view target);
inline Result<RR> NewCNAME(std::string_view name, uint32_t ttl, std::string_view target) {
  return NewNameRR(name, TypeCNAME, ttl, target);
}
Result<RR> NewMX(std::string_view name, uint32_t ttl, uint16_t preference,
                 std::string_view exchange);
Result<RR> NewTXT(std::string_view name, uint32_t ttl, const std::vector<std::string>& txt);
struct SOA {
  std::string ns;    // primary name server
  std::string mbox;  // responsible mailbox
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minttl = 0;
};
Result<RR> NewSOA(std::string_view name, uint32_t ttl, const SOA& soa);
struct SRV {
  uint16_t priority = 0, weight = 0, port = 0;
  std::string target;
};
Result<RR> NewSRV(std::string_view name, uint32_t ttl, const SRV& srv);

// Decoders of the rdata of a record of the matching type; a record of another type or
// malformed rdata gives an error.
Result<net::IpAddr> DecodeAddr(const RR& rr);  // A or AAAA; 4 or 16 bytes
// The single name of NS, CNAME, PTR, DNAME.
Result<std::string> DecodeName(const RR& rr);
struct MX {
  uint16_t preference = 0;
  std::string exchange;
};
Result<MX> DecodeMX(const RR& rr);
Result<std::vector<std::string>> DecodeTXT(const RR& rr);
Result<SOA> DecodeSOA(const RR& rr);
Result<SRV> DecodeSRV(const RR& rr);

// SVCB and HTTPS (RFC 9460).
struct SvcParam {
  uint16_t key = 0;
  std::vector<uint8_t> value;
};
struct SVCB {
  uint16_t priority = 0;
  std::string target;  // "." for the owner itself
  std::vector<SvcParam> params;
  // The value of a parameter, or none.
  const SvcParam* Find(uint16_t key) const;
  // "alpn" protocol ids; empty when absent or malformed.
  std::vector<std::string> Alpn() const;
  // ipv4hint / ipv6hint addresses; empty when absent or malformed.
  std::vector<net::IpAddr> Hints(uint16_t key) const;
};
Result<SVCB> DecodeSVCB(const RR& rr);  // type SVCB or HTTPS
// Parameters are written in ascending key order as the standard asks.
Result<RR> NewSVCB(std::string_view name, uint16_t type, uint32_t ttl, SVCB svcb);
// "alpn" value encoding of a list of protocol ids.
std::vector<uint8_t> EncodeAlpn(const std::vector<std::string>& ids);
// ipv4hint / ipv6hint value encoding.
std::vector<uint8_t> EncodeHints(const std::vector<net::IpAddr>& ips, bool v6);

// ---- EDNS (OPT) ----

struct EdnsOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
};
// An OPT record: owner ".", class = UDP payload size, TTL = extended rcode, version, DO flag.
RR NewOPT(uint16_t udpSize, bool dnssecOk = false);
inline uint16_t OptUdpSize(const RR& opt) {
  return opt.cls;
}
inline uint8_t OptVersion(const RR& opt) {
  return uint8_t(opt.ttl >> 16);
}
inline bool OptDo(const RR& opt) {
  return (opt.ttl & 0x8000) != 0;
}
Result<std::vector<EdnsOption>> DecodeOptions(const RR& opt);
void SetOptions(RR& opt, const std::vector<EdnsOption>& options);

// EDNS client subnet (RFC 7871).
struct EdnsSubnet {
  uint16_t family = 0;  // 1 IPv4, 2 IPv6
  uint8_t sourceNetmask = 0;
  uint8_t sourceScope = 0;
  net::IpAddr address;
  // The option data: the address masked to the source length and cut to the bytes it covers.
  // An address of the wrong family or a netmask beyond it gives an error.
  Result<std::vector<uint8_t>> Encode() const;
  static Result<EdnsSubnet> Decode(std::span<const uint8_t> data);
};

// ---- messages ----

struct MsgHdr {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = OpcodeQuery;
  bool authoritative = false;
  bool truncated = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  bool zero = false;
  bool authenticatedData = false;
  bool checkingDisabled = false;
  uint16_t rcode = RcodeSuccess;  // up to 12 bits; the upper 8 live in the OPT record
};

class Msg : public MsgHdr {
 public:
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;
  bool compress = false;  // pack with name compression

  // Parses a whole message. A message with the truncated flag whose records run past the
  // end of the packet keeps the records that arrived whole.
  static Result<Msg> FromWire(std::span<const uint8_t> wire);
  // The same into this message, reusing its storage.
  Status Unpack(std::span<const uint8_t> wire);
  // Packs into `out`; gives the length used. Fails with `ErrBufferSmall` when it does not fit.
  Result<size_t> PackTo(std::span<uint8_t> out) const;
  Result<std::vector<uint8_t>> Pack() const;
  // The packed length (with the current compression setting); 0 when it does not pack.
  size_t Len() const;

  // A recursive query for one question with a fresh random id.
  Msg& SetQuestion(std::string_view name, uint16_t qtype);
  // Makes this message the reply to `request`: its id, the response flag, its opcode, for a
  // standard query its recursion-desired and checking-disabled flags, its first question;
  // rcode success. Records and other flags are left alone.
  Msg& SetReply(const Msg& request);
  Msg& SetRcode(const Msg& request, uint16_t rcode);
  // Shrinks the message to fit `size` bytes: records that do not fit are dropped (the OPT
  // record is kept), and the truncated flag is set when answer or authority records were
  // dropped.
  void Truncate(size_t size);
  // The OPT record of the additional section, or none.
  const RR* IsEdns0() const;
  RR* IsEdns0();
  // A fresh random message id.
  static uint16_t Id();

  // dig-like multi-line text.
  std::string String() const;
};

}  // namespace tessik::dnsmsg
