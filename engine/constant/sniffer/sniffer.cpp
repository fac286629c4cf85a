#include "constant/sniffer/sniffer.h"

namespace tessik::constant::sniffer {

std::string_view String(Type type) {
  switch (type) {
    case Type::TLS:
      return "TLS";
    case Type::HTTP:
      return "HTTP";
    case Type::QUIC:
      return "QUIC";
  }
  return "Unknown";
}

}  // namespace tessik::constant::sniffer
