#pragma once
// The rule-set file formats: yaml (a "payload:" or "rules:" list, one item a line), text (one
// entry a line, "#" and "//" comments) and ZQX (one Zstandard stream carrying a prebuilt
// domain-set or CIDR-set section behind a small header). Downloaded files are hostile: every
// count and length is checked against the data present, and decompression is bounded.

#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "constant/provider/provider.h"
#include "rules/provider/strategy.h"

namespace tessik::rules::provider {

// Decompressed ZQX data beyond this fails the load.
inline constexpr size_t kMaxZqxBytes = size_t{512} << 20;

// Resets the body and fills it from the bytes in the format; the filled body, or the format's
// error ("invalid format", "invalid ZqxMagic bytes", "invalid behavior", "length is invalid",
// "version is invalid", "file must have a `payload` field", the decoder's and reader's own).
Result<RuleStrategyPtr> RulesParse(std::span<const uint8_t> bytes, RuleStrategyPtr strategy,
                                   constant::provider::RuleFormat format);

// Resets the body and inserts every non-empty line as it is.
RuleStrategyPtr RulesParseInline(const std::vector<std::string>& lines, RuleStrategyPtr strategy);

// The whole Zstandard stream decompressed, at most `limit` bytes.
Result<std::string> Decompress(std::span<const uint8_t> compressed, size_t limit = kMaxZqxBytes);

}  // namespace tessik::rules::provider
