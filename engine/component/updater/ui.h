#pragma once
// The web dashboard the REST controller serves from a directory of the home directory:
// fetched as a zip or gzip-compressed tar archive, unpacked beside it and swapped in whole, so
// a request during the swap sees the old dashboard or the new one, never none, and a failure
// at any step leaves the old one served.
//
// The directory and its name come from profiles, which may be downloaded: a directory outside
// the home directory and the safe paths, or a name of more than one path element, is refused
// and nothing is touched.

#include <memory>
#include <string>

#include "common/error.h"
#include "common/runtime.h"
#include "common/sync/mutex.h"

namespace tessik::updater {

class UIUpdater {
 public:
  // The directory and whether AutoDownloadUI may fetch, as the settings give them.
  const std::string& Path() const { return externalUIPath_; }
  bool AutoDownload() const { return autoDownloadUI_; }
  const std::string& Url() const { return externalUIURL_; }

  // Fetches when allowed and the directory is empty or missing; failures are only logged.
  // A configuration apply starts it and goes on: the apply runs on a worker, which a download
  // must not hold.
  Task<void> AutoDownloadUI();
  // Fetches whatever AutoDownload says.
  Task<Status> DownloadUI();

 private:
  friend UIUpdater NewUiUpdater(const std::string& externalUI, const std::string& url,
                                const std::string& name);
  Task<Status> downloadUI();

  std::string externalUIURL_;
  std::string externalUIPath_;
  bool autoDownloadUI_ = false;
  // Set when the settings name a place the updater must not touch; every fetch fails with it.
  std::string refused_;
  std::shared_ptr<sync::Mutex> mutex_ = std::make_shared<sync::Mutex>();
};

// "external-ui" (resolved against the home directory; absolute paths as they are), or "ui"
// in the home directory; "external-ui-name" joined to it. Either setting turns auto-download
// on.
UIUpdater NewUiUpdater(const std::string& externalUI, const std::string& url,
                       const std::string& name);

// The process-wide updater the REST controller's UI upgrade uses; replaced at each apply.
void SetDefaultUIUpdater(std::shared_ptr<UIUpdater> updater);
std::shared_ptr<UIUpdater> DefaultUIUpdater();

}  // namespace tessik::updater
