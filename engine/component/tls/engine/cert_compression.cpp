#include "component/tls/engine/cert_compression.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include "component/tls/engine/hello.h"

namespace tessik::tls::engine {

Result<std::vector<uint8_t>> DecompressCertificate(uint16_t algorithm,
                                                   std::span<const uint8_t> compressed,
                                                   size_t length) {
  std::vector<uint8_t> out(length);
  size_t got = 0;
  bool ok = false;
  switch (algorithm) {
    case kCertCompressionZlib: {
      uLongf n = static_cast<uLongf>(length);
      ok = uncompress(out.data(), &n, compressed.data(), static_cast<uLong>(compressed.size())) ==
           Z_OK;
      got = n;
      break;
    }
    case kCertCompressionBrotli: {
      size_t n = length;
      ok = BrotliDecoderDecompress(compressed.size(), compressed.data(), &n, out.data()) ==
           BROTLI_DECODER_RESULT_SUCCESS;
      got = n;
      break;
    }
    case kCertCompressionZstd: {
      size_t n = ZSTD_decompress(out.data(), length, compressed.data(), compressed.size());
      ok = !ZSTD_isError(n);
      got = n;
      break;
    }
    default:
      return Fail("tls: unknown certificate compression algorithm");
  }
  if (!ok || got != length) return Fail("tls: failed to decompress the certificate");
  return out;
}

Result<std::vector<uint8_t>> CompressCertificate(uint16_t algorithm,
                                                 std::span<const uint8_t> plain) {
  std::vector<uint8_t> out;
  switch (algorithm) {
    case kCertCompressionZlib: {
      uLongf n = compressBound(static_cast<uLong>(plain.size()));
      out.resize(n);
      if (compress(out.data(), &n, plain.data(), static_cast<uLong>(plain.size())) != Z_OK) break;
      out.resize(n);
      return out;
    }
    case kCertCompressionBrotli: {
      size_t n = BrotliEncoderMaxCompressedSize(plain.size());
      out.resize(n);
      if (BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                plain.size(), plain.data(), &n, out.data()) != BROTLI_TRUE) {
        break;
      }
      out.resize(n);
      return out;
    }
    case kCertCompressionZstd: {
      out.resize(ZSTD_compressBound(plain.size()));
      size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
      if (ZSTD_isError(n)) break;
      out.resize(n);
      return out;
    }
    default:
      break;
  }
  return Fail("tls: certificate compression failed");
}

}  // namespace tessik::tls::engine
