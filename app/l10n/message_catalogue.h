#pragma once

// The catalogues' shared key set and the catalogue object of one locale: its name and its
// table of messages in key order, built on its first request from the data the generator
// compiled in.
//
// Threads: the event loop's thread (a catalogue is built once and only read after).

#include <QString>
#include <QtGlobal>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::app::l10n {

inline constexpr int kMessageCount = 992;

// One piece of a compiled message: constant text, or (with `text` null) the argument of index
// `argument`.
struct RawPiece {
  const char16_t* text;
  qint32 size;
  qint8 argument;
};
// A message's pieces in a catalogue's piece table.
struct RawEntry {
  quint16 first;
  quint16 count;
};

// The key of entry `index`, and the entry of a key (exact, case-sensitive), none for any other
// text.
std::string_view messageKey(int index);
std::optional<int> messageIndex(std::string_view key);
// How many arguments the key's messages take in every catalogue.
int messageArity(int index);

// Constant pieces and arguments joined in their order, nothing added at the joins. An argument
// the pieces do not name is left out; a piece naming one that is not given inserts nothing.
QString joinPieces(std::span<const RawPiece> pieces, std::span<const QString> arguments);

// One entry of a table: its compiled pieces, in place. A plain message's text is a QString over
// the compiled characters (no copy, no count to keep), so building a table touches only the
// table itself.
class Message {
 public:
  // `pieces` are compiled in and outlive the message.
  Message(const RawPiece* pieces, int count) : pieces_(pieces), count_(count) {}
  // A plain message gives its text whatever the list; a parameterised one its pieces and the
  // arguments.
  QString apply(std::span<const QString> arguments) const;
  bool plain() const { return count_ == 0 || (count_ == 1 && pieces_[0].text); }

 private:
  const RawPiece* pieces_;
  int count_;
};

class MessageCatalogue {
 public:
  MessageCatalogue(std::string localeName, const RawPiece* pieces, const RawEntry* entries);
  MessageCatalogue(const MessageCatalogue&) = delete;
  MessageCatalogue& operator=(const MessageCatalogue&) = delete;

  const std::string& localeName() const { return localeName_; }
  // The catalogue's message for the key, none when the key is not one of the 992.
  const Message* find(std::string_view key) const;
  const Message& at(int index) const { return table_[static_cast<std::size_t>(index)]; }

  // Tables built in this process so far: each catalogue builds one, on its first request.
  static int tablesBuilt();

 private:
  std::string localeName_;
  std::vector<Message> table_;
};

namespace detail {
extern const std::array<std::string_view, kMessageCount> kKeys;
extern const std::array<quint8, kMessageCount> kArity;

struct CatalogueSource {
  std::string_view localeName;
  const MessageCatalogue& (*catalogue)();
};
// The catalogues compiled in, in the registry's order.
const std::vector<CatalogueSource>& catalogueSources();
}  // namespace detail

}  // namespace tessik::app::l10n
