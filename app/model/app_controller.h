#pragma once

// The one object through which screens, the tray and the core code read and change the app's
// shared state. Attached to the provider container once, when the root view mounts.
//
// Threads: the event loop's thread.

#include <functional>
#include <optional>
#include <string>

#include "model/providers.h"

namespace tessik::app {

inline constexpr const char* kGlobalGroup = "GLOBAL";
inline constexpr const char* kDirectPolicy = "DIRECT";
inline constexpr const char* kRejectPolicy = "REJECT";

class AppController {
 public:
  // The process's controller.
  static AppController& instance();

  // Once; a second attach raises std::logic_error. Every operation needs it first.
  void attach(state::Container& container);
  bool isAttached() const { return container_ != nullptr; }
  bool initialised = false;
  bool exiting = false;
  // Supplied by the core connection: applies the current profile after a quiet period.
  std::function<void()> scheduleApplyProfile;

  bool readIsStart();
  Config readConfig();
  bool isMobileView();
  std::optional<Profile> getCurrentProfile();
  std::optional<std::string> getCurrentGroupName();
  std::vector<Group> getCurrentGroups();
  std::optional<std::string> getSelectedProxyName(const std::string& groupName);
  SetupParams buildSetupParams();
  std::optional<Group> getGroupByName(const std::string& name);

  void setPageLabel(PageLabel label);
  // The counter before the increment.
  Int nextSortNum();
  void toggleAutoLaunch();
  void toggleSystemProxy();
  void toggleTun();
  // Sets the mode; global also makes "GLOBAL" the current group and picks its proxy.
  void changeMode(Mode mode);
  void updateCurrentGroupName(const std::string& groupName);
  // Stores the proxy chosen in a group of the current profile; returns the one stored ("DIRECT"
  // or "REJECT" in "GLOBAL" become its first real member).
  std::string updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName);
  void setProfile(const Profile& profile);
  void addProfile(const Profile& profile);

 private:
  state::Container& container();
  state::Container* container_ = nullptr;
};

}  // namespace tessik::app
