#pragma once
// Bodies for end-to-end transfers: ten megabytes of deterministic bytes, so that a transfer
// that loses or changes any shows, and a whole file read back in one piece (the sanitizer
// build runs a character-wise stream iterator at a few MB/s).

#include <string>

namespace tessik::testing {

// Made once per run, a word at a time (a byte at a time cost a second per test in the
// sanitizer build).
const std::string& TenMiBBody();
// The file's bytes, or "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace tessik::testing
