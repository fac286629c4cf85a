#pragma once

// Reads the app's protected configuration back with independent tools only: coreutils'
// base64, openssl and python3's YAML reader.

#include <QString>
#include <QStringList>
#include <string>

#include "model/json.h"

namespace tessik::app::testing {

// Runs a program with stdin; its standard output. Fails the test on a non-zero exit.
std::string runTool(const QString& program, const QStringList& args, const std::string& input = {});
// Base64 -> AES-128-CBC decrypt -> Base64.
std::string decryptWithOpenssl(const std::string& stored);
// python3's YAML reader turns the text into compact JSON with sorted keys.
std::string yamlAsJson(const std::string& yaml);
// The same compact, sorted form of a JSON value.
std::string sortedJson(const Json& j);

}  // namespace tessik::app::testing
