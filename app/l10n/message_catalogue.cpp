#include "l10n/message_catalogue.h"

#include <algorithm>

namespace tessik::app::l10n {

namespace {
int& builtTables() {
  static int count = 0;
  return count;
}

QString rawText(const RawPiece& piece) {
  // The pieces are compiled in and live as long as the process: no copy.
  return QString::fromRawData(reinterpret_cast<const QChar*>(piece.text), piece.size);
}
}  // namespace

std::string_view messageKey(int index) {
  return detail::kKeys.at(static_cast<std::size_t>(index));
}

std::optional<int> messageIndex(std::string_view key) {
  // The keys are ASCII, so byte order is their UTF-16 order.
  const auto it = std::lower_bound(detail::kKeys.begin(), detail::kKeys.end(), key);
  if (it == detail::kKeys.end() || *it != key) return std::nullopt;
  return static_cast<int>(it - detail::kKeys.begin());
}

int messageArity(int index) {
  return detail::kArity.at(static_cast<std::size_t>(index));
}

QString joinPieces(std::span<const RawPiece> pieces, std::span<const QString> arguments) {
  qsizetype size = 0;
  for (const RawPiece& p : pieces) {
    if (p.text) {
      size += p.size;
    } else if (static_cast<std::size_t>(p.argument) < arguments.size()) {
      size += arguments[static_cast<std::size_t>(p.argument)].size();
    }
  }
  QString out;
  out.reserve(size);
  for (const RawPiece& p : pieces) {
    if (p.text) {
      out.append(QStringView(p.text, p.size));
    } else if (static_cast<std::size_t>(p.argument) < arguments.size()) {
      out.append(arguments[static_cast<std::size_t>(p.argument)]);
    }
  }
  return out;
}

QString Message::apply(std::span<const QString> arguments) const {
  if (count_ == 0) return {};
  if (count_ == 1 && pieces_[0].text) return rawText(pieces_[0]);
  return joinPieces({pieces_, static_cast<std::size_t>(count_)}, arguments);
}

MessageCatalogue::MessageCatalogue(std::string localeName, const RawPiece* pieces,
                                   const RawEntry* entries)
    : localeName_(std::move(localeName)) {
  table_.reserve(kMessageCount);
  for (int i = 0; i < kMessageCount; ++i) {
    table_.emplace_back(pieces + entries[i].first, entries[i].count);
  }
  ++builtTables();
}

const Message* MessageCatalogue::find(std::string_view key) const {
  const std::optional<int> index = messageIndex(key);
  return index ? &at(*index) : nullptr;
}

int MessageCatalogue::tablesBuilt() {
  return builtTables();
}

}  // namespace tessik::app::l10n
