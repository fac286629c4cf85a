#include "common/utils/value.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tessik::utils {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool IsNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> BoolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Integers of YAML's core schema: optional sign, then decimal digits or a 0x, 0o or 0b
// prefix with digits of that base.
std::optional<Value> IntegerValue(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0') {
    const char kind = digits[1];
    if (kind == 'x' || kind == 'X') base = 16;
    if (kind == 'o' || kind == 'O') base = 8;
    if (kind == 'b' || kind == 'B') base = 2;
    if (base != 10) digits.remove_prefix(2);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (!negative) {
    if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Value(static_cast<int64_t>(magnitude));
    }
    return Value(magnitude);
  }
  if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    return Value(static_cast<int64_t>(0 - magnitude));
  }
  return std::nullopt;
}

std::optional<Value> FloatValue(std::string_view s) {
  std::string_view body = s;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Value(sign * std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value(std::numeric_limits<double>::quiet_NaN());
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0;
  size_t intDigits = 0, fracDigits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++intDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double parsed = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), parsed);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
  (void)end;
  return Value(sign * parsed);
}

Value PlainScalar(std::string_view text) {
  if (IsNullWord(text)) return Value(nullptr);
  if (auto b = BoolWord(text)) return Value(*b);
  if (auto i = IntegerValue(text)) return *i;
  if (auto f = FloatValue(text)) return *f;
  return Value(std::string(text));
}

// How a scalar reads: by YAML 1.2's core schema (plain scalars, and those tagged as one of its
// kinds) or as text (quoted and block scalars, !!str and every other tag).
bool ReadsAsCoreSchema(std::string_view tag, bool plain) {
  if (tag.empty() || tag == "?") return plain;
  if (!tag.starts_with(kTagPrefix)) return false;
  const std::string_view kind = tag.substr(kTagPrefix.size());
  return kind == "null" || kind == "bool" || kind == "int" || kind == "float";
}

Value ResolveScalar(std::string_view text, std::string_view tag, bool plain) {
  if (ReadsAsCoreSchema(tag, plain)) return PlainScalar(text);
  return Value(std::string(text));
}

// YAML's merge key: a plain "<<" (a quoted one is an ordinary key) or one tagged !!merge.
bool IsMergeKey(std::string_view text, std::string_view tag, bool plain) {
  if (text != "<<") return false;
  return ((tag.empty() || tag == "?") && plain) || tag == "tag:yaml.org,2002:merge";
}

Error MergeError(int line) {
  return Errorf("yaml: line {}: map merge requires map or sequence of maps as the value", line);
}

// The bytes a value stands for in the expansion budget: a scalar's text (a key's text where it
// is one), a fixed amount for other scalars.
size_t ScalarBytes(const Value& value, std::optional<std::string_view> keyText) {
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  return keyText ? std::max<size_t>(keyText->size(), 8) : 8;
}

// Builds the generic value of one YAML document from its nodes in document order, whichever
// reader produced them. Aliases repeat their anchor's node, so a document of a few hundred
// bytes can stand for billions of values, or one long scalar for gigabytes of copies: the build
// stops once it has produced more than a fixed multiple of the document's own nodes, or once
// aliases have repeated more than a fixed multiple of the document's bytes (under an absolute
// cap). Nesting is bounded too, also through aliases, and an alias inside its own anchor stops
// the build.
class ValueTreeBuilder {
 public:
  ValueTreeBuilder(size_t documentNodes, size_t documentBytes) {
    SetBudget(documentNodes, documentBytes);
  }
  // The document's nodes are counted when an alias first needs the budget: a document without
  // aliases never produces more values than it has nodes.
  ValueTreeBuilder(std::function<size_t()> countNodes, size_t documentBytes)
      : countNodes_(std::move(countNodes)), documentBytes_(documentBytes) {}

  // Deeper than any configuration needs; aliases and merges can nest further than text does.
  static constexpr int kMaxDepth = 256;

  static Error DepthError() { return Errorf("yaml: exceeded max depth of {}", kMaxDepth); }

