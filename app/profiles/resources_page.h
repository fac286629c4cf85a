#pragma once

// The external resources: the four geo data files with their download addresses (edited in
// the geo URL dialog, updated on request) and the running profile's providers.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QVBoxLayout>

#include "controls/setting_item.h"
#include "model/core_messages.h"
#include "model/state.h"

namespace tessik::app::profiles {

struct GeoFile {
  const char* label;     // "GeoIp"
  const char* geoType;   // the core's name of the kind
  const char* fileName;  // under the home directory
  std::string GeoXUrl::*url;
};
const std::vector<GeoFile>& geoFiles();

// The geo URL dialog of one file: "Reset" to the default address when it differs, "Submit"
// with a non-empty text.
async::Future<std::optional<std::string>> showGeoUrlDialog(QWidget* context, const GeoFile& file,
                                                           const std::string& current);

class ResourcesPage : public QWidget {
  Q_OBJECT

 public:
  using UpdateGeoData = std::function<async::Future<std::string>(UpdateGeoDataParams)>;
  ResourcesPage(state::Container& c, UpdateGeoData updateGeoData, QWidget* parent = nullptr);
  std::vector<controls::SettingItem*> geoItems() const { return geoItems_; }
  void editUrl(std::size_t index);
  void updateFile(std::size_t index);

 private:
  void refillGeo();
  void refillProviders();

  state::Container& c_;
  UpdateGeoData updateGeoData_;
  std::vector<controls::SettingItem*> geoItems_;
  QVBoxLayout* providers_ = nullptr;
  QLabel* noProviders_ = nullptr;
  std::vector<state::Subscription> subs_;
};

}  // namespace tessik::app::profiles
