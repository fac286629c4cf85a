#include "common/structure/structure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/orderedmap/ordered_map.h"
#include "constant/tun.h"

namespace tessik::structure {
namespace {

using utils::Value;

Value Json(std::string_view text) {
  return Value::parse(text);
}

struct BaseOpts {
  std::string Interface;
  int RoutingMark = 0;
  bool TFO = false;

  static constexpr auto Fields() {
    using S = BaseOpts;
    return structure::Fields(Field<&S::Interface>("interface-name,omitempty"),
                             Field<&S::RoutingMark>("routing-mark,omitempty"),
                             Field<&S::TFO>("tfo,omitempty"));
  }
};

struct WsOpts {
  std::string Path;
  std::map<std::string, std::string> Headers;

  static constexpr auto Fields() {
    using S = WsOpts;
    return structure::Fields(Field<&S::Path>("path,omitempty"),
                             Field<&S::Headers>("headers,omitempty"));
  }
};

struct ProxyOpts {
  BaseOpts Base;
  std::string Name;
  std::string Server;
  int Port = 0;
  bool SkipCertVerify = false;
  std::vector<std::string> ALPN;
  std::optional<WsOpts> WS;
  std::vector<uint8_t> Key;
  std::string Host = "default.example.com";
  float Ratio = 0;
  uint16_t Small = 0;

  static constexpr auto Fields() {
    using S = ProxyOpts;
    return structure::Fields(
        Embed<&S::Base>("Base"), Field<&S::Name>("name"), Field<&S::Server>("server"),
        Field<&S::Port>("port"), Field<&S::SkipCertVerify>("skip-cert-verify,omitempty"),
        Field<&S::ALPN>("alpn,omitempty"), Field<&S::WS>("ws-opts,omitempty"),
        Field<&S::Key>("key,omitempty"), Field<&S::Host>("host,omitempty"),
        Field<&S::Ratio>("ratio,omitempty"), Field<&S::Small>("small,omitempty"));
  }
};

struct GroupOpts {
  std::string Name;
  bool IncludeAll = false;
  std::string Text;
  double Real = 0;
  int64_t Number = 0;
  uint64_t Unsigned = 0;
  int8_t Tiny = 0;
  bool Flag = false;
  Value Any;
  std::vector<std::string> List;
  std::vector<std::map<std::string, int>> Maps;
  std::map<int, std::string> ByNumber;
  std::optional<constant::TUNStack> Stack;
  std::optional<net::Prefix> Prefix;