  // A scalar; `keyText` is its text as a mapping key (none: it cannot be one).
  Status Scalar(Value value, std::optional<std::string_view> keyText, bool mergeKey,
                std::string_view anchor, int line) {
    if (auto st = Produce(); !st) return st;
    const size_t bytes = ScalarBytes(value, keyText);
    producedBytes_ += bytes;
    if (!anchor.empty()) {
      anchors_[std::string(anchor)] = {value, std::optional<std::string>(keyText), 0, bytes, 0};
    }
    return Deliver(std::move(value), keyText, mergeKey, 0, line);
  }

  Status StartCollection(bool isMap, std::string_view anchor, int line) {
    if (ExpectingKey()) return Fail(Errorf("line {}: mapping key must be a scalar", line));
    if (static_cast<int>(stack_.size()) >= kMaxDepth) return Fail(DepthError());
    if (auto st = Produce(); !st) return st;
    Frame& frame = stack_.emplace_back();
    frame.isMap = isMap;
    frame.anchor = anchor;
    frame.line = line;
    frame.producedAtStart = produced_;
    frame.bytesAtStart = producedBytes_;
    if (!isMap) frame.list = Value::array();
    if (!frame.anchor.empty()) open_.insert(frame.anchor);
    return {};
  }

  Status EndCollection() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Value value = frame.isMap ? BuildMapping(frame) : std::move(frame.list);
    const int height = frame.height + 1;
    if (!frame.anchor.empty()) {
      open_.erase(frame.anchor);
      anchors_[frame.anchor] = {value, std::nullopt, produced_ - frame.producedAtStart,
                                producedBytes_ - frame.bytesAtStart, height};
    }
    return Deliver(std::move(value), std::nullopt, false, height, frame.line);
  }

  Status Alias(const std::string& anchor, int line) {
    // The alias stands inside the node it names: expanding it would never end.
    if (open_.contains(anchor)) return Fail(DepthError());
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      return Fail(Errorf("yaml: line {}: unknown anchor '{}' referenced", line, anchor));
    }
    const Anchored& named = it->second;
    if (countNodes_) {
      SetBudget(countNodes_(), documentBytes_);
      countNodes_ = nullptr;
    }
    // Counted as if built again: the copy costs what a build would.
    if (produced_ + 1 + named.values > budget_) return Fail(TooManyAliases());
    if (expandedBytes_ + named.bytes > byteBudget_) return Fail(TooManyAliases());
    produced_ += 1 + named.values;
    expandedBytes_ += named.bytes;
    producedBytes_ += named.bytes;
    const std::optional<std::string_view> keyText =
        named.keyText ? std::optional<std::string_view>(*named.keyText) : std::nullopt;
    return Deliver(named.value, keyText, false, named.height, line);
  }

  Value Take() { return root_ ? std::move(*root_) : Value(nullptr); }

 private:
  static constexpr size_t kExpansionMultiple = 10;
  static constexpr size_t kExpansionFloor = 100000;
  // Bytes repeated through aliases: profiles reuse lists of names a few times over, never more
  // than ten times their own size; the floor leaves small documents their reuse, the cap bounds
  // the copies of a large one.
  static constexpr size_t kByteMultiple = 10;
  static constexpr size_t kByteFloor = 1 << 20;
  static constexpr size_t kByteCap = 128 << 20;

  struct Entry {
    bool merge = false;
    std::string key;
    Value value;
  };
  struct Frame {
    bool isMap = false;
    std::string anchor;
    int line = 0;
    size_t producedAtStart = 0;
    size_t bytesAtStart = 0;
    int height = 0;  // of the tallest member so far
    Value list;
    MappingBuilder object;
    // A mapping with merge keys is assembled at its end: a written key wins over a merged one
    // wherever either stands.
    std::vector<Entry> entries;
    bool hasMerge = false;
    bool haveKey = false;
    std::string key;
    bool keyIsMerge = false;
    int keyLine = 0;
  };
  struct Anchored {
    Value value;
    std::optional<std::string> keyText;
    size_t values = 0;
    size_t bytes = 0;
    int height = 0;
  };

  static Error TooManyAliases() { return Error::New("yaml: too many alias expansions"); }

  void SetBudget(size_t documentNodes, size_t documentBytes) {
    budget_ = std::max(kExpansionFloor, kExpansionMultiple * documentNodes);
    byteBudget_ = std::min(kByteCap, std::max(kByteFloor, kByteMultiple * documentBytes));
  }

  Status Produce() {
    if (++produced_ > budget_) return Fail(TooManyAliases());
    return {};
  }

  bool ExpectingKey() const {
    return !stack_.empty() && stack_.back().isMap && !stack_.back().haveKey;
  }

  Status Deliver(Value value, std::optional<std::string_view> keyText, bool mergeKey, int height,
                 int line) {
    if (static_cast<int>(stack_.size()) + height > kMaxDepth) return Fail(DepthError());
    if (stack_.empty()) {
      root_ = std::move(value);
      return {};
    }
    Frame& top = stack_.back();
    top.height = std::max(top.height, height);
    if (!top.isMap) {
      top.list.push_back(std::move(value));
      return {};
    }
    if (!top.haveKey) {
      if (!keyText) return Fail(Errorf("line {}: mapping key must be a scalar", line));
      top.haveKey = true;
      top.key.assign(*keyText);
      top.keyIsMerge = mergeKey;
      top.keyLine = line;
      return {};
    }
    top.haveKey = false;
    if (top.keyIsMerge) {
      const bool mergeable =
          value.is_object() ||
          (value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const Value& v) { return v.is_object(); }));
      if (!mergeable) return Fail(MergeError(top.keyLine));
      top.hasMerge = true;
      top.entries.push_back({true, {}, std::move(value)});
      return {};
    }
    if (top.hasMerge) {
      top.entries.push_back({false, std::move(top.key), std::move(value)});
    } else {
      top.object.Set(std::move(top.key), std::move(value));
    }
    return {};
  }

  // Merged mappings add, at the place of their key, what the mapping does not write itself;
  // among merged mappings the earlier one wins.
  static Value BuildMapping(Frame& frame) {
    if (!frame.hasMerge) return frame.object.Take();
    std::unordered_set<std::string> written;
    for (const Entry& entry : frame.entries) {
      if (!entry.merge) written.insert(entry.key);
    }
    MappingBuilder& map = frame.object;
    for (Entry& entry : frame.entries) {
      if (!entry.merge) {
        map.Set(std::move(entry.key), std::move(entry.value));
        continue;
      }
      auto mergeOne = [&](Value& source) {
        for (auto& [name, value] : source.items()) {
          if (written.contains(name) || map.Contains(name)) continue;
          map.Set(name, std::move(value));
        }
      };
      if (entry.value.is_object()) {
        mergeOne(entry.value);
      } else {
        for (Value& source : entry.value) mergeOne(source);
      }
    }
    return map.Take();
  }

  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::unordered_set<std::string> open_;  // anchors of collections still being built
  std::optional<Value> root_;
  size_t produced_ = 0;
  size_t budget_ = std::numeric_limits<size_t>::max();
  size_t producedBytes_ = 0;
  size_t expandedBytes_ = 0;  // repeated through aliases
  size_t byteBudget_ = std::numeric_limits<size_t>::max();
  std::function<size_t()> countNodes_;
  size_t documentBytes_ = 0;
};

