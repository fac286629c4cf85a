#include "rules/provider/parse.h"

#include <yaml-cpp/yaml.h>
#include <zstd.h>

#include <optional>
#include <string_view>

#include "common/text/unicode.h"

namespace tessik::rules::provider {

namespace {

using constant::provider::RuleFormat;

// The lines of the data, each with its line feed (the last may lack one).
template <typename F>
void ForEachLine(std::string_view data, F on) {
  while (!data.empty()) {
    const size_t lf = data.find('\n');
    const size_t end = lf == std::string_view::npos ? data.size() : lf + 1;
    on(data.substr(0, end));
    data.remove_prefix(end);
  }
}

bool IsYamlNull(std::string_view s) {
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The first entry of a "payload" or "rules" key's list, read the way a typed YAML decoder reads a
// list of texts: a scalar as its text, null as an empty text. Only the first is kept: a line
// of aliases to one long scalar would otherwise copy it for each of them. Nullopt when the key
// is absent or its list is empty; an error for a value that is no list of scalars.
Result<std::optional<std::string>> FirstText(const YAML::Node& root, const char* key) {
  const YAML::Node node = root[key];
  if (!node.IsDefined() || node.IsNull()) return std::optional<std::string>();
  if (!node.IsSequence()) return Fail("not a list");
  std::optional<std::string> first;
  for (const auto& item : node) {
    if (!item.IsNull() && !item.IsScalar()) return Fail("not a text");
    if (!first) first = item.IsNull() ? std::string() : item.Scalar();
  }
  return first;
}

// Collections nested deeper than a rule line could use, as flow brackets or as block entries
// that open on one line ("- - - x"): the YAML parser descends once per level on the call stack,
// so such a line is not handed to it.
bool NestsTooDeeply(std::string_view doc) {
  constexpr int kMaxDepth = 64;
  int flow = 0;
  bool lineStart = true;
  int block = 0;
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (c == '\n') {
      lineStart = true;
      block = 0;
      continue;
    }
    if (lineStart && (c == '-' || c == '?') && (i + 1 == doc.size() || doc[i + 1] == ' ')) {
      if (++block > kMaxDepth) return true;
      continue;
    }
    if (c != ' ') lineStart = false;
    if (c == '[' || c == '{') {
      if (++flow > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && flow > 0) {
      --flow;
    }
  }
  return false;
}

struct RulePayload {
  std::optional<std::string> payload;
  std::optional<std::string> rules;
};

// Reads a small YAML document for the first entry of its "payload" and "rules" lists; nullopt
// when it does not read as such.
std::optional<RulePayload> ReadRulePayload(const std::string& doc) {
  if (NestsTooDeeply(doc)) return std::nullopt;
  try {
    const YAML::Node root = YAML::Load(doc);
    if (!root.IsMap()) return std::nullopt;
    auto payload = FirstText(root, "payload");
    auto rules = FirstText(root, "rules");
    if (!payload || !rules) return std::nullopt;
    return RulePayload{std::move(*payload), std::move(*rules)};
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// An item line whose entry can be read without a YAML parser: the header starts its line, the
// item is "- " and a plain scalar of printable ASCII that no YAML rule could read otherwise.
// Nullopt: ask the parser.
std::optional<std::string_view> PlainItem(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (line.substr(i, 2) != "- ") return std::nullopt;
  std::string_view item = line.substr(i + 2);
  while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
  while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
  if (item.empty()) return std::nullopt;
  const char first = item.front();
  const bool plainStart = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                          (first >= '0' && first <= '9') || first == '+' || first == '.';
  if (!plainStart || item.back() == ':' || IsYamlNull(item)) return std::nullopt;
  for (size_t k = 0; k < item.size(); ++k) {
    const auto c = static_cast<unsigned char>(item[k]);
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    if (c == ' ' && k + 1 < item.size() && item[k + 1] == '#') return std::nullopt;
    if (c == ':' && k + 1 < item.size() && item[k + 1] == ' ') return std::nullopt;
  }
  return item;
}

// The header line without a trailing comment and blanks, where it still opens the same list;
// nullopt where nothing would be shorter or the shorter line reads otherwise.
std::optional<std::string> CompactHeader(std::string_view line, const RulePayload& found) {
  std::string_view kept = line;
  if (const size_t comment = kept.find(" #"); comment != std::string_view::npos) {
    kept = kept.substr(0, comment);
  }
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t' || kept.back() == '\r' ||
                           kept.back() == '\n')) {
    kept.remove_suffix(1);
  }
  if (kept.size() + 1 >= line.size()) return std::nullopt;
  std::string compact(kept);
  compact += '\n';
  auto read = ReadRulePayload(compact + "  - ''");
  if (!read || read->payload.has_value() != found.payload.has_value() ||
      read->rules.has_value() != found.rules.has_value()) {
    return std::nullopt;
  }
  return compact;
}

Status ParseYaml(std::string_view data, RuleStrategy& strategy) {
  std::string header;
  bool found = false;
  bool plainHeader = false;
  bool lastWithoutLf = false;
  std::string doc;
  ForEachLine(data, [&](std::string_view line) {
    lastWithoutLf = line.back() != '\n';
    const std::string_view trimmed = text::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') return;
    if (!found) {
      doc.assign(line);
      doc += "  - ''";
      auto read = ReadRulePayload(doc);
      if (read && (read->payload || read->rules)) {
        header.assign(line);
        found = true;
        plainHeader = line.front() != ' ' && line.front() != '\t';
        // Every entry that needs the parser is read again behind the header: a header with a
        // long comment would make each of them cost the comment's length.
        if (auto compact = CompactHeader(line, *read)) header = std::move(*compact);
      }
      return;
    }
    if (plainHeader) {
      if (auto item = PlainItem(line)) {
        strategy.Insert(*item);
        return;
      }
    }
    doc.assign(header);
    doc.append(line);
    auto read = ReadRulePayload(doc);
    if (!read) return;
    const std::string* entry = nullptr;
    if (read->payload) {
      entry = &*read->payload;
    } else if (read->rules) {
      entry = &*read->rules;
    }
    if (entry == nullptr || entry->empty()) return;
    strategy.Insert(*entry);
  });
  if (!found && lastWithoutLf) return Fail("file must have a `payload` field");
  return {};
}

void ParseText(std::string_view data, RuleStrategy& strategy) {
  ForEachLine(data, [&](std::string_view line) {
    const std::string_view trimmed = text::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.starts_with("//")) return;
    strategy.Insert(trimmed);
  });
}

Status ParseZqx(std::span<const uint8_t> bytes, RuleStrategy& strategy) {
  auto* zqx = dynamic_cast<ZqxRuleStrategy*>(&strategy);
  if (zqx == nullptr) return Fail("invalid format");
  auto data = Decompress(bytes);
  if (!data) return Fail(data.error());
  utils::ByteReader reader(std::span(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
  auto magic = reader.ReadBytes(4);
  if (!magic) return Fail(magic.error());
  if (std::string_view(reinterpret_cast<const char*>(magic->data()), 4) !=
      std::string_view("ZQX\x01", 4)) {
    return Fail("invalid ZqxMagic bytes");
  }
  auto behavior = reader.ReadU8();
  if (!behavior) return Fail(behavior.error());
  if (*behavior != constant::provider::Byte(strategy.Behavior())) return Fail("invalid behavior");
  auto count = reader.ReadBE64();
  if (!count) return Fail(count.error());
  auto extra = reader.ReadBE64();
  if (!extra) return Fail(extra.error());
  if (static_cast<int64_t>(*extra) < 0) return Fail("length is invalid");
  if (auto skipped = reader.Skip(*extra); !skipped) return Fail(skipped.error());
  return zqx->FromZqx(reader, static_cast<int64_t>(*count));
}

}  // namespace

Result<std::string> Decompress(std::span<const uint8_t> compressed, size_t limit) {
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(),
                                                                  &ZSTD_freeDStream);
  if (!stream) return Fail("zstd: out of memory");
  ZSTD_initDStream(stream.get());
  std::string out;
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  const size_t chunk = ZSTD_DStreamOutSize();
  size_t pending = 1;  // nonzero while a frame is open
  while (in.pos < in.size || pending != 0) {
    const size_t before = out.size();
    if (before + chunk > limit + chunk) return Fail("zstd: decompressed data too large");
    out.resize(before + chunk);
    ZSTD_outBuffer o{out.data() + before, chunk, 0};
    pending = ZSTD_decompressStream(stream.get(), &o, &in);
    out.resize(before + o.pos);
    if (ZSTD_isError(pending)) return Fail(Errorf("zstd: {}", ZSTD_getErrorName(pending)));
    if (out.size() > limit) return Fail("zstd: decompressed data too large");
    // No input left and no output made: the stream ends inside a frame.
    if (in.pos == in.size && o.pos == 0 && pending != 0) return Fail(ErrEOF());
  }
  return out;
}

Result<RuleStrategyPtr> RulesParse(std::span<const uint8_t> bytes, RuleStrategyPtr strategy,
                                   RuleFormat format) {
  strategy->Reset();
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (format) {
    case RuleFormat::ZqxRule:
      if (auto st = ParseZqx(bytes, *strategy); !st) return Fail(st.error());
      return strategy;
    case RuleFormat::YamlRule:
      if (auto st = ParseYaml(data, *strategy); !st) return Fail(st.error());
      break;
    case RuleFormat::TextRule:
      ParseText(data, *strategy);
      break;
    default:
      return Fail("invalid format");
  }
  strategy->FinishInsert();
  return strategy;
}

RuleStrategyPtr RulesParseInline(const std::vector<std::string>& lines, RuleStrategyPtr strategy) {
  strategy->Reset();
  for (const auto& line : lines) {
    if (!line.empty()) strategy->Insert(line);
  }
  strategy->FinishInsert();
  return strategy;
}

}  // namespace tessik::rules::provider
