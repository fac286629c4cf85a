#include "shell/profile_helpers.h"

#include <QUrl>
#include <filesystem>

#include "core/atomic_file.h"
#include "model/app_log.h"
#include "model/core_messages.h"
#include "model/providers.h"

namespace tessik::app::shell {

using namespace providers;

std::vector<Int> duplicateSubscriptionIds(const std::vector<Profile>& profiles) {
  const Profile* service = nullptr;
  for (const auto& p : profiles)
    if (p.id == kServiceSubscriptionProfileId) service = &p;
  if (!service || service->url.empty()) return {};
  const QUrl serviceUrl(QString::fromStdString(service->url));
  if (!serviceUrl.isValid() || serviceUrl.host().isEmpty()) return {};
  std::vector<Int> ids;
  for (const auto& p : profiles) {
    if (p.id == kServiceSubscriptionProfileId || p.url.empty()) continue;
    const QUrl url(QString::fromStdString(p.url));
    if (url.host().compare(serviceUrl.host(), Qt::CaseInsensitive) == 0 &&
        url.path() == serviceUrl.path())
      ids.push_back(p.id);
  }
  return ids;
}

async::Future<void> removeProfileWithFiles(ProfileRemoval r, Int id) {
  state::Container& c = *r.container;
  removeProfile(c, id);
  const std::string file = co_await r.paths->profileFilePathById(id);
  std::error_code ec;
  std::filesystem::remove_all(file, ec);
  const std::string providersDir = co_await r.paths->profileProvidersDirectory(id);
  if (r.deleteOnCore) co_await r.deleteOnCore(providersDir);
  if (c.read(currentProfileIdProvider) == std::optional<Int>(id)) {
    const auto left = c.read(profilesProvider);
    if (left.empty()) {
      c.set(currentProfileIdProvider, std::optional<Int>());
      if (r.stopProxy) r.stopProxy();
    } else {
      c.set(currentProfileIdProvider, std::optional<Int>(left.front().id));
    }
  }
}

void removeDuplicateProfiles(const ProfileRemoval& r) {
  const auto profiles = r.container->read(profilesProvider);
  for (Int id : duplicateSubscriptionIds(profiles)) {
    for (const auto& p : profiles) {
      if (p.id == id) logApp("清理重复的订阅配置: id=" + std::to_string(id) + ", url=" + p.url);
    }
    removeProfileWithFiles(r, id).then([](const async::Future<void>& f) {
      if (!f.failed()) return;
      try {
        f.get();
      } catch (const std::exception& e) {
        logApp(std::string("清理重复订阅配置失败: ") + e.what(), AppLogLevel::error);
      }
    });
  }
}

async::Future<void> updateProfileFromUrl(ProfileUpdate u, Profile profile) {
  state::Container& c = *u.container;
  const auto flag = isUpdatingProvider("profile_" + std::to_string(profile.id));
  c.set(flag, true);
  // Cleared on every way out, failures included.
  struct ClearFlag {
    state::Container& c;
    decltype(flag) f;
    ~ClearFlag() { c.set(f, false); }
  } clear{c, flag};
  if (profile.url.empty()) throw std::runtime_error("the profile has no URL");
  const auto download = co_await u.download(profile.url);
  if (!download) throw std::runtime_error("download failed: " + download.error());
  if (download->body.empty()) throw std::runtime_error("download failed: the answer is empty");
  const std::string file = co_await u.paths->profileFilePathById(profile.id);
  const std::string candidate = file + ".download";
  writeStringCreating(candidate, download->body);
  const std::string problem = co_await u.validate(candidate);
  std::error_code ec;
  if (!problem.empty()) {
    std::filesystem::remove(candidate, ec);
    throw std::runtime_error(problem);
  }
  std::filesystem::rename(candidate, file, ec);
  if (ec) {
    std::filesystem::remove(candidate, ec);
    throw std::runtime_error("cannot store the profile: " + ec.message());
  }
  profile.lastUpdateDate = DateTime::now();
  profile.subscriptionInfo = parseSubscriptionUserinfo(download->subscriptionUserinfo);
  u.store(profile);
}

async::Future<std::expected<ProfileDownload, std::string>> downloadProfile(HttpService& http,
                                                                           std::string url) {
  HttpReply r = co_await http.get(std::move(url), 30000);
  if (r.status != 200) {
    co_return std::unexpected(r.status == 0 ? r.error : "status " + std::to_string(r.status));
  }
  ProfileDownload d{std::move(r.body), std::nullopt};
  if (auto it = r.headers.find("subscription-userinfo"); it != r.headers.end()) {
    d.subscriptionUserinfo = it->second;
  }
  co_return d;
}

}  // namespace tessik::app::shell
