// The Windows version as the kernel reports it. GetVersionEx lies to processes without a
// manifest, so the version comes from ntdll's RtlGetVersion.
#ifdef _WIN32

#include <windows.h>

#include "constant/features/features.h"

namespace tessik::constant::features {

OSVersion ReadOSVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return {};
  auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (!rtlGetVersion) return {};
  OSVERSIONINFOEXW info{};
  static_assert(sizeof(info) == 284, "extended version record of the wide-character form");
  info.dwOSVersionInfoSize = sizeof(info);
  if (rtlGetVersion(&info) != 0) return {};
  return {info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

}  // namespace tessik::constant::features

#endif
