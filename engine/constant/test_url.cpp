#include "constant/test_url.h"

#include <mutex>

namespace tessik::constant {

namespace {
// Guards defaultTestURL; held only to copy it.
std::mutex testURLMu;
std::string& Slot() {
  // Never destroyed: workers may still read it while the process exits.
  static auto* const url = new std::string(kBuiltinTestURL);
  return *url;
}
}  // namespace

std::string DefaultTestURL() {
  std::lock_guard lock(testURLMu);
  return Slot();
}

void SetDefaultTestURL(std::string url) {
  std::lock_guard lock(testURLMu);
  Slot() = std::move(url);
}

}  // namespace tessik::constant