// ---- yaml-cpp nodes ----

int LineOf(const YAML::Node& node) {
  return node.Mark().line + 1;
}

// Feeds a yaml-cpp tree to the builder. yaml-cpp resolves aliases by sharing nodes: a
// collection met a second time is handed over as an alias of its first build.
class NodeWalker {
 public:
  Result<Value> Build(const YAML::Node& root) {
    if (Status counted = Count(root, 0); !counted) return Fail(counted.error());
    ValueTreeBuilder builder(documentNodes_, documentBytes_);
    if (Status st = Walk(builder, root, false); !st) return Fail(st.error());
    return builder.Take();
  }

 private:
  struct Collection {
    YAML::Node node;
    bool shared = false;  // met again through an alias
    bool emitted = false;
    std::string anchor;
  };

  // The record of a collection node read from text, made on its first visit. Nodes with the
  // same start are told apart by identity (a mapping and its first key start together).
  Collection* Find(const YAML::Node& node, bool& created) {
    created = false;
    const YAML::Mark mark = node.Mark();
    if (mark.pos < 0) return nullptr;  // built by a program, not read from text
    auto& sameStart = collections_[(static_cast<uint64_t>(mark.pos) << 1) |
                                   static_cast<uint64_t>(node.Type() == YAML::NodeType::Map)];
    for (Collection& other : sameStart) {
      if (other.node.is(node)) return &other;
    }
    created = true;
    Collection& fresh = sameStart.emplace_back();
    fresh.node = node;
    return &fresh;
  }

