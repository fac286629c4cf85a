#pragma once
// The options every "proxy-groups" entry may write, decoded with the tag "group".

#include <cstdint>
#include <string>
#include <vector>

#include "common/structure/structure.h"

namespace tessik::outboundgroup {

struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;     // seconds
  int64_t TestTimeout = 0;  // ms
  int64_t MaxFailedTimes = 0;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;

  static constexpr auto Fields() {
    using S = GroupCommonOption;
    using structure::Field;
    return structure::Fields(
        Field<&S::Name>("name"), Field<&S::Type>("type"), Field<&S::Proxies>("proxies,omitempty"),
        Field<&S::Use>("use,omitempty"), Field<&S::URL>("url,omitempty"),
        Field<&S::Interval>("interval,omitempty"), Field<&S::TestTimeout>("timeout,omitempty"),
        Field<&S::MaxFailedTimes>("max-failed-times,omitempty"), Field<&S::Lazy>("lazy,omitempty"),
        Field<&S::DisableUDP>("disable-udp,omitempty"), Field<&S::Filter>("filter,omitempty"),
        Field<&S::ExcludeFilter>("exclude-filter,omitempty"),
        Field<&S::ExcludeType>("exclude-type,omitempty"),
        Field<&S::ExpectedStatus>("expected-status,omitempty"),
        Field<&S::IncludeAll>("include-all,omitempty"),
        Field<&S::IncludeAllProxies>("include-all-proxies,omitempty"),
        Field<&S::IncludeAllProviders>("include-all-providers,omitempty"),
        Field<&S::Hidden>("hidden,omitempty"), Field<&S::Icon>("icon,omitempty"));
  }
};

}  // namespace tessik::outboundgroup
