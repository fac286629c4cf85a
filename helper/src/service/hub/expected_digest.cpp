// Compiled once per program: the include path picks the digest that program pins.
#include "service/hub/expected_digest.h"

#include "expected_core_digest.h"

namespace tessik::helper::hub {

extern const char expectedCoreDigest[] = TESSIK_EXPECTED_CORE_DIGEST;
static_assert(sizeof(TESSIK_EXPECTED_CORE_DIGEST) == 65, "a SHA-256 digest in hexadecimal");

}  // namespace tessik::helper::hub
