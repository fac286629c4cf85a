// The MASQUE tunnel's wire pieces (capsules, packet checks, the URI template, QPACK on the
// static table) and its TLS settings, without a server.

#include "transport/masque/masque.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "component/quic/masque_h3.h"
#include "component/quic/quic.h"
#include "testing/run_task.h"
#include "transport/masque/internal.h"

namespace tessik::masque {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Ipv4Packet(size_t size, uint8_t ttl) {
  Bytes p(size, 0xab);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = ttl;
  p[9] = 17;
  p[10] = p[11] = 0;
  for (int i = 12; i < 20; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

bool HeaderChecksumOk(const Bytes& p) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

CapsuleReader ReaderOf(std::shared_ptr<Bytes> bytes, size_t step = 3) {
  auto pos = std::make_shared<size_t>(0);
  return CapsuleReader([bytes, pos, step](std::span<uint8_t> out) -> Task<Result<size_t>> {
    if (*pos >= bytes->size()) co_return Fail(ErrEOF());
    const size_t n = std::min({step, out.size(), bytes->size() - *pos});
    std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(*pos), n, out.begin());
    *pos += n;
    co_return n;
  });
}

TEST(MasqueWire, A1280ByteIpv4PacketGoesOutAsOneDatagramCapsule) {
  Bytes packet = Ipv4Packet(1280, 64);
  Bytes capsule;
  ASSERT_TRUE(ComposeDatagram(packet));
  AppendCapsule(capsule, capsule::Datagram, packet);
  ASSERT_EQ(capsule.size(), 3u + 1280u);
  EXPECT_EQ(capsule[0], 0x00);
  EXPECT_EQ(capsule[1], 0x45);  // 1280 as a two-byte varint: 0x4500
  EXPECT_EQ(capsule[2], 0x00);
  EXPECT_EQ(capsule[3 + 8], 63);
  EXPECT_TRUE(HeaderChecksumOk(Bytes(capsule.begin() + 3, capsule.end())));
  EXPECT_EQ(AllRoutesAdvertisement().size(), 10u + 34u);
}

TEST(MasqueWire, PacketsThatCannotBeProxied) {
  struct Case {
    Bytes packet;
    std::string error;  // empty: passes
  };
  Bytes v6(40, 0);
  v6[0] = 0x60;
  v6[7] = 1;
  Bytes v6ok = v6;
  v6ok[7] = 2;
  const Case cases[] = {
      {{}, ""},
      {Ipv4Packet(20, 1), "connect-ip: datagram TTL too small: 1"},
      {Ipv4Packet(20, 2), ""},
      {Bytes{0x45, 0, 0}, "connect-ip: IPv4 packet too short"},
      {v6, "connect-ip: datagram Hop Limit too small: 1"},
      {Bytes(39, 0x60), "connect-ip: IPv6 packet too short"},
      {v6ok, ""},
      {Bytes{0x50, 0}, "connect-ip: unknown IP versions: 5"},
  };
  for (const auto& c : cases) {
    Bytes p = c.packet;
    auto st = ComposeDatagram(p);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  EXPECT_EQ(CheckReceivedPacket({}).error().Text(), "connect-ip: empty packet");
  EXPECT_EQ(CheckReceivedPacket(Bytes(39, 0x60)).error().Text(),
            "connect-ip: malformed datagram: too short");
  EXPECT_EQ(CheckReceivedPacket(Bytes(19, 0x45)).error().Text(),
            "connect-ip: malformed datagram: too short");
  EXPECT_EQ(CheckReceivedPacket(Bytes(40, 0x70)).error().Text(),
            "connect-ip: unknown IP versions: 7");
  EXPECT_TRUE(CheckReceivedPacket(Bytes(40, 0x60)));
}

// Capsules of other types are read whole and passed over; a length past the bound ends the
// stream with an error instead of an allocation; a capsule cut short is an error.
TEST(MasqueWire, CapsuleReaderSkipsBoundsAndCuts) {
  auto bytes = std::make_shared<Bytes>();
  AppendCapsule(*bytes, capsule::Datagram, Bytes{1, 2, 3});
  AppendCapsule(*bytes, capsule::AddressRequest, Bytes(300, 9));
  AppendCapsule(*bytes, capsule::Datagram, Bytes{4, 5});
  auto reader = ReaderOf(bytes);
  std::vector<uint64_t> types;
  Bytes last;
  testing::RunTask([&]() -> Task<bool> {
    for (;;) {
      auto c = co_await reader.Next();
      if (!c) {
        EXPECT_TRUE(Is(c.error(), ErrEOF())) << c.error().Text();
        co_return true;
      }
      types.push_back(c->type);
      last = c->value;
    }
  }());
  EXPECT_EQ(types, (std::vector<uint64_t>{0, 2, 0}));
  EXPECT_EQ(last, (Bytes{4, 5}));

  auto huge = std::make_shared<Bytes>(Bytes{0x00, 0xc0, 0, 0, 0, 0x40, 0, 0, 0});
  auto big = ReaderOf(huge);
  auto r = testing::RunTask(big.Next());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connect-ip: capsule too large: 1073741824");

  auto cut = std::make_shared<Bytes>(Bytes{0x00, 0x05, 1, 2});
  auto c = ReaderOf(cut);
  auto rc = testing::RunTask(c.Next());
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().Text(), "unexpected EOF");
}

// A reader takes the capsules already read without waiting, and only whole ones: a cut
// capsule and one past the bound are left to Next.
TEST(MasqueWire, CapsuleReaderTakesOnlyWholeBufferedCapsules) {
  auto bytes = std::make_shared<Bytes>();
  AppendCapsule(*bytes, capsule::Datagram, Bytes{1, 2, 3});
  AppendCapsule(*bytes, capsule::AddressRequest, Bytes(300, 9));
  AppendCapsule(*bytes, capsule::Datagram, Bytes{4, 5});
  auto all = ReaderOf(bytes, 1000);
  EXPECT_FALSE(all.TryNext().has_value());  // nothing read yet
  auto first = testing::RunTask(all.Next());
  ASSERT_TRUE(first) << first.error().Text();
  auto second = all.TryNext();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->type, capsule::AddressRequest);
  EXPECT_EQ(second->value, Bytes(300, 9));
  auto third = all.TryNext();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->value, (Bytes{4, 5}));
  EXPECT_FALSE(all.TryNext().has_value());
  auto end = testing::RunTask(all.Next());
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF())) << end.error().Text();

  // Reads of 6 bytes leave the second capsule cut after the first.
  auto cut = ReaderOf(bytes, 6);
  ASSERT_TRUE(testing::RunTask(cut.Next()));
  EXPECT_FALSE(cut.TryNext().has_value());
  auto whole = testing::RunTask(cut.Next());
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->value, Bytes(300, 9));

  auto huge = std::make_shared<Bytes>();
  AppendCapsule(*huge, capsule::Datagram, Bytes{1});
  huge->insert(huge->end(), {0x00, 0xc0, 0, 0, 0, 0x40, 0, 0, 0});
  auto big = ReaderOf(huge, 1000);
  ASSERT_TRUE(testing::RunTask(big.Next()));
  EXPECT_FALSE(big.TryNext().has_value());
  auto r = testing::RunTask(big.Next());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connect-ip: capsule too large: 1073741824");
}

