#include "model/app_controller.h"

#include <stdexcept>

namespace tessik::app {

using namespace providers;

AppController& AppController::instance() {
  static AppController controller;
  return controller;
}

void AppController::attach(state::Container& c) {
  if (container_ != nullptr) {
    throw std::logic_error("the app controller's container has already been initialised");
  }
  container_ = &c;
}

state::Container& AppController::container() {
  if (container_ == nullptr) throw std::logic_error("the app controller is not attached");
  return *container_;
}

bool AppController::readIsStart() {
  return container().read(isStartProvider);
}
Config AppController::readConfig() {
  return container().read(configProvider);
}
bool AppController::isMobileView() {
  return container().read(isMobileViewProvider);
}
std::optional<Profile> AppController::getCurrentProfile() {
  return container().read(currentProfileProvider);
}
std::optional<std::string> AppController::getCurrentGroupName() {
  auto p = getCurrentProfile();
  return p ? p->currentGroupName : std::nullopt;
}
std::vector<Group> AppController::getCurrentGroups() {
  return container().read(currentGroupsStateProvider).value;
}
std::optional<std::string> AppController::getSelectedProxyName(const std::string& groupName) {
  return container().read(getSelectedProxyNameProvider(groupName));
}
SetupParams AppController::buildSetupParams() {
  return {container().read(selectedMapProvider), container().read(appSettingProvider).testUrl};
}
std::optional<Group> AppController::getGroupByName(const std::string& name) {
  for (const auto& g : container().read(groupsProvider)) {
    if (g.name == name) return g;
  }
  return std::nullopt;
}

void AppController::setPageLabel(PageLabel label) {
  container().set(currentPageLabelProvider, label);
}

Int AppController::nextSortNum() {
  const Int before = container().read(sortNumProvider);
  container().set(sortNumProvider, before + 1);
  return before;
}

void AppController::toggleAutoLaunch() {
  container().update(appSettingProvider, [](const AppSettingProps& a) {
    return copyWith(a, set(&AppSettingProps::autoLaunch, !a.autoLaunch));
  });
}

void AppController::toggleSystemProxy() {
  container().update(networkSettingProvider, [](const NetworkProps& n) {
    return copyWith(n, set(&NetworkProps::systemProxy, !n.systemProxy));
  });
}

void AppController::toggleTun() {
  container().update(patchKorvexConfigProvider, [](const KorvexConfig& k) {
    return copyWith(k, set(&KorvexConfig::tun, copyWith(k.tun, set(&Tun::enable, !k.tun.enable))));
  });
}

namespace {

// The first member of a group that is neither "DIRECT" nor "REJECT".
std::optional<std::string> firstRealMember(const std::optional<Group>& group) {
  if (!group) return std::nullopt;
  for (const auto& p : group->all) {
    if (p.name != kDirectPolicy && p.name != kRejectPolicy) return p.name;
  }
  return std::nullopt;
}

}  // namespace

void AppController::changeMode(Mode mode) {
  container().update(patchKorvexConfigProvider, [mode](const KorvexConfig& k) {
    return copyWith(k, set(&KorvexConfig::mode, mode));
  });
  if (mode != Mode::global) return;
  updateCurrentGroupName(kGlobalGroup);
  auto selected = getSelectedProxyName(kGlobalGroup);
  if (selected && !selected->empty()) {
    updateCurrentSelectedMap(kGlobalGroup, *selected);
    return;
  }
  auto first = firstRealMember(getGroupByName(kGlobalGroup));
  if (first && !first->empty()) updateCurrentSelectedMap(kGlobalGroup, *first);
}

void AppController::updateCurrentGroupName(const std::string& groupName) {
  auto profile = getCurrentProfile();
  if (!profile || profile->currentGroupName == groupName) return;
  putProfile(container(), copyWith(*profile, set(&Profile::currentGroupName,
                                                 std::optional<std::string>(groupName))));
}

std::string AppController::updateCurrentSelectedMap(const std::string& groupName,
                                                    const std::string& proxyName) {
  std::string stored = proxyName;
  if (groupName == kGlobalGroup && (proxyName == kDirectPolicy || proxyName == kRejectPolicy)) {
    if (auto first = firstRealMember(getGroupByName(kGlobalGroup))) stored = *first;
  }
  auto profile = getCurrentProfile();
  if (!profile) return stored;
  const std::string* now = profile->selectedMap.find(groupName);
  if (now && *now == stored) return stored;
  auto map = profile->selectedMap;
  map.insertOrAssign(groupName, stored);
  putProfile(container(), copyWith(*profile, set(&Profile::selectedMap, std::move(map))));
  return stored;
}

void AppController::setProfile(const Profile& profile) {
  putProfile(container(), profile);
  if (container().read(currentProfileIdProvider) == profile.id && scheduleApplyProfile) {
    scheduleApplyProfile();
  }
}

void AppController::addProfile(const Profile& profile) {
  putProfile(container(), profile);
  if (!container().read(currentProfileIdProvider)) {
    container().set(currentProfileIdProvider, std::optional<Int>(profile.id));
  }
}

}  // namespace tessik::app
