#pragma once
// Reading config.yaml in the forms the app writes it: Base64 of AES-128-CBC over the Base64 of
// the text, Base64 in the substituted alphabet, plain Base64, or plain YAML. The key material
// comes from the build (tessik/config_protection.h), shared with the app's writer.
//
// Nothing here fails: bytes that no attempt decodes are handed back unchanged, so a damaged or
// foreign file reaches the YAML reader and fails there with its own message. The Base64 helpers
// at the end are shared with the share-link converter. Pure functions; safe from any thread.

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessik::convert {

// The plain configuration text, or `input` unchanged.
std::string DecryptConfig(std::string input);

// The decrypted configuration of the AES form (Base64 or raw cipher text), or `input` unchanged.
std::string DecodeAESBase64(std::string input);
// The Base64 of the substituted alphabet, decoded, when it reads as a configuration; or `input`
// unchanged.
std::string DecodeObfuscatedBase64(std::string input);

// AES-128-CBC with lenient PKCS#7 removal: a last byte that is no valid padding keeps every byte.
// Fails for a key or vector that is not 16 bytes, a cipher text that is empty or not whole
// blocks, and an empty result.
Result<std::string> aesDecryptCBC(std::string_view cipherText, std::string_view key,
                                  std::string_view iv);

// The text is already a plain configuration: at least 10 bytes, and one of the first five
// configuration markers within its first 512 bytes.
bool isYAMLConfig(std::string_view input);
// The bytes look like a configuration: any of the eight markers anywhere, or bracketed by braces
// or square brackets.
bool isValidConfig(std::string_view input);

// Standard Base64, first without padding, then with; line breaks are skipped.
Result<std::string> tryDecodeBase64(std::string_view input);
// Standard or URL-safe Base64, padded when the length is a multiple of 4; fails with "invalid
// base64-encoded string".
Result<std::string> TryDecodeBase64(std::string_view text);
// "+" as "-" and "/" as "_".
std::string urlSafe(std::string_view text);

}  // namespace tessik::convert