TEST(MasqueWire, UriTemplates) {
  EXPECT_EQ(detail::ParseTemplate("https://masque.test/.well-known/masque/ip/{target}/{ipproto}/")
                .error()
                .Text(),
            "connect-ip: IP flow forwarding not supported");
  EXPECT_EQ(detail::ParseTemplate("https://masque.test/{").error().Text(),
            "connect-ip: failed to parse URI: malformed template expression");
  auto url = detail::ParseTemplate("https://masque.test:4443");
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(url->Host, "masque.test:4443");
  EXPECT_EQ(detail::StatusLine(202), "202 Accepted");
}

// A refused login is known by the peer's CRYPTO_ERROR with alert 49, whatever its text.
TEST(MasqueWire, AccessDeniedIsTheRemoteAlert49) {
  auto close = [](std::string text) { return Error::WithCause(text, quic::ErrTransportClose()); };
  EXPECT_TRUE(detail::AccessDenied(close("quic: transport error 0x131 (remote): whatever")));
  EXPECT_FALSE(detail::AccessDenied(close("quic: transport error 0x131 (local): tls: denied")));
  EXPECT_FALSE(detail::AccessDenied(close("quic: transport error 0x12a (remote): bad cert")));
  EXPECT_FALSE(detail::AccessDenied(Error::New("tls: access denied")));
}

