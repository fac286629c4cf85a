#include "constant/features/features.h"

#include <charconv>

namespace tessik::constant::features {

namespace {

std::string DetectAmd64Level() {
#if defined(__x86_64__) || defined(_M_X64)
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512CD__) && \
    defined(__AVX512DQ__) && defined(__AVX512VL__)
  return "v4";
#elif defined(__AVX2__) && defined(__BMI2__) && defined(__FMA__)
  return "v3";
#elif defined(__SSE4_2__) && defined(__POPCNT__)
  return "v2";
#else
  return "v1";
#endif
#else
  return {};
#endif
}

std::string DetectArmVersion() {
#if defined(__arm__) && defined(__ARM_ARCH)
  return std::to_string(__ARM_ARCH);
#else
  return {};
#endif
}

std::string DetectMipsFloat() {
#if defined(__mips__) && defined(__mips_hard_float)
  return "hardfloat";
#elif defined(__mips__)
  return "softfloat";
#else
  return {};
#endif
}

const OSVersion& Version() {
  static const OSVersion version = ReadOSVersion();
  return version;
}

}  // namespace

const std::string& Amd64Level() {
  static const std::string value = DetectAmd64Level();
  return value;
}

const std::string& ArmVersion() {
  static const std::string value = DetectArmVersion();
  return value;
}

const std::string& MipsFloat() {
  static const std::string value = DetectMipsFloat();
  return value;
}

uint32_t WindowsMajorVersion() {
  return Version().major;
}
uint32_t WindowsMinorVersion() {
  return Version().minor;
}
uint32_t WindowsBuildNumber() {
  return Version().build;
}

OSVersion ParseKernelRelease(std::string_view release) {
  uint32_t parts[3] = {0, 0, 0};
  const char* p = release.data();
  const char* end = release.data() + release.size();
  for (int i = 0; i < 3 && p < end; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc()) {
      parts[i] = 0;
      break;
    }
    p = next;
    if (p == end || *p != '.') break;
    ++p;
  }
  return {parts[0], parts[1], parts[2]};
}

}  // namespace tessik::constant::features
