#include "common/singledo/singledo.h"

namespace tessik::singledo {

const Error& ErrAbandoned() {
  static const Error& e = *new Error(Error::New("singledo: operation ended without a result"));
  return e;
}

}  // namespace tessik::singledo
