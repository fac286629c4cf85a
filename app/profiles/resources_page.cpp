#include "profiles/resources_page.h"

#include <QPushButton>
#include <QScrollArea>

#include "controls/adaptive.h"
#include "controls/dialogs.h"
#include "controls/message_layer.h"
#include "model/providers.h"
#include "ui/app_messages.h"

namespace tessik::app::profiles {

namespace msg = ui::messages;
using namespace providers;

const std::vector<GeoFile>& geoFiles() {
  static const std::vector<GeoFile> files{
      {"GeoIp", "GeoIp", "GeoIP.dat", &GeoXUrl::geoip},
      {"GeoSite", "GeoSite", "GeoSite.dat", &GeoXUrl::geosite},
      {"MMDB", "MMDB", "Country.mmdb", &GeoXUrl::mmdb},
      {"ASN", "ASN", "GeoLite2-ASN.mmdb", &GeoXUrl::asn},
  };
  return files;
}

async::Future<std::optional<std::string>> showGeoUrlDialog(QWidget* context, const GeoFile& file,
                                                           const std::string& current) {
  const std::string fallback = defaultGeoXUrl().*(file.url);
  async::Promise<std::optional<std::string>> done;
  controls::showUrlDialog(
      context, QString::fromLatin1(file.label), QString::fromStdString(current),
      fallback.empty() ? std::nullopt : std::optional(QString::fromStdString(fallback)))
      .then([done](const async::Future<std::optional<QString>>& f) {
        if (f.failed() || !f.get()) {
          done.set(std::nullopt);
          return;
        }
        done.set(f.get()->toStdString());
      });
  return done.future();
}

ResourcesPage::ResourcesPage(state::Container& c, UpdateGeoData updateGeoData, QWidget* parent)
    : QWidget(parent), c_(c), updateGeoData_(std::move(updateGeoData)) {
  QWidget* body = controls::scrollingBody(this);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 8, 0, 16);
  auto heading = [&](const char* key) {
    auto* h = new QLabel(msg::text(key), body);
    h->setContentsMargins(16, 12, 16, 4);
    h->setForegroundRole(QPalette::Highlight);
    layout->addWidget(h);
  };
  heading("geoData");
  for (std::size_t i = 0; i < geoFiles().size(); ++i) {
    auto* item =
        new controls::SettingItem({}, QString::fromLatin1(geoFiles()[i].label), {}, {}, body);
    item->setOnTap([this, i] { editUrl(i); });
    geoItems_.push_back(item);
    auto* row = new QHBoxLayout;
    row->addWidget(item, 1);
    auto* update = new QPushButton(msg::text("update"), body);
    update->setFlat(true);
    update->setAccessibleName(msg::text("update") + QStringLiteral(" ") +
                              QString::fromLatin1(geoFiles()[i].label));
    connect(update, &QPushButton::clicked, this, [this, i] { updateFile(i); });
    row->addWidget(update);
    row->addSpacing(12);
    layout->addLayout(row);
  }
  heading("externalResources");
  noProviders_ = new QLabel(msg::text("noData"), body);
  noProviders_->setContentsMargins(16, 4, 16, 4);
  layout->addWidget(noProviders_);
  providers_ = new QVBoxLayout;
  layout->addLayout(providers_);
  layout->addStretch(1);
  subs_.push_back(c_.listen<KorvexConfig>(patchKorvexConfigProvider,
                                          [this](const auto&, const auto&) { refillGeo(); }));
  subs_.push_back(c_.listen<std::vector<ExternalProvider>>(
      providersProvider, [this](const auto&, const auto&) { refillProviders(); }));
  refillGeo();
  refillProviders();
}

void ResourcesPage::refillGeo() {
  const GeoXUrl urls = c_.read(patchKorvexConfigProvider).geoXUrl;
  for (std::size_t i = 0; i < geoFiles().size(); ++i)
    geoItems_[i]->setSubtitle(QString::fromStdString(urls.*(geoFiles()[i].url)));
}

void ResourcesPage::refillProviders() {
  while (QLayoutItem* item = providers_->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  const auto list = c_.read(providersProvider);
  noProviders_->setVisible(list.empty());
  for (const auto& p : list) {
    QString subtitle = QString::fromStdString(p.type);
    if (p.count) subtitle += QStringLiteral(" · ") + QString::number(p.count);
    providers_->addWidget(
        new controls::SettingItem({}, QString::fromStdString(p.name), subtitle, {}, this));
  }
}

void ResourcesPage::editUrl(std::size_t index) {
  const GeoFile file = geoFiles()[index];
  const std::string current = c_.read(patchKorvexConfigProvider).geoXUrl.*(file.url);
  QPointer<ResourcesPage> self(this);
  showGeoUrlDialog(this, file, current)
      .then([self, file](const async::Future<std::optional<std::string>>& f) {
        if (!self || f.failed() || !f.get()) return;
        self->c_.update(patchKorvexConfigProvider, [&](KorvexConfig k) {
          k.geoXUrl.*(file.url) = *f.get();
          return k;
        });
      });
}

void ResourcesPage::updateFile(std::size_t index) {
  if (!updateGeoData_) return;
  const GeoFile file = geoFiles()[index];
  QPointer<ResourcesPage> self(this);
  updateGeoData_({file.geoType, file.fileName}).then([self](const async::Future<std::string>& f) {
    if (!self) return;
    const std::string why = f.failed() ? async::errorText(f.error()) : f.get();
    if (!why.empty()) controls::showMessage(self, QString::fromStdString(why));
  });
}

}  // namespace tessik::app::profiles
