#include "core/config_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <QByteArray>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/text_util.h"
#include "model/record.h"
#include "tessik/config_protection.h"

namespace tessik::app {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A text that any YAML reader takes as this very text without quotes: a word starting with a
// letter, and none of the YAML 1.1 words for booleans and null.
bool isSafePlain(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  const unsigned char first = static_cast<unsigned char>(s[0]);
  if (!std::isalpha(first)) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  }
  std::string lower;
  for (unsigned char c : s) lower += static_cast<char>(std::tolower(c));
  static constexpr std::string_view kReserved[] = {"y",   "n",    "yes",   "no",  "on",
                                                   "off", "true", "false", "null"};
  for (auto word : kReserved) {
    if (lower == word) return false;
  }
  return true;
}

bool needsEscapes(const std::string& s) {
  // Line and paragraph separators and NEL count as line breaks for YAML 1.1 readers, even
  // inside double quotes.
  return s.find("\xE2\x80\xA8") != std::string::npos ||
         s.find("\xE2\x80\xA9") != std::string::npos || s.find("\xC2\x85") != std::string::npos;
}

void emitText(YAML::Emitter& out, const std::string& s) {
  if (isSafePlain(s)) {
    out << s;
    return;
  }
  if (needsEscapes(s)) {
    out << YAML::EscapeNonAscii << YAML::DoubleQuoted << s << YAML::EmitNonAscii;
  } else {
    out << YAML::DoubleQuoted << s;
  }
}

void emitNumber(YAML::Emitter& out, double d) {
  if (std::isnan(d)) {
    out << ".nan";
    return;
  }
  if (std::isinf(d)) {
    out << (d > 0 ? ".inf" : "-.inf");
    return;
  }
  if (d == std::trunc(d) && std::fabs(d) < 9.007199254740992e15) {
    out << static_cast<long long>(d);
    return;
  }
  out << doubleText(d);
}

void emitValue(YAML::Emitter& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::BeginMap;
      for (const auto& [key, value] : v.items()) {
        out << YAML::Key;
        emitText(out, key);
        out << YAML::Value;
        emitValue(out, value);
      }
      out << YAML::EndMap;
      return;
    case Json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::BeginSeq;
      for (const auto& item : v) emitValue(out, item);
      out << YAML::EndSeq;
      return;
    case Json::value_t::string:
      emitText(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      out << v.get<std::int64_t>();
      return;
    case Json::value_t::number_unsigned:
      out << v.get<std::uint64_t>();
      return;
    case Json::value_t::number_float:
      emitNumber(out, v.get<double>());
      return;
    default:
      out << YAML::Null;
      return;
  }
}

std::string base64(const unsigned char* data, std::size_t size) {
  return QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size))
      .toBase64()
      .toStdString();
}

}  // namespace

std::string encodeYaml(const Json& value) {
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  out.SetNullFormat(YAML::LowerNull);
  emitValue(out, value);
  if (!out.good()) throw std::runtime_error("YAML: " + out.GetLastError());
  std::string text = out.c_str();
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

std::string encryptConfigText(const std::string& text) {
  const std::string inner =
      base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("no cipher context");
  const auto* key = reinterpret_cast<const unsigned char*>(config_protection::kKey);
  const auto* iv = reinterpret_cast<const unsigned char*>(config_protection::kIv);
  static_assert(sizeof(config_protection::kKey) == 17 && sizeof(config_protection::kIv) == 17);
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1) {
    throw std::runtime_error("cipher set-up failed");
  }
  std::string cipher(inner.size() + 16, '\0');
  int written = 0, tail = 0;
  auto* outBytes = reinterpret_cast<unsigned char*>(cipher.data());
  if (EVP_EncryptUpdate(ctx.get(), outBytes, &written,
                        reinterpret_cast<const unsigned char*>(inner.data()),
                        static_cast<int>(inner.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), outBytes + written, &tail) != 1) {
    throw std::runtime_error("encryption failed");
  }
  cipher.resize(static_cast<std::size_t>(written + tail));
  return base64(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size());
}

std::string substituteBase64Alphabet(const std::string& b64) {
  std::string out = b64;
  for (char& c : out) {
    const auto at = kBase64Alphabet.find(c);
    if (at != std::string_view::npos) c = config_protection::kSubstitutionTable[at];
  }
  return out;
}

std::string protectConfigText(const std::string& text) {
  if (text.empty()) return text;
  try {
    return encryptConfigText(text);
  } catch (...) {
  }
  try {
    return substituteBase64Alphabet(
        base64(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  } catch (...) {
  }
  return text;
}

namespace {}  // namespace

async::Future<void> writeConfigFileInBackground(std::string path, Json config, bool hasProfile) {
  return async::runInBackground<void>(
      [path = std::move(path), config = std::move(config), hasProfile] {
        // The cipher leaves per-thread state on this pool thread, which may still be idle in
        // the pool when the process ends: released here rather than left to the thread's end.
        struct ThreadState {
          ~ThreadState() { OPENSSL_thread_stop(); }
        } release;
        writeStringCreating(path, hasProfile ? protectConfigText(encodeYaml(config)) : "");
      });
}

}  // namespace tessik::app