  // Counts the document's own nodes: every collection once, however many aliases name it.
  Status Count(const YAML::Node& node, int depth) {
    if (depth > ValueTreeBuilder::kMaxDepth) return Fail(ValueTreeBuilder::DepthError());
    ++documentNodes_;
    if (node.IsDefined() && node.IsScalar()) {
      // An aliased scalar is the anchor's own node, met again at the anchor's place: its text
      // is the document's once.
      const int pos = node.Mark().pos;
      if (pos < 0 || scalarsSeen_.insert(pos).second) {
        documentBytes_ += node.Scalar().size();
      } else {
        sharedScalars_.try_emplace(pos);
      }
      return {};
    }
    if (!node.IsDefined() || !(node.IsSequence() || node.IsMap())) return {};
    bool created = false;
    if (Collection* known = Find(node, created); known != nullptr && !created) {
      known->shared = true;
      return {};
    }
    for (const auto& element : node) {
      if (node.IsMap()) {
        ++documentNodes_;
        if (Status st = Count(element.second, depth + 1); !st) return st;
      } else {
        if (Status st = Count(element, depth + 1); !st) return st;
      }
    }
    return {};
  }

  Status Walk(ValueTreeBuilder& builder, const YAML::Node& node, bool isKey) {
    const int line = node.IsDefined() ? LineOf(node) : 0;
    if (!node.IsDefined() || node.IsNull()) {
      return builder.Scalar(Value(nullptr), std::nullopt, false, {}, line);
    }
    if (node.IsScalar()) {
      const std::string& tag = node.Tag();
      // "?" marks a plain scalar; "!" a quoted or block one.
      const bool plain = tag == "?";
      const bool mergeKey = isKey && IsMergeKey(node.Scalar(), tag, plain);
      // A scalar met again through an alias is handed over as an alias of its first build, so
      // that its copies count against the expansion budget.
      std::string anchor;
      if (auto shared = sharedScalars_.find(node.Mark().pos);
          shared != sharedScalars_.end() && !mergeKey) {
        if (!shared->second.empty()) return builder.Alias(shared->second, line);
        shared->second = std::to_string(anchors_++);
        anchor = shared->second;
      }
      return builder.Scalar(ResolveScalar(node.Scalar(), tag, plain), node.Scalar(), mergeKey,
                            anchor, line);
    }
    bool created = false;
    Collection* known = Find(node, created);
    if (known != nullptr && known->emitted) return builder.Alias(known->anchor, line);
    std::string anchor;
    if (known != nullptr && known->shared) {
      known->anchor = std::to_string(anchors_++);
      anchor = known->anchor;
    }
    if (Status st = builder.StartCollection(node.IsMap(), anchor, line); !st) return st;
    for (const auto& element : node) {
      if (node.IsMap()) {
        if (Status st = Walk(builder, element.first, true); !st) return st;
        if (Status st = Walk(builder, element.second, false); !st) return st;
      } else {
        if (Status st = Walk(builder, element, false); !st) return st;
      }
    }
    if (known != nullptr) known->emitted = true;
    return builder.EndCollection();
  }

  // Collections by their start in the text; the deque keeps records in place as it grows.
  std::unordered_map<uint64_t, std::deque<Collection>> collections_;
  std::unordered_set<int> scalarsSeen_;  // by their start in the text
  // Scalars met more than once, with the anchor name of their first build once made.
  std::unordered_map<int, std::string> sharedScalars_;
  size_t documentNodes_ = 0;
  size_t documentBytes_ = 0;
  size_t anchors_ = 0;
};