  static constexpr auto Fields() {
    using S = GroupOpts;
    return structure::Fields(
        Field<&S::Name>("name,omitempty"), Field<&S::IncludeAll>("include-all,omitempty"),
        Field<&S::Text>("text,omitempty"), Field<&S::Real>("real,omitempty"),
        Field<&S::Number>("number,omitempty"), Field<&S::Unsigned>("unsigned,omitempty"),
        Field<&S::Tiny>("tiny,omitempty"), Field<&S::Flag>("flag,omitempty"),
        Field<&S::Any>("any,omitempty"), Field<&S::List>("list,omitempty"),
        Field<&S::Maps>("maps,omitempty"), Field<&S::ByNumber>("by-number,omitempty"),
        Field<&S::Stack>("stack,omitempty"), Field<&S::Prefix>("prefix,omitempty"));
  }
};

const Decoder& ProxyDecoder() {
  static const Decoder d({.tag = "proxy", .weak = true, .keyRewriter = DashKeyRewriter});
  return d;
}
const Decoder& GroupDecoder() {
  static const Decoder d({.tag = "group", .weak = true});
  return d;
}
const Decoder& StrictDecoder() {
  static const Decoder d({.tag = "group", .weak = false});
  return d;
}

Value BaseProxy() {
  return Json(R"({"name":"p","server":"a.example.com","port":443})");
}

Result<ProxyOpts> DecodeProxy(const Value& map) {
  ProxyOpts opts;
  Status st = ProxyDecoder().Decode(map, &opts);
  if (!st) return Fail(st.error());
  return opts;
}

TEST(DecoderTest, NullTargetIsRefused) {
  ProxyOpts* none = nullptr;
  EXPECT_EQ(ProxyDecoder().Decode(BaseProxy(), none).error().Text(),
            "decode must recive a ptr struct");
}

TEST(DecoderTest, KeysMatchExactlyThenIgnoringCaseWithTheDomainsRewriter) {
  for (const char* key :
       {"skip-cert-verify", "skip_cert_verify", "Skip-Cert-Verify", "SKIP_CERT_VERIFY"}) {
    Value map = BaseProxy();
    map[key] = true;
    auto opts = DecodeProxy(map);
    ASSERT_TRUE(opts) << key << ": " << opts.error().Text();
    EXPECT_TRUE(opts->SkipCertVerify) << key;
  }
  // Without a rewriter "_" stays itself; case still does not count.
  GroupOpts group;
  ASSERT_TRUE(GroupDecoder().Decode(Json(R"({"include_all":true})"), &group));
  EXPECT_FALSE(group.IncludeAll);
  ASSERT_TRUE(GroupDecoder().Decode(Json(R"({"Include-All":true})"), &group));
  EXPECT_TRUE(group.IncludeAll);

  // The exact key wins over one that matches only without case.
  Value both = Json(R"({"name":"p","Server":"upper.test","server":"lower.test","port":1})");
  EXPECT_EQ(DecodeProxy(both)->Server, "lower.test");
}

TEST(DecoderTest, RequiredKeysAreListedSortedInOneMessage) {
  auto opts = DecodeProxy(Json(R"({"name":"p"})"));
  EXPECT_EQ(opts.error().Text(), "'' has unset fields: port, server");
  // A nested record names its own path.
  Value map = BaseProxy();
  struct Outer {
    ProxyOpts Inner;
    static constexpr auto Fields() { return structure::Fields(Field<&Outer::Inner>("inner")); }
  } outer;
  map = Json(R"({"inner":{"name":"x"}})");
  EXPECT_EQ(ProxyDecoder().Decode(map, &outer).error().Text(),
            "'inner' has unset fields: port, server");
}

TEST(DecoderTest, AbsentAndNullKeysKeepTheCallersDefaults) {
  Value map = BaseProxy();
  map["host"] = nullptr;
  map["unknown-key"] = "ignored";
  auto opts = DecodeProxy(map);
  ASSERT_TRUE(opts) << opts.error().Text();
  EXPECT_EQ(opts->Host, "default.example.com");
  EXPECT_FALSE(opts->WS.has_value());
}

TEST(DecoderTest, EmbeddedRecordsReadTheSameMapLevel) {
  Value map = BaseProxy();
  map["interface-name"] = "eth0";
  map["routing_mark"] = "0xff";
  auto opts = DecodeProxy(map);
  ASSERT_TRUE(opts) << opts.error().Text();
  EXPECT_EQ(opts->Base.Interface, "eth0");
  EXPECT_EQ(opts->Base.RoutingMark, 255);
}

struct ScalarCase {
  const char* name;
  const char* field;
  const char* json;
  bool weak;
  const char* error;  // empty: succeeds
};

// One value into one field of GroupOpts; an error's exact text when it fails.
TEST(DecoderTest, ScalarConversionsFollowTheWeakTable) {
  const ScalarCase cases[] = {
      {"int from hex text", "number", R"("0x1bb")", true, ""},
      {"int from octal and underscores", "number", R"("0o1_7")", true, ""},
      {"int from float truncates", "number", "443.9", true, ""},
      {"int from bad text", "number", R"("abc")", true,
       R"(cannot parse 'number' as int: parsing "abc": invalid syntax)"},
      {"int8 text out of range", "tiny", R"("200")", true,
       R"(cannot parse 'tiny' as int: parsing "200": value out of range)"},
      {"int from text needs weak", "number", R"("1")", false,
       "'number' expected type 'int', got unconvertible type 'string'"},
      {"int from bool", "number", "true", true,
       "'number' expected type 'int', got unconvertible type 'bool'"},
      {"uint from signed text refused", "unsigned", R"("-1")", true,
       R"(cannot parse 'unsigned' as int: parsing "-1": invalid syntax)"},
      {"uint from int needs weak", "unsigned", "5", false,
       "'unsigned' expected type 'uint', got unconvertible type 'int'"},
      {"uint above int64 always", "unsigned", "18446744073709551615", false, ""},
      {"float from uint always", "real", "18446744073709551615", false, ""},
      {"float from int needs weak", "real", "2", false,
       "'real' expected type 'float64', got unconvertible type 'int'"},
      {"float from text", "real", R"("1e3")", true, ""},
      {"float from bad text", "real", R"("1e")", true,
       R"(cannot parse 'real' as int: parsing "1e": invalid syntax)"},
      {"bool from text never", "flag", R"("true")", true,
       "'flag' expected type 'bool', got unconvertible type 'string'"},
      {"bool from float never", "flag", "1.0", true,
       "'flag' expected type 'bool', got unconvertible type 'float64'"},
      {"bool from int weak", "flag", "2", true, ""},
      {"text from bool never", "text", "true", true,
       "'text' expected type 'string', got unconvertible type 'bool'"},
      {"text from list", "text", "[1]", true,
       "'text' expected type 'string', got unconvertible type '[]interface {}'"},
      {"text from int needs weak", "text", "7", false,
       "'text' expected type 'string', got unconvertible type 'int'"},
      {"map for a list", "list", R"({"a":1})", true, "'list' is not a slice"},
      {"single text for a list", "list", R"("h2")", true, "'list' is not a slice"},
      {"list for a map", "by-number", "[1]", true, "'by-number' expected a map, got 'slice'"},
      {"map key text to int", "by-number", R"({"x":"a"})", true,
       R"(cannot parse 'by-number[x]' as int: parsing "x": invalid syntax)"},
      {"enumeration text", "stack", R"("MIXED")", true, ""},
      {"enumeration unknown", "stack", R"("none")", true,
       "cannot parse 'stack' as TUNStack: invalid tun stack"},
      {"enumeration from bool", "stack", "false", true,
       "'stack' expected type 'TUNStack', got unconvertible type 'bool'"},
      {"prefix", "prefix", R"("10.0.0.0/8")", true, ""},
      {"bad prefix", "prefix", R"("10.0.0.0")", true, ""},  // text checked below
  };
  for (const ScalarCase& c : cases) {
    const Decoder d({.tag = "group", .weak = c.weak});
    GroupOpts opts;
    Value map = Value::object();
    map[c.field] = Json(c.json);
    Status st = d.Decode(map, &opts);
    if (std::string_view(c.name) == "bad prefix") {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with("cannot parse 'prefix' as Prefix: ")) << c.name;
      continue;
    }
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

TEST(DecoderTest, ConvertedValuesHaveTheFieldsWidthAndForm) {
  GroupOpts opts;
  ASSERT_TRUE(GroupDecoder().Decode(
      Json(R"({"number":"0x1bb","unsigned":-1,"tiny":300,"real":"-inf","flag":0,)"
           R"("stack":"MIXED","prefix":"10.1.0.0/16","by-number":{"7":"seven"}})"),
      &opts));
  EXPECT_EQ(opts.Number, 443);
  EXPECT_EQ(opts.Unsigned, UINT64_MAX);  // two's complement of -1
  EXPECT_EQ(opts.Tiny, 44);              // 300 keeps its low eight bits
  EXPECT_TRUE(std::isinf(opts.Real) && opts.Real < 0);
  EXPECT_FALSE(opts.Flag);
  EXPECT_EQ(opts.Stack, constant::TUNStack::Mixed);
  EXPECT_EQ(opts.Prefix->String(), "10.1.0.0/16");
  EXPECT_EQ(opts.ByNumber.at(7), "seven");

  ASSERT_TRUE(GroupDecoder().Decode(Json(R"({"number":443.9,"text":1.5})"), &opts));
  EXPECT_EQ(opts.Number, 443);
  EXPECT_EQ(opts.Text, "1.5E+00");
  ASSERT_TRUE(GroupDecoder().Decode(Json(R"({"number":-2.7,"text":100.0})"), &opts));
  EXPECT_EQ(opts.Number, -2);
  EXPECT_EQ(opts.Text, "1E+02");
  ASSERT_TRUE(GroupDecoder().Decode(Json(R"({"text":-12345678901234567890})"), &opts));
  EXPECT_EQ(opts.Text, "-1.2345678901234567E+19");
  ASSERT_TRUE(GroupDecoder().Decode(Json(R"({"text":18446744073709551615})"), &opts));
  EXPECT_EQ(opts.Text, "18446744073709551615");

  // Out-of-range reals do not reach undefined conversions.
  ASSERT_TRUE(GroupDecoder().Decode(Json(R"({"number":1e300,"unsigned":-1e300})"), &opts));
  EXPECT_EQ(opts.Number, INT64_MIN);

  ProxyOpts proxy;
  Value map = BaseProxy();
  map["ratio"] = "1e39";
  EXPECT_EQ(ProxyDecoder().Decode(map, &proxy).error().Text(),
            R"(cannot parse 'ratio' as int: parsing "1e39": value out of range)");
  map["ratio"] = "0x1.8p1";
  map["small"] = 65537;
  ASSERT_TRUE(ProxyDecoder().Decode(map, &proxy));
  EXPECT_EQ(proxy.Ratio, 3.0f);
  EXPECT_EQ(proxy.Small, 1);
}

TEST(DecoderTest, ListsReplaceTheTargetOnlyWhenEveryElementDecodes) {
  Value map = BaseProxy();
  map["alpn"] = Json(R"(["h2", null, "http/1.1"])");
  auto opts = DecodeProxy(map);
  ASSERT_TRUE(opts) << opts.error().Text();
  EXPECT_EQ(opts->ALPN, (std::vector<std::string>{"h2", "", "http/1.1"}));

  GroupOpts strict;
  strict.List = {"kept"};
  Status st = StrictDecoder().Decode(Json(R"({"list":["a",null]})"), &strict);
  EXPECT_EQ(st.error().Text(), "'list[1]' can not be null");
  EXPECT_EQ(strict.List, std::vector<std::string>{"kept"});
  // Map and list elements may be null even without weak typing.
  ASSERT_TRUE(StrictDecoder().Decode(Json(R"({"maps":[null,{"a":1}]})"), &strict));
  ASSERT_EQ(strict.Maps.size(), 2u);
  EXPECT_TRUE(strict.Maps[0].empty());

  st = GroupDecoder().Decode(Json(R"({"list":["a",[1],"b"]})"), &strict);
  EXPECT_EQ(st.error().Text(),
            "'list[1]' expected type 'string', got unconvertible type "
            "'[]interface {}'");
  EXPECT_EQ(strict.List, std::vector<std::string>{"kept"});
}

TEST(DecoderTest, ByteListsReadPaddedBase64) {
  Value map = BaseProxy();
  map["key"] = "aGVsbG8=";
  auto opts = DecodeProxy(map);
  ASSERT_TRUE(opts);
  EXPECT_EQ(std::string(opts->Key.begin(), opts->Key.end()), "hello");
  map["key"] = "aGVsbG8";  // padding missing
  EXPECT_EQ(DecodeProxy(map).error().Text(),
            "try decode 'key' by base64 error: illegal base64 data at input byte 4");
  map["key"] = Json("[1, 2, 255]");
  EXPECT_EQ(DecodeProxy(map)->Key, (std::vector<uint8_t>{1, 2, 255}));
}

TEST(DecoderTest, MapsCollectEveryFailureAndKeepTheEntriesThatDecoded) {
  Value map = BaseProxy();
  map["ws-opts"] = Json(R"({"path":"/ws","headers":{"Host":null,"X-A":"1","X-B":2,"X-C":[]}})");
  ProxyOpts opts;
  Status st = ProxyDecoder().Decode(map, &opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "filed ws-opts.headers[Host] invalid,'ws-opts.headers[X-C]' expected type 'string', "
            "got unconvertible type '[]interface {}'");
  ASSERT_TRUE(opts.WS.has_value());
  EXPECT_EQ(opts.WS->Path, "/ws");
  EXPECT_EQ(opts.WS->Headers, (std::map<std::string, std::string>{{"X-A", "1"}, {"X-B", "2"}}));

  // Entries are added to a filled map; an empty value map leaves it as it was.
  WsOpts ws;
  ws.Headers = {{"Old", "kept"}};
  ASSERT_TRUE(ProxyDecoder().Decode(Json(R"({"headers":{}})"), &ws));
  ASSERT_TRUE(ProxyDecoder().Decode(Json(R"({"headers":{"New":"v"}})"), &ws));
  EXPECT_EQ(ws.Headers.size(), 2u);
}

TEST(DecoderTest, FailingFieldsJoinWithoutSpaceAndEarlierFieldsKeepTheirValues) {
  Value map = Json(R"({"name":"n","server":true,"port":"x"})");
  ProxyOpts opts;
  Status st = ProxyDecoder().Decode(map, &opts);
  EXPECT_EQ(st.error().Text(),
            "'server' expected type 'string', got unconvertible type 'bool',"
            R"(cannot parse 'port' as int: parsing "x": invalid syntax)");
  EXPECT_EQ(opts.Name, "n");
  // A map that is no map at all.
  EXPECT_EQ(ProxyDecoder().Decode(Json("[1]"), &opts).error().Text(),
            "'' expected a map, got 'slice'");
  map = BaseProxy();
  map["ws-opts"] = "text";
  EXPECT_EQ(DecodeProxy(map).error().Text(), "'ws-opts' expected a map, got 'string'");
}

struct TaggedOpts {
  std::string Name;
  std::string Skipped = "untouched";
  std::string ByIdent;
  int Mode = 0;
  std::map<std::string, Value> Rest;
  WsOpts Flat;
  int NotARecord = 0;

  static constexpr auto Fields() {
    using S = TaggedOpts;
    return structure::Fields(
        Field<&S::Name>("name").In("inbound", "listen-name"), Field<&S::Skipped>("-"),
        Field<&S::ByIdent>(",omitempty").Named("Ident"), Field<&S::Mode>("mode,omitempty"),
        Field<&S::Flat>(",squash"), Field<&S::Rest>(",remain"));
  }
};

struct BadSquash {
  int NotARecord = 0;
  static constexpr auto Fields() {
    return structure::Fields(Field<&BadSquash::NotARecord>("x,squash").Named("NotARecord"));
  }
};

TEST(DecoderTest, TagOptionsPerDomainSkipSquashAndRemain) {
  TaggedOpts opts;
  const Value map =
      Json(R"({"name":"a","listen-name":"b","-":"x","ident":"by name","path":"/p","extra":1,)"
           R"("other":{"k":"v"}})");
  ASSERT_TRUE(GroupDecoder().Decode(map, &opts));
  EXPECT_EQ(opts.Name, "a");
  EXPECT_EQ(opts.Skipped, "untouched");
  EXPECT_EQ(opts.ByIdent, "by name");
  EXPECT_EQ(opts.Flat.Path, "/p");
  // listen-name (another domain's key), "-" (a skipped field uses no key), extra, other.
  EXPECT_EQ(opts.Rest.size(), 4u);
  EXPECT_TRUE(opts.Rest.contains("extra"));
  EXPECT_FALSE(opts.Rest.contains("path"));

  TaggedOpts inbound;
  const Decoder listener({.tag = "inbound", .weak = true, .keyRewriter = DashKeyRewriter});
  ASSERT_TRUE(listener.Decode(Json(R"({"name":"a","listen_name":"b"})"), &inbound));
  EXPECT_EQ(inbound.Name, "b");

  BadSquash bad;
  EXPECT_EQ(GroupDecoder().Decode(Json(R"({"x":1})"), &bad).error().Text(),
            "NotARecord: unsupported type for squash: int32");
}

TEST(DecoderTest, OrderedMapsKeepTheDocumentOrder) {
  struct Policy {
    orderedmap::OrderedMap<std::string, std::vector<std::string>> Servers;
    static constexpr auto Fields() { return structure::Fields(Field<&Policy::Servers>("servers")); }
  } policy;
  ASSERT_TRUE(
      GroupDecoder().Decode(Json(R"({"servers":{"b.test":["1.1.1.1"],"a.test":[]}})"), &policy));
  EXPECT_EQ(policy.Servers.Oldest()->Key, "b.test");
  EXPECT_EQ(policy.Servers.Oldest()->Next()->Value, std::vector<std::string>{});
}

TEST(DecoderTest, UnsupportedKindsAreRefusedAtRunTime) {
  struct Fixed {
    std::array<int, 2> Pair{};
    static constexpr auto Fields() { return structure::Fields(Field<&Fixed::Pair>("pair")); }
  } fixed;
  EXPECT_EQ(GroupDecoder().Decode(Json(R"({"pair":[1,2]})"), &fixed).error().Text(),
            "type array not support");
}

TEST(DecoderTest, DynamicValuesAreTakenAsTheyAre) {
  GroupOpts opts;
  ASSERT_TRUE(GroupDecoder().Decode(Json(R"({"any":{"deep":[1,"two"]}})"), &opts));
  EXPECT_EQ(opts.Any.dump(), R"({"deep":[1,"two"]})");
}

struct DocSection {
  bool Enable = false;
  int Mtu = 0;
  std::optional<std::vector<std::string>> Servers;
  std::vector<std::string> Empty;
  std::map<std::string, Value> Hosts;
  orderedmap::OrderedMap<std::string, Value> Policy;
  constant::TUNStack Stack = constant::TUNStack::GVisor;
  std::vector<std::string> Rules;

  static constexpr auto Fields() {
    using S = DocSection;
    return structure::Fields(Field<&S::Enable>("enable").In("json", "Enable"),
                             Field<&S::Mtu>("mtu,omitempty"), Field<&S::Servers>("servers"),
                             Field<&S::Empty>("empty"), Field<&S::Hosts>("hosts"),
                             Field<&S::Policy>("policy"), Field<&S::Stack>("stack"),
                             Field<&S::Rules>("rules").In("json", "rule"));
  }
};

TEST(DecoderTest, DocumentModeMatchesKeysExactlyAndRequiresNone) {
  const Decoder doc({.tag = "yaml", .weak = true, .document = true});
  DocSection section;
  ASSERT_TRUE(doc.Decode(Json(R"({"Enable":true,"mtu":1500})"), &section));
  EXPECT_FALSE(section.Enable);
  EXPECT_EQ(section.Mtu, 1500);
  // A type's own reader speaks for itself.
  EXPECT_EQ(doc.Decode(Json(R"({"stack":"none"})"), &section).error().Text(), "invalid tun stack");
}

TEST(EncodeTest, RecordsWriteTheirDomainsTagsInOrder) {
  DocSection section;
  section.Hosts["b.test"] = Json(R"({"z":1,"a":[{"y":2,"x":3}]})");
  section.Hosts["a.test"] = "10.0.0.1";
  section.Policy.Set("z.test", "1.1.1.1");
  section.Policy.Set("a.test", "8.8.8.8");
  section.Stack = constant::TUNStack::Mixed;
  section.Rules = {"MATCH,DIRECT"};
  EXPECT_EQ(Encode(section, "json").dump(),
            R"({"Enable":false,"servers":null,"empty":[],)"
            R"("hosts":{"a.test":"10.0.0.1","b.test":{"a":[{"x":3,"y":2}],"z":1}},)"
            R"("policy":{"z.test":"1.1.1.1","a.test":"8.8.8.8"},"stack":"Mixed",)"
            R"("rule":["MATCH,DIRECT"]})");
  section.Mtu = 9000;
  section.Servers = std::vector<std::string>{};
  const Value written = Encode(section, "yaml");
  EXPECT_EQ(written["mtu"], 9000);
  EXPECT_EQ(written["servers"].dump(), "[]");
  EXPECT_TRUE(written.contains("enable"));
  EXPECT_TRUE(written.contains("rules"));

  ProxyOpts proxy;
  proxy.Key = {0xfb, 0xff};
  proxy.Base.Interface = "eth0";
  const Value flat = Encode(proxy, "proxy");
  EXPECT_EQ(flat["key"], "+/8=");
  EXPECT_EQ(flat["interface-name"], "eth0");  // embedded fields inline
  EXPECT_FALSE(flat.contains("tfo"));         // omitempty and false
}

}  // namespace
}  // namespace tessik::structure
