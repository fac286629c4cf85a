#pragma once

namespace tessik::helper::hub {

// SHA-256 of the core program shipped with this build, 64 lowercase hexadecimal characters.
// Each program that links the hub defines it from a header generated at build time.
extern const char expectedCoreDigest[];

}  // namespace tessik::helper::hub