// ---- YAML text, read through libyaml's events ----

// One parser over the text; events are released as they are consumed.
class EventReader {
 public:
  explicit EventReader(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~EventReader() {
    if (held_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event, valid until the next call.
  Result<const yaml_event_t*> Next() {
    if (held_) yaml_event_delete(&event_);
    held_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) {
      const char* problem = parser_.problem != nullptr ? parser_.problem : "syntax error";
      if (parser_.context != nullptr) {
        return Fail(Errorf("yaml: line {}: {} {}", parser_.problem_mark.line + 1, parser_.context,
                           problem));
      }
      return Fail(Errorf("yaml: line {}: {}", parser_.problem_mark.line + 1, problem));
    }
    held_ = true;
    return &event_;
  }

 private:
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool held_ = false;
};

std::string_view Text(const yaml_char_t* text) {
  return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text))
                         : std::string_view();
}

// Walks the first document's events: `visit` is called for every node event; returns whether a
// document was there.
template <typename Visit>
Result<bool> WalkFirstDocument(std::string_view text, Visit&& visit) {
  EventReader reader(text);
  bool inDocument = false;
  for (;;) {
    auto event = reader.Next();
    if (!event) return Fail(event.error());
    switch ((*event)->type) {
      case YAML_DOCUMENT_START_EVENT:
        inDocument = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
        return true;
      case YAML_STREAM_END_EVENT:
        return inDocument;
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
        break;
      default:
        if (Status st = visit(**event); !st) return Fail(st.error());
    }
  }
}

}  // namespace

Result<Value> ValueFromYaml(const YAML::Node& node) {
  return NodeWalker().Build(node);
}

Result<Value> ValueFromYamlText(std::string_view text, int* rootLine) {
  // The expansion budget is a multiple of the document's own nodes, counted in a pass of their
  // own the first time an alias is met (the text read up to the alias has parsed already).
  ValueTreeBuilder builder(
      [text] {
        size_t nodes = 0;
        (void)WalkFirstDocument(text, [&nodes](const yaml_event_t& event) -> Status {
          if (event.type != YAML_SEQUENCE_END_EVENT && event.type != YAML_MAPPING_END_EVENT)
            ++nodes;
          return {};
        });
        return nodes;
      },
      text.size());
  bool first = true;
  auto built = WalkFirstDocument(text, [&](const yaml_event_t& event) -> Status {
    const int line = static_cast<int>(event.start_mark.line) + 1;
    if (first && rootLine != nullptr) *rootLine = line;
    first = false;
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event.data.scalar;
        const std::string_view value(reinterpret_cast<const char*>(scalar.value), scalar.length);
        const std::string_view tag = Text(scalar.tag);
        const bool plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
        return builder.Scalar(ResolveScalar(value, tag, plain), value,
                              IsMergeKey(value, tag, plain), Text(scalar.anchor), line);
      }
      case YAML_ALIAS_EVENT:
        return builder.Alias(std::string(Text(event.data.alias.anchor)), line);
      case YAML_SEQUENCE_START_EVENT:
        return builder.StartCollection(false, Text(event.data.sequence_start.anchor), line);
      case YAML_MAPPING_START_EVENT:
        return builder.StartCollection(true, Text(event.data.mapping_start.anchor), line);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return builder.EndCollection();
      default:
        return {};
    }
  });
  if (!built) return Fail(built.error());
  if (!*built) return Value(nullptr);
  return builder.Take();
}

YAML::Node ValueToYaml(const Value& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return YAML::Node(YAML::NodeType::Null);
    case nlohmann::json::value_t::object: {
      YAML::Node map(YAML::NodeType::Map);
      for (const auto& [key, element] : value.items()) map[key] = ValueToYaml(element);
      return map;
    }
    case nlohmann::json::value_t::array: {
      YAML::Node list(YAML::NodeType::Sequence);
      for (const auto& element : value) list.push_back(ValueToYaml(element));
      return list;
    }
    case nlohmann::json::value_t::string: {
      // "!" marks a non-plain scalar: read back, it stays text even when it looks like a
      // number or a boolean.
      YAML::Node text(value.get_ref<const std::string&>());
      text.SetTag("!");
      return text;
    }
    default: {
      std::string text = ValueText(value);
      if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) text = ".nan";
        if (std::isinf(d)) text = d > 0 ? ".inf" : "-.inf";
      }
      YAML::Node scalar(text);
      scalar.SetTag("?");  // plain: resolved as a number or boolean again
      return scalar;
    }
  }
}

