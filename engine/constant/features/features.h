#pragma once
// Facts about the build target and the running operating system, fixed at first use and
// read-only afterwards (safe to read from any thread).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessik::constant::features {

// The x86-64 micro-architecture level the executable was compiled for ("v1" to "v4"); empty on
// other architectures.
const std::string& Amd64Level();
// The ARM architecture version of a 32-bit ARM build ("5", "6", "7"); empty otherwise.
const std::string& ArmVersion();
// "hardfloat" or "softfloat" on MIPS builds; empty otherwise.
const std::string& MipsFloat();

// The running Windows version. Elsewhere the kernel release stands in (major.minor.patch of
// uname), so code that switches features by version gets real numbers on every platform.
uint32_t WindowsMajorVersion();
uint32_t WindowsMinorVersion();
uint32_t WindowsBuildNumber();

struct OSVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};
// Reads the version from the operating system (RtlGetVersion on Windows, uname elsewhere).
OSVersion ReadOSVersion();
// Reads "6.1.0-18-amd64" as 6, 1, 0; missing or unreadable parts count as 0.
OSVersion ParseKernelRelease(std::string_view release);

}  // namespace tessik::constant::features
