#include "transport/hysteria/core/frag.h"

namespace tessik::transport::hysteria::core {

const Error& ErrDatagramTooLarge() {
  static const Error& err = *new Error(Error::Sentinel("datagram too large"));
  return err;
}

}  // namespace tessik::transport::hysteria::core