std::string ValueText(const Value& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      return fmt::format("{}", d);
    }
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
      return "<nil>";
    default:
      return value.dump();
  }
}

MappingBuilder::MappingBuilder() = default;
MappingBuilder::~MappingBuilder() = default;
MappingBuilder::MappingBuilder(MappingBuilder&&) noexcept = default;
MappingBuilder& MappingBuilder::operator=(MappingBuilder&&) noexcept = default;

void MappingBuilder::Set(std::string key, Value value) {
  if (keys_.size() < kIndexFrom) {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) {
        values_[i] = std::move(value);
        return;
      }
    }
  } else {
    if (index_.empty()) {
      index_.reserve(keys_.size() * 2);
      for (size_t i = 0; i < keys_.size(); ++i) index_.emplace(keys_[i], i);
    }
    if (auto at = index_.find(key); at != index_.end()) {
      values_[at->second] = std::move(value);
      return;
    }
    index_.emplace(keys_.emplace_back(std::move(key)), keys_.size() - 1);
    values_.push_back(std::move(value));
    return;
  }
  keys_.push_back(std::move(key));
  values_.push_back(std::move(value));
}

bool MappingBuilder::Contains(const std::string& key) const {
  if (!index_.empty()) return index_.contains(key);
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

Value MappingBuilder::Take() {
  Value out = Value::object();
  auto& object = out.get_ref<Value::object_t&>();
  // Appended to the entry list underneath: the keys are known to be distinct, and the
  // mapping's own insert would search the entries for each one.
  auto& entries = static_cast<Value::object_t::Container&>(object);
  entries.reserve(keys_.size());
  for (size_t i = 0; i < keys_.size(); ++i) {
    entries.emplace_back(std::move(keys_[i]), std::move(values_[i]));
  }
  index_.clear();
  keys_.clear();
  values_.clear();
  return out;
}

namespace {

// Receives the JSON reader's events and builds the value with MappingBuilder, where the
// reader's own tree builder inserts each key by searching the mapping.
class JsonValueBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return Add(Value(nullptr)); }
  bool boolean(bool v) { return Add(Value(v)); }
  bool number_integer(number_integer_t v) { return Add(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return Add(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return Add(Value(v)); }
  bool string(string_t& v) { return Add(Value(std::move(v))); }
  bool binary(binary_t& v) { return Add(Value::binary(std::move(v))); }
  bool start_object(size_t) {
    stack_.emplace_back().isMap = true;
    return true;
  }
  bool key(string_t& v) {
    stack_.back().key = std::move(v);
    return true;
  }
  bool end_object() {
    Value done = stack_.back().object.Take();
    stack_.pop_back();
    return Add(std::move(done));
  }
  bool start_array(size_t) {
    stack_.emplace_back().list = Value::array();
    return true;
  }
  bool end_array() {
    Value done = std::move(stack_.back().list);
    stack_.pop_back();
    return Add(std::move(done));
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  Value Take() { return std::move(root_); }

 private:
  struct Frame {
    bool isMap = false;
    MappingBuilder object;
    Value list;
    std::string key;
  };

  bool Add(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
    } else if (Frame& top = stack_.back(); top.isMap) {
      top.object.Set(std::move(top.key), std::move(value));
    } else {
      top.list.push_back(std::move(value));
    }
    return true;
  }

  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
};

}  // namespace

Result<Value> ValueFromJson(std::string_view text, bool wholeText) {
  JsonValueBuilder builder;
  const bool read = Value::sax_parse(text.begin(), text.end(), &builder,
                                     nlohmann::detail::input_format_t::json, wholeText);
  if (!read)
    return Fail(Error::New(builder.error().empty() ? "json: syntax error" : builder.error()));
  return builder.Take();
}

}  // namespace tessik::utils
