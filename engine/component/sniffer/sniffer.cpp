#include "component/sniffer/sniffer.h"

namespace tessik::sniffer {

namespace {

class StreamSniffer final : public Sniffer {
 public:
  using Parse = SniffResult (*)(std::span<const uint8_t>);
  StreamSniffer(std::string protocol, Parse parse, utils::IntRanges<uint16_t> ports)
      : protocol_(std::move(protocol)), parse_(parse) {
    base_.ports = std::move(ports);
    base_.supportNetworkType = constant::NetWork::TCP;
  }

  std::string Protocol() const override { return protocol_; }
  SniffResult SniffData(std::span<const uint8_t> bytes) const override { return parse_(bytes); }
  constant::NetWork SupportNetwork() const override { return base_.supportNetworkType; }
  bool SupportPort(uint16_t port) const override { return base_.SupportPort(port); }

 private:
  std::string protocol_;
  Parse parse_;
  BaseSniffer base_;
};

utils::IntRanges<uint16_t> OrDefault(utils::IntRanges<uint16_t> ports, uint16_t port) {
  if (!ports.empty()) return ports;
  return utils::IntRanges<uint16_t>({utils::Range<uint16_t>{port, port}});
}

}  // namespace

const Error& ErrNoClue() {
  static const Error& err = *new Error(Error::New("not enough information for making a decision"));
  return err;
}
const Error& ErrNotHTTPMethod() {
  static const Error& err = *new Error(Error::New("not an HTTP method"));
  return err;
}
const Error& ErrHostIsIP() {
  static const Error& err = *new Error(Error::New("host is ip"));
  return err;
}
const Error& ErrNotTLSHeader() {
  static const Error& err = *new Error(Error::New("not TLS header"));
  return err;
}
const Error& ErrNotClientHello() {
  static const Error& err = *new Error(Error::New("not client hello"));
  return err;
}
const Error& ErrNotQUIC() {
  static const Error& err = *new Error(Error::New("not QUIC"));
  return err;
}
const Error& ErrNotQUICInitial() {
  static const Error& err = *new Error(Error::New("not QUIC initial packet"));
  return err;
}
const Error& ErrUnsupportedSniffer() {
  static const Error& err = *new Error(Error::New("unsupported sniffer"));
  return err;
}

Result<std::shared_ptr<Sniffer>> NewSniffer(constant::sniffer::Type kind,
                                            utils::IntRanges<uint16_t> ports) {
  using constant::sniffer::Type;
  switch (kind) {
    case Type::HTTP:
      return std::make_shared<StreamSniffer>("http1", &SniffHTTP, OrDefault(std::move(ports), 80));
    case Type::TLS:
      return std::make_shared<StreamSniffer>("tls", &SniffTLS, OrDefault(std::move(ports), 443));
    case Type::QUIC:
      return NewQuicSniffer(OrDefault(std::move(ports), 443), std::chrono::seconds(3));
  }
  return Fail(ErrUnsupportedSniffer());
}

}  // namespace tessik::sniffer