// A field section from another encoder: a static reference, a name reference with a Huffman
// value (the "www.example.com" of HPACK's examples); a dynamic reference is refused.
TEST(MasqueQpack, StaticTableAndHuffman) {
  const Bytes section = {0x00, 0x00, 0xc0 | 15, 0x50, 0x8c, 0xf1, 0xe3, 0xc2, 0xe5,
                         0xf2, 0x3a, 0x6b,      0xa0, 0xab, 0x90, 0xf4, 0xff};
  auto fields = quic::h3dg::DecodeFields(section);
  ASSERT_TRUE(fields) << fields.error().Text();
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[0], (std::pair<std::string, std::string>{":method", "CONNECT"}));
  EXPECT_EQ((*fields)[1], (std::pair<std::string, std::string>{":authority", "www.example.com"}));
  EXPECT_FALSE(quic::h3dg::DecodeFields(Bytes{0x00, 0x00, 0x80}));
  EXPECT_FALSE(quic::h3dg::DecodeFields(Bytes{0x00, 0x00, 0x50, 0x8c, 0xf1}));

  quic::h3dg::Fields out = {
      {":method", "CONNECT"}, {":protocol", "cf-connect-ip"}, {"capsule-protocol", "?1"}};
  auto encoded = quic::h3dg::EncodeFields(out);
  ASSERT_TRUE(encoded) << encoded.error().Text();
  auto back = quic::h3dg::DecodeFields(*encoded);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, out);
}

struct Keys {
  EVP_PKEY* a = EVP_EC_gen("P-256");
  EVP_PKEY* b = EVP_EC_gen("P-256");
  ~Keys() {
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
  }
};

// The client certificate: serial 0, empty names, a day long; the pin accepts the pinned key
// only, and skip-verification drops the check.
TEST(MasqueTls, CertificateAndPinning) {
  Keys k;
  auto der = GenerateCert(k.a);
  ASSERT_TRUE(der) << der.error().Text();
  const uint8_t* p = der->data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(cert)), 0);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
            1);
  EXPECT_EQ(days * 86400 + seconds, 86400);
  EXPECT_EQ(X509_verify(cert, k.a), 1);
  X509_free(cert);

  auto pinned = PrepareTlsConfig(k.a, k.b, "masque.test", false);
  ASSERT_TRUE(pinned) << pinned.error().Text();
  EXPECT_EQ((*pinned)->NextProtos, (std::vector<std::string>{"h3"}));
  EXPECT_EQ((*pinned)->ServerName, "masque.test");
  ASSERT_TRUE((*pinned)->VerifyPeerCertificate);
  auto ofB = GenerateCert(k.b);
  EXPECT_TRUE((*pinned)->VerifyPeerCertificate({*ofB}, {}));
  auto wrong = (*pinned)->VerifyPeerCertificate({*der}, {});
  ASSERT_FALSE(wrong);
  EXPECT_NE(
      wrong.error().Text().find("remote endpoint has a different public key than what we trust"),
      std::string::npos);
  // Each handshake gets a certificate of its own.
  auto first = (*pinned)->GetClientCertificate({});
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Chain.size(), 1u);

  auto skip = PrepareTlsConfig(k.a, k.b, "masque.test", true);
  ASSERT_TRUE(skip);
  EXPECT_FALSE((*skip)->VerifyPeerCertificate);
  EXPECT_TRUE((*skip)->InsecureSkipVerify);
}

}  // namespace
}  // namespace tessik::masque
