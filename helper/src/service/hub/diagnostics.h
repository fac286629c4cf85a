#pragma once
// Single-line diagnostics on the error output. Each line goes out in one write, so lines of
// different threads never interleave; a line that cannot be written is dropped.

#include <string>
#include <string_view>

namespace tessik::helper {

void writeErrorLine(std::string_view line);

// The system's text for an error number: its message, a blank and "(os error N)".
std::string osErrorText(int errorNumber);

}  // namespace tessik::helper
