#include "model/settings.h"

#include "model/defaults.h"

namespace tessik::app {

std::vector<DashboardWidget> defaultDashboardWidgets() {
  return {DashboardWidget::outboundMode, DashboardWidget::trafficUsage,
          DashboardWidget::systemProxyButton, DashboardWidget::tunButton,
          DashboardWidget::landingProxyButton};
}

std::vector<DashboardWidget> DashboardWidgetsCodec::read(const Json& j) const {
  if (!j.is_array()) throwKindError("a list", j);
  std::vector<DashboardWidget> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    std::optional<DashboardWidget> w;
    if (e.is_string()) w = enumFromJsonText<DashboardWidget>(e.get_ref<const std::string&>());
    if (!w) return defaultDashboardWidgets();
    out.push_back(*w);
  }
  return out;
}

std::string AppSettingProps::defaultTestUrl() {
  return std::string(defaults::kTestUrl);
}

std::vector<std::string> defaultBypassDomain() {
  std::vector<std::string> out(std::begin(defaults::kBypassServices),
                               std::end(defaults::kBypassServices));
  for (const char* p : {"localhost", "*.local", "127.*", "10.*", "172.16.*", "172.17.*", "172.18.*",
                        "172.19.*", "172.2*", "172.30.*", "172.31.*", "192.168.*"}) {
    out.emplace_back(p);
  }
  return out;
}

std::vector<Int> defaultPrimaryColors() {
  return {0xFF795548, 0xFFD8C0C3, 0xFFFFFF00, 0xFFBBC9CC, 0xFFABD397, 0xFF1976D2, 0xFF665390};
}

ThemeProps defaultThemeProps() {
  ThemeProps t;
  t.primaryColor = kDefaultPrimaryColor;
  return t;
}

Config Config::load(const Json* value) {
  if (value == nullptr || value->is_null()) return Config{};
  Config c = fromJson<Config>(*value);
  if (c.appSettingProps.developerMode || c.appSettingProps.openLogs ||
      c.patchKorvexConfig.externalController != ExternalControllerStatus::close) {
    c.appSettingProps.developerMode = false;
    c.appSettingProps.openLogs = false;
    c.patchKorvexConfig.externalController = ExternalControllerStatus::close;
  }
  return c;
}

std::string configText(const Config& config) {
  return toJsonText(config);
}

}  // namespace tessik::app
