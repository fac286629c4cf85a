#include "rules/common/inbound.h"

#include <algorithm>
#include <optional>

#include "common/text/unicode.h"

namespace tessik::rules::common {

namespace {

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

// The "/"-separated pieces, trimmed; nullopt when one is empty.
std::optional<std::vector<std::string>> SplitPieces(std::string_view payload) {
  std::vector<std::string> pieces;
  for (;;) {
    const size_t slash = payload.find('/');
    const std::string_view piece = text::TrimSpace(payload.substr(0, slash));
    if (piece.empty()) return std::nullopt;
    pieces.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    payload.remove_prefix(slash + 1);
  }
  return pieces;
}

template <typename T>
bool Holds(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network, std::string adapter) {
  const std::string upper = AsciiUpper(network);
  if (upper == "TCP")
    return std::make_shared<NetworkType>(constant::NetWork::TCP, std::move(adapter));
  if (upper == "UDP")
    return std::make_shared<NetworkType>(constant::NetWork::UDP, std::move(adapter));
  return Fail("unsupported network type, only TCP/UDP");
}

bool InName::MatchMetadata(const constant::Metadata& metadata) const {
  return Holds(names_, metadata.InName);
}

Result<std::shared_ptr<InName>> NewInName(std::string_view payload, std::string adapter) {
  auto names = SplitPieces(payload);
  if (!names) return Fail("in name couldn't be empty");
  return std::make_shared<InName>(std::move(*names), std::move(adapter), std::string(payload));
}

bool InUser::MatchMetadata(const constant::Metadata& metadata) const {
  return Holds(users_, metadata.InUser);
}

Result<std::shared_ptr<InUser>> NewInUser(std::string_view payload, std::string adapter) {
  auto users = SplitPieces(payload);
  if (!users) return Fail("in user couldn't be empty");
  return std::make_shared<InUser>(std::move(*users), std::move(adapter), std::string(payload));
}

bool InType::MatchMetadata(const constant::Metadata& metadata) const {
  return Holds(types_, metadata.Type);
}

Result<std::shared_ptr<InType>> NewInType(std::string_view payload, std::string adapter) {
  auto pieces = SplitPieces(payload);
  if (!pieces) return Fail("in type couldn't be empty");
  std::vector<constant::Type> types;
  for (const std::string& piece : *pieces) {
    const std::string upper = AsciiUpper(piece);
    if (upper == "SOCKS") {
      types.push_back(constant::Type::SOCKS4);
      types.push_back(constant::Type::SOCKS5);
      continue;
    }
    auto type = constant::ParseType(upper);
    if (!type) return Fail(type.error());
    types.push_back(*type);
  }
  return std::make_shared<InType>(std::move(types), std::move(adapter), AsciiUpper(payload));
}

}  // namespace tessik::rules::common
