#pragma once
// Certificate compression (RFC 8879): the decoders of the algorithms the presets offer.

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace tessik::tls::engine {

// Decompresses a certificate message compressed with `algorithm` (zlib, brotli or zstd) and
// checks that it is exactly `length` bytes long; never allocates more than `length`.
Result<std::vector<uint8_t>> DecompressCertificate(uint16_t algorithm,
                                                   std::span<const uint8_t> compressed,
                                                   size_t length);
// The compressors, for the server role and tests.
Result<std::vector<uint8_t>> CompressCertificate(uint16_t algorithm,
                                                 std::span<const uint8_t> plain);

}  // namespace tessik::tls::engine
