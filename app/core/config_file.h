#pragma once

// The engine configuration as the app hands it to the core: YAML text, protected (Base64 of
// AES-128-CBC over the Base64 of the text, with the substituted Base64 alphabet and the plain
// text as fall-backs), written to config.yaml atomically and readable by this user alone.

#include <string>

#include "core/async.h"
#include "core/atomic_file.h"
#include "model/json.h"

namespace tessik::app {

// Block YAML of a JSON value. Every text that a YAML 1.1 or 1.2 reader could take for another
// type (numbers, booleans, null, "", texts with ": " ...) is quoted; whole numbers are written
// as integers, also when they arrive as floating-point values from a script.
std::string encodeYaml(const Json& value);

// Never raises: the first protected form, else the substituted form, else the text itself.
std::string protectConfigText(const std::string& text);
// Base64(AES-128-CBC(Base64(text))) with the build's key and IV; raises on a cipher failure.
std::string encryptConfigText(const std::string& text);
std::string substituteBase64Alphabet(const std::string& base64);

// config.yaml: the configuration as YAML in its protected form, or an empty file without a
// profile. Encoding and encrypting megabytes take tens of milliseconds: all of it, and the
// write, on a pool thread.
async::Future<void> writeConfigFileInBackground(std::string path, Json config, bool hasProfile);

}  // namespace tessik::app
