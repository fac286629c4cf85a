#include "settings/settings_pages.h"

#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>

#include "controls/app_modal.h"
#include "controls/dialogs.h"
#include "controls/list_editor.h"
#include "controls/small_controls.h"
#include "core/app_paths.h"
#include "core/core_controller.h"
#include "core/core_events.h"
#include "core/landing_proxy.h"
#include "home/home_logic.h"
#include "home/screens.h"
#include "model/app_database.h"
#include "model/app_log.h"
#include "model/credential_store.h"
#include "model/enum_traits.h"
#include "model/preferences.h"
#include "model/providers.h"
#include "panel/panel_client.h"
#include "ui/app_messages.h"
#include "ui/language_change.h"
#include "ui/theme.h"

namespace tessik::app::settings {

using namespace providers;
using controls::SettingItem;
namespace msg = ui::messages;

namespace detail {

void keepWith(QObject* owner, state::Subscription sub) {
  struct Holder : QObject {
    explicit Holder(QObject* parent, state::Subscription s) : QObject(parent), sub(std::move(s)) {}
    state::Subscription sub;
  };
  new Holder(owner, std::move(sub));
}

}  // namespace detail

namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

template <AppEnum E>
QString nameOf(E value) {
  return QString::fromUtf8(enumName(value).data(), static_cast<int>(enumName(value).size()));
}

template <AppEnum E>
std::vector<E> allOf() {
  std::vector<E> out;
  for (std::size_t i = 0; i < enumCount<E>(); ++i) out.push_back(static_cast<E>(i));
  return out;
}

// A page body: a scrolling column, 16 below its last tile.
struct PageBody {
  QWidget* page;
  QWidget* body;
  QVBoxLayout* layout;
};
PageBody pageBody() {
  auto* page = new QWidget;
  QWidget* body = controls::scrollingBody(page);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 16);
  layout->setSpacing(0);
  return {page, body, layout};
}

// A section: its title row when it has tiles, then the tiles.
void buildSection(QVBoxLayout* layout, const QString& title, const std::vector<QWidget*>& tiles) {
  if (tiles.empty()) return;
  if (!title.isEmpty()) layout->addWidget(home::sectionTitle(title, layout->parentWidget()));
  for (QWidget* tile : tiles) layout->addWidget(tile);
}

SettingItem* tile(char32_t glyph, const QString& title, const QString& subtitle, QWidget* parent) {
  return new SettingItem(glyph ? ui::theme::glyphIcon(glyph) : QIcon(), title, subtitle, {},
                         parent);
}

// A switch over one field of a record.
template <class R>
SettingItem* switchTile(state::Container& c, const state::Provider<R>& p, char32_t glyph,
                        const QString& title, const QString& subtitle,
                        std::function<bool(const R&)> get, std::function<void(R&, bool)> set,
                        QWidget* parent) {
  auto* item = tile(glyph, title, subtitle, parent);
  state::Container* cp = &c;
  followField<R, bool>(item, c, p, get, [cp, p, set](SettingItem* it, const bool& on) {
    it->setDelegate(controls::SwitchDelegate{on, [cp, p, set](bool v) {
                                               cp->update(p, [&](R r) {
                                                 set(r, v);
                                                 return r;
                                               });
                                             }});
  });
  return item;
}

SettingItem* appSwitch(state::Container& c, char32_t glyph, const char* title, const char* desc,
                       bool AppSettingProps::*field, QWidget* parent) {
  return switchTile<AppSettingProps>(
      c, appSettingProvider, glyph, msg::text(title), desc ? msg::text(desc) : QString(),
      [field](const AppSettingProps& a) { return a.*field; },
      [field](AppSettingProps& a, bool v) { a.*field = v; }, parent);
}

SettingItem* korvexSwitch(state::Container& c, char32_t glyph, const QString& title,
                          const QString& desc, std::function<bool(const KorvexConfig&)> get,
                          std::function<void(KorvexConfig&, bool)> set, QWidget* parent) {
  return switchTile<KorvexConfig>(c, patchKorvexConfigProvider, glyph, title, desc, std::move(get),
                                  std::move(set), parent);
}

SettingItem* dnsSwitch(state::Container& c, const QString& title, const QString& desc,
                       bool Dns::*field, QWidget* parent) {
  return korvexSwitch(
      c, 0, title, desc, [field](const KorvexConfig& k) { return k.dns.*field; },
      [field](KorvexConfig& k, bool v) { k.dns.*field = v; }, parent);
}

// A text input over one field: `text` shows it, `write` stores the dialog's answer. The
// subtitle is the only place the value shows (a long one wraps there).
template <class R>
SettingItem* inputTile(state::Container& c, const state::Provider<R>& p, char32_t glyph,
                       const QString& title, std::function<QString(const R&)> text,
                       std::function<QString(const QString&)> subtitle, controls::Validator check,
                       std::function<void(R&, const QString&)> write, QString suffix,
                       std::optional<QString> resetValue, QWidget* parent) {
  auto* item = tile(glyph, title, {}, parent);
  state::Container* cp = &c;
  followField<R, QString>(item, c, p, text, [subtitle](SettingItem* it, const QString& value) {
    it->setSubtitle(subtitle ? subtitle(value) : value);
  });
  item->setOnTap([=] {
    controls::showInputDialog(item, {title, text(cp->read(p)), check, resetValue, suffix, {}})
        .then([cp, p, write](const async::Future<std::optional<QString>>& f) {
          if (f.failed()) return f.ignoreFailure();
          if (!f.get()) return;
          cp->update(p, [&](R r) {
            write(r, *f.get());
            return r;
          });
        });
  });
  return item;
}

QString notEmpty(const QString& label, const QString& text) {
  return text.isEmpty() ? controls::textWith("emptyTip", label) : QString();
}

// A list editor over one list field of the DNS record or the bypass list.
template <class R>
SettingItem* listTile(state::Container& c, const state::Provider<R>& p, char32_t glyph,
                      const QString& title, const QString& subtitle, const QString& editorTitle,
                      std::function<std::vector<std::string>(const R&)> get,
                      std::function<void(R&, std::vector<std::string>)> set, bool fullPage,
                      QWidget* parent) {
  auto* item = tile(glyph, title, subtitle, parent);
  state::Container* cp = &c;
  item->setOnTap([cp, p, item, editorTitle, get, set, fullPage] {
    controls::openListEditorPage(item, editorTitle, get(cp->read(p)), {400, fullPage, {}})
        .then([cp, p, set](const auto& f) {
          if (f.failed()) return f.ignoreFailure();
          if (!f.get()) return;
          cp->update(p, [&](R r) {
            set(r, *f.get());
            return r;
          });
        });
  });
  return item;
}

SettingItem* dnsListTile(state::Container& c, const char* key, const char* desc,
                         std::vector<std::string> Dns::*field, bool fullPage, QWidget* parent) {
  const QString title = msg::text(key);
  return listTile<KorvexConfig>(
      c, patchKorvexConfigProvider, 0, title, desc ? msg::text(desc) : QString(), title,
      [field](const KorvexConfig& k) { return k.dns.*field; },
      [field](KorvexConfig& k, std::vector<std::string> v) { k.dns.*field = std::move(v); },
      fullPage, parent);
}

SettingItem* filterListTile(state::Container& c, const QString& title,
                            std::vector<std::string> FallbackFilter::*field, bool fullPage,
                            QWidget* parent) {
  return listTile<KorvexConfig>(
      c, patchKorvexConfigProvider, 0, title, {}, title,
      [field](const KorvexConfig& k) { return k.dns.fallbackFilter.*field; },
      [field](KorvexConfig& k, std::vector<std::string> v) {
        k.dns.fallbackFilter.*field = std::move(v);
      },
      fullPage, parent);
}

// Options over one field: `texts` of the choices, the chosen one written; the subtitle shows
// the current one.
template <class R, class V>
SettingItem* optionsTile(state::Container& c, const state::Provider<R>& p, char32_t glyph,
                         const QString& title, std::vector<V> options,
                         std::function<QString(const V&)> textOf, std::function<V(const R&)> get,
                         std::function<void(R&, const V&)> set, QWidget* parent) {
  auto* item = tile(glyph, title, {}, parent);
  state::Container* cp = &c;
  followField<R, V>(item, c, p, get, [textOf](SettingItem* it, const V& current) {
    it->setSubtitle(textOf(current));
  });
  item->setOnTap([=] {
    controls::showOptionsDialog<V>(item, title, options, textOf, get(cp->read(p)))
        .then([cp, p, set](const async::Future<std::optional<V>>& f) {
          if (f.failed()) return f.ignoreFailure();
          if (!f.get()) return;
          cp->update(p, [&](R r) {
            set(r, *f.get());
            return r;
          });
        });
  });
  return item;
}

QString fixedText(const char* text) {
  return QString::fromUtf8(text);
}

// ---- Basic configuration ----

SettingItem* uaItem(state::Container& c, QWidget* parent) {
  auto* item = tile(0xe894, fixedText("UA"), {}, parent);
  state::Container* cp = &c;
  followField<KorvexConfig, std::optional<std::string>>(
      item, c, patchKorvexConfigProvider, [](const KorvexConfig& k) { return k.globalUa; },
      [](SettingItem* it, const std::optional<std::string>& ua) {
        it->setSubtitle(ua ? qs(*ua) : msg::text("defaultText"));
      });
  // One choice, "Default": whatever the dialog answers, a dismissal included, clears it.
  item->setOnTap([cp, item] {
    controls::showOptionsDialog(item, fixedText("UA"), QStringList{msg::text("defaultText")},
                                std::nullopt)
        .then([cp](const auto& f) {
          if (f.failed()) f.ignoreFailure();
          cp->update(patchKorvexConfigProvider, [](KorvexConfig k) {
            k.globalUa.reset();
            return k;
          });
        });
  });
  return item;
}

SettingItem* portItem(state::Container& c, QWidget* parent) {
  auto* item = tile(0xe8be, msg::text("port"), {}, parent);
  state::Container* cp = &c;
  followField<KorvexConfig, Int>(
      item, c, patchKorvexConfigProvider, [](const KorvexConfig& k) { return k.mixedPort; },
      [](SettingItem* it, const Int& port) { it->setSubtitle(QString::number(port)); });
  item->setOnTap([cp, item] { openPortsDialog(item->window(), *cp); });
  return item;
}

SettingItem* hostsItem(state::Container& c, QWidget* parent) {
  auto* item = tile(0xe875, fixedText("Hosts"), msg::text("hostsDesc"), parent);
  state::Container* cp = &c;
  item->setOnTap([cp, item] {
    const KorvexConfig k = cp->read(patchKorvexConfigProvider);
    const bool masked = k.dns.useHosts && cp->read(overrideDnsProvider);
    if (masked) {
      OrderedMap<std::string, std::string> shown;
      for (const auto& [key, value] : k.hosts)
        shown.appendUnique(maskHostKey(qs(key)).toStdString(),
                           maskHostValue(qs(value)).toStdString());
      controls::openMapEditorPage(item, fixedText("Hosts"), shown, true, {400, false, {}})
          .then([](const auto& f) {
            if (f.failed()) f.ignoreFailure();
          });
      return;
    }
    controls::openMapEditorPage(item, fixedText("Hosts"), k.hosts, false, {400, false, {}})
        .then([cp](const auto& f) {
          if (f.failed()) return f.ignoreFailure();
          if (!f.get()) return;
          cp->update(patchKorvexConfigProvider, [&](KorvexConfig kc) {
            kc.hosts = *f.get();
            return kc;
          });
        });
  });
  return item;
}

}  // namespace

QWidget* makeBasicConfigPage(state::Container& c) {
  auto [page, body, layout] = pageBody();
  const QString seconds = msg::text("seconds");
  std::vector<QWidget*> tiles;
  tiles.push_back(uaItem(c, body));
  tiles.push_back(inputTile<KorvexConfig>(
      c, patchKorvexConfigProvider, 0xe425, msg::text("keepAliveIntervalDesc"),
      [](const KorvexConfig& k) { return QString::number(k.keepAliveInterval); },
      [seconds](const QString& v) { return v + QLatin1Char(' ') + seconds; },
      validateKeepAliveInterval,
      [](KorvexConfig& k, const QString& v) { k.keepAliveInterval = v.trimmed().toLongLong(); },
      seconds, QStringLiteral("30"), body));
  tiles.push_back(inputTile<AppSettingProps>(
      c, appSettingProvider, 0xe9e4, msg::text("testUrl"),
      [](const AppSettingProps& a) { return qs(a.testUrl); }, {}, validateTestUrl,
      [](AppSettingProps& a, const QString& v) { a.testUrl = v.toStdString(); }, {},
      qs(AppSettingProps::defaultTestUrl()), body));
  tiles.push_back(portItem(c, body));
  tiles.push_back(hostsItem(c, body));
  tiles.push_back(korvexSwitch(
      c, 0xe80d, fixedText("IPv6"), msg::text("ipv6Desc"),
      [](const KorvexConfig& k) { return k.ipv6; }, [](KorvexConfig& k, bool v) { k.ipv6 = v; },
      body));
  tiles.push_back(korvexSwitch(
      c, 0xe1ba, msg::text("allowLan"), msg::text("allowLanDesc"),
      [](const KorvexConfig& k) { return k.allowLan; },
      [](KorvexConfig& k, bool v) { k.allowLan = v; }, body));
  tiles.push_back(korvexSwitch(
      c, 0xe8b5, msg::text("unifiedDelay"), msg::text("unifiedDelayDesc"),
      [](const KorvexConfig& k) { return k.unifiedDelay; },
      [](KorvexConfig& k, bool v) { k.unifiedDelay = v; }, body));
  tiles.push_back(switchTile<NetworkProps>(
      c, networkSettingProvider, 0xe875, msg::text("appendSystemDns"),
      msg::text("appendSystemDnsTip"), [](const NetworkProps& n) { return n.appendSystemDns; },
      [](NetworkProps& n, bool v) { n.appendSystemDns = v; }, body));
  tiles.push_back(korvexSwitch(
      c, 0xe8b6, msg::text("findProcessMode"), msg::text("findProcessModeDesc"),
      [](const KorvexConfig& k) { return k.findProcessMode == FindProcessMode::always; },
      [](KorvexConfig& k, bool v) {
        k.findProcessMode = v ? FindProcessMode::always : FindProcessMode::off;
      },
      body));
  tiles.push_back(korvexSwitch(
      c, 0xe8d4, msg::text("tcpConcurrent"), msg::text("tcpConcurrentDesc"),
      [](const KorvexConfig& k) { return k.tcpConcurrent; },
      [](KorvexConfig& k, bool v) { k.tcpConcurrent = v; }, body));
  tiles.push_back(korvexSwitch(
      c, 0xe322, msg::text("geodataLoader"), msg::text("geodataLoaderDesc"),
      [](const KorvexConfig& k) { return k.geodataLoader == GeodataLoader::memconservative; },
      [](KorvexConfig& k, bool v) {
        k.geodataLoader = v ? GeodataLoader::memconservative : GeodataLoader::standard;
      },
      body));
  buildSection(layout, {}, tiles);
  layout->addStretch(1);
  return page;
}

namespace {

// ---- Network ----

SettingItem* systemProxyItem(state::Container& c, QWidget* parent) {
  return switchTile<NetworkProps>(
      c, networkSettingProvider, 0xe8c0, msg::text("systemProxy"), msg::text("systemProxyDesc"),
      [](const NetworkProps& n) { return n.systemProxy; },
      [](NetworkProps& n, bool v) { n.systemProxy = v; }, parent);
}

SettingItem* bypassDomainItem(state::Container& c, QWidget* parent) {
  return listTile<NetworkProps>(
      c, networkSettingProvider, 0xe14b, msg::text("bypassDomain"), msg::text("bypassDomainDesc"),
      msg::text("bypassDomain"), [](const NetworkProps& n) { return n.bypassDomain; },
      [](NetworkProps& n, std::vector<std::string> v) { n.bypassDomain = std::move(v); }, false,
      parent);
}

SettingItem* tunItem(state::Container& c, QWidget* parent) {
  return korvexSwitch(
      c, 0xe8b8, msg::text("tun"), msg::text("tunDesc"),
      [](const KorvexConfig& k) { return k.tun.enable; },
      [](KorvexConfig& k, bool v) { k.tun.enable = v; }, parent);
}

SettingItem* tunStackItem(state::Container& c, QWidget* parent) {
  return optionsTile<KorvexConfig, TunStack>(
      c, patchKorvexConfigProvider, 0xe1db, msg::text("stackMode"), allOf<TunStack>(),
      [](const TunStack& s) { return nameOf(s); },
      [](const KorvexConfig& k) { return k.tun.stack; },
      [](KorvexConfig& k, const TunStack& s) { k.tun.stack = s; }, parent);
}

SettingItem* vpnSwitch(state::Container& c, const QString& title, const QString& desc,
                       bool VpnProps::*field, QWidget* parent) {
  return switchTile<VpnProps>(
      c, vpnSettingProvider, 0xe0da, title, desc, [field](const VpnProps& v) { return v.*field; },
      [field](VpnProps& v, bool on) { v.*field = on; }, parent);
}

}  // namespace

QWidget* makeNetworkPage(state::Container& c) {
  auto [page, body, layout] = pageBody();
  auto* guard = switchTile<NetworkProps>(
      c, networkSettingProvider, 0xe32a, msg::text("proxyGuard"), msg::text("proxyGuardDesc"),
      [](const NetworkProps& n) { return n.enableProxyGuard; },
      [](NetworkProps& n, bool v) { n.enableProxyGuard = v; }, body);
  const QString seconds = msg::text("seconds");
  auto* interval = inputTile<NetworkProps>(
      c, networkSettingProvider, 0xe425, msg::text("proxyGuardInterval"),
      [](const NetworkProps& n) { return QString::number(n.proxyGuardDuration); },
      [seconds](const QString& v) { return v + QLatin1Char(' ') + seconds; }, validateGuardInterval,
      [](NetworkProps& n, const QString& v) {
        n.proxyGuardDuration = clampGuardInterval(v.trimmed().toLongLong());
      },
      seconds, QStringLiteral("30"), body);
  // Shown only while the guard is on.
  followField<NetworkProps, bool>(
      interval, c, networkSettingProvider, [](const NetworkProps& n) { return n.enableProxyGuard; },
      [](SettingItem* it, const bool& on) { it->setVisible(on); });
  buildSection(layout, msg::text("system"),
               {systemProxyItem(c, body), guard, interval, bypassDomainItem(c, body)});
  buildSection(layout, msg::text("options"), {tunItem(c, body), tunStackItem(c, body)});
  layout->addStretch(1);
  return page;
}

QWidget* makeDashboardSheet(state::Container& c, DashboardSheet sheet) {
  auto [page, body, layout] = pageBody();
  std::vector<QWidget*> tiles;
  switch (sheet) {
    case DashboardSheet::tun:
      tiles = {tunItem(c, body), tunStackItem(c, body)};
      break;
    case DashboardSheet::systemProxy:
      tiles = {systemProxyItem(c, body), bypassDomainItem(c, body)};
      break;
    case DashboardSheet::vpn:
      tiles = {vpnSwitch(c, fixedText("VPN"), msg::text("vpnEnableDesc"), &VpnProps::enable, body),
               vpnSwitch(c, msg::text("systemProxy"), msg::text("systemProxyDesc"),
                         &VpnProps::systemProxy, body),
               tunStackItem(c, body)};
      break;
  }
  buildSection(layout, {}, tiles);
  layout->addStretch(1);
  return page;
}

// ---- DNS ----

namespace {

SettingItem* dnsTextTile(state::Container& c, const char* key, std::string Dns::*field,
                         QWidget* parent) {
  const QString title = msg::text(key);
  return inputTile<KorvexConfig>(
      c, patchKorvexConfigProvider, 0, title,
      [field](const KorvexConfig& k) { return qs(k.dns.*field); }, {},
      [title](const QString& t) { return notEmpty(title, t); },
      [field](KorvexConfig& k, const QString& v) { k.dns.*field = v.toStdString(); }, {},
      std::nullopt, parent);
}

SettingItem* nameserverPolicyTile(state::Container& c, QWidget* parent) {
  auto* policy = tile(0, msg::text("nameserverPolicy"), msg::text("nameserverPolicyDesc"), parent);
  state::Container* cp = &c;
  policy->setOnTap([cp, policy] {
    controls::openMapEditorPage(policy, msg::text("nameserverPolicy"),
                                cp->read(patchKorvexConfigProvider).dns.nameserverPolicy, false,
                                {400, false, {}})
        .then([cp](const auto& f) {
          if (f.failed()) return f.ignoreFailure();
          if (!f.get()) return;
          cp->update(patchKorvexConfigProvider, [&](KorvexConfig k) {
            k.dns.nameserverPolicy = *f.get();
            return k;
          });
        });
  });
  return policy;
}

// The DNS tiles below the first screen: the rest of "Options" and the fallback filter.
void buildDnsTilesBelow(state::Container& c, QVBoxLayout* layout) {
  QWidget* body = layout->parentWidget();
  buildSection(layout, {},
               {dnsTextTile(c, "fakeipRange", &Dns::fakeIpRange, body),
                dnsListTile(c, "fakeipFilter", nullptr, &Dns::fakeIpFilter, true, body),
                dnsListTile(c, "defaultNameserver", "defaultNameserverDesc",
                            &Dns::defaultNameserver, false, body),
                nameserverPolicyTile(c, body),
                dnsListTile(c, "nameserver", "nameserverDesc", &Dns::nameserver, false, body),
                dnsListTile(c, "fallback", "fallbackDesc", &Dns::fallback, false, body),
                dnsListTile(c, "proxyNameserver", "proxyNameserverDesc",
                            &Dns::proxyServerNameserver, false, body)});
  const QString geoipCode = msg::text("geoipCode");
  buildSection(layout, msg::text("fallbackFilter"),
               {korvexSwitch(
                    c, 0, fixedText("Geoip"), {},
                    [](const KorvexConfig& k) { return k.dns.fallbackFilter.geoip; },
                    [](KorvexConfig& k, bool v) { k.dns.fallbackFilter.geoip = v; }, body),
                inputTile<KorvexConfig>(
                    c, patchKorvexConfigProvider, 0, geoipCode,
                    [](const KorvexConfig& k) { return qs(k.dns.fallbackFilter.geoipCode); }, {},
                    [geoipCode](const QString& t) { return notEmpty(geoipCode, t); },
                    [](KorvexConfig& k, const QString& v) {
                      k.dns.fallbackFilter.geoipCode = v.toStdString();
                    },
                    {}, std::nullopt, body),
                filterListTile(c, fixedText("Geosite"), &FallbackFilter::geosite, true, body),
                filterListTile(c, msg::text("ipcidr"), &FallbackFilter::ipcidr, false, body),
                filterListTile(c, msg::text("domain"), &FallbackFilter::domain, false, body)});
}

// Runs `build` once `watched` has painted its first frame (a page's further tiles).
class AfterFirstPaint : public QObject {
 public:
  AfterFirstPaint(QWidget* watched, std::function<void()> build)
      : QObject(watched), build_(std::move(build)) {
    watched->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, watched, std::move(build_));
      deleteLater();
    }
    return false;
  }

 private:
  std::function<void()> build_;
};

}  // namespace

QWidget* makeDnsPage(state::Container& c) {
  auto [page, body, layout] = pageBody();
  layout->addWidget(switchTile<bool>(
      c, overrideDnsProvider, 0, msg::text("overrideDns"), msg::text("overrideDnsDesc"),
      [](const bool& on) { return on; }, [](bool& on, bool v) { on = v; }, body));
  buildSection(
      layout, msg::text("options"),
      {dnsSwitch(c, msg::text("status"), msg::text("statusDesc"), &Dns::enable, body),
       dnsTextTile(c, "listen", &Dns::listen, body),
       dnsSwitch(c, msg::text("useHosts"), {}, &Dns::useHosts, body),
       dnsSwitch(c, msg::text("useSystemHosts"), {}, &Dns::useSystemHosts, body),
       dnsSwitch(c, fixedText("IPv6"), {}, &Dns::ipv6, body),
       dnsSwitch(c, msg::text("respectRules"), msg::text("respectRulesDesc"), &Dns::respectRules,
                 body),
       dnsSwitch(c, fixedText("PreferH3"), msg::text("preferH3Desc"), &Dns::preferH3, body),
       optionsTile<KorvexConfig, DnsMode>(
           c, patchKorvexConfigProvider, 0, msg::text("dnsMode"), allOf<DnsMode>(),
           [](const DnsMode& m) { return nameOf(m); },
           [](const KorvexConfig& k) { return k.dns.enhancedMode; },
           [](KorvexConfig& k, const DnsMode& m) { k.dns.enhancedMode = m; }, body)});
  // The list is built lazily: what fills the first screen at once, the rest once the page has
  // painted its first frame.
  auto* below = new QWidget(body);
  auto* belowLayout = new QVBoxLayout(below);
  belowLayout->setContentsMargins(0, 0, 0, 0);
  belowLayout->setSpacing(0);
  layout->addWidget(below);
  layout->addStretch(1);
  state::Container* cp = &c;
  new AfterFirstPaint(body, [cp, belowLayout] { buildDnsTilesBelow(*cp, belowLayout); });
  return page;
}

QList<QWidget*> dnsPageActions(state::Container& c, QWidget* page) {
  auto* reset = controls::makeActionButton(controls::glyph::kReplay, msg::text("reset"));
  state::Container* cp = &c;
  QObject::connect(reset, &QToolButton::clicked, reset, [cp, page] {
    controls::showMessageDialog(page, msg::text("resetTip"), msg::text("reset"))
        .then([cp](const async::Future<bool>& f) {
          if (f.failed()) return f.ignoreFailure();
          if (!f.get()) return;
          cp->update(patchKorvexConfigProvider, [](KorvexConfig k) {
            k.dns = Dns{};
            return k;
          });
        });
  });
  return {reset};
}

// ---- Application ----

QWidget* makeApplicationPage(state::Container& c) {
  auto [page, body, layout] = pageBody();
  buildSection(
      layout, {},
      {appSwitch(c, 0xe879, "minimizeOnExit", "minimizeOnExitDesc",
                 &AppSettingProps::minimizeOnExit, body),
       appSwitch(c, 0xe8f4, "autoLaunch", "autoLaunchDesc", &AppSettingProps::autoLaunch, body),
       appSwitch(c, 0xe8f5, "silentLaunch", "silentLaunchDesc", &AppSettingProps::silentLaunch,
                 body),
       appSwitch(c, 0xe037, "autoRun", "autoRunDesc", &AppSettingProps::autoRun, body),
       appSwitch(c, 0xe8d5, "tabAnimation", "tabAnimationDesc", &AppSettingProps::isAnimateToPage,
                 body),
       appSwitch(c, 0xe5cd, "autoCloseConnections", "autoCloseConnectionsDesc",
                 &AppSettingProps::closeConnections, body),
       appSwitch(c, 0xe6e1, "onlyStatisticsProxy", "onlyStatisticsProxyDesc",
                 &AppSettingProps::onlyStatisticsProxy, body),
       appSwitch(c, 0xe923, "autoCheckUpdate", "autoCheckUpdateDesc",
                 &AppSettingProps::autoCheckUpdate, body)});
  layout->addStretch(1);
  return page;
}

// ---- Ports dialog ----

namespace {
const char* const kPortLabels[] = {"mixedPort", "port", "socksPort", "redirPort", "tproxyPort"};

std::vector<QString> portLabels() {
  std::vector<QString> out;
  for (const char* key : kPortLabels) out.push_back(msg::text(key));
  return out;
}
}  // namespace

PortsDialog::PortsDialog(state::Container& c, std::function<void()> close, QWidget* parent)
    : QWidget(parent), c_(c), close_(std::move(close)) {
  const PortValues v = selectPorts(c.read(patchKorvexConfigProvider));
  const Int values[] = {v.mixedPort, v.port, v.socksPort, v.redirPort, v.tproxyPort};
  fieldsBox_ = new QWidget(this);
  fieldsBox_->installEventFilter(this);
  auto* column = new QVBoxLayout(fieldsBox_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(24);
  grow_.setDuration(200);
  // The ease-out quadratic curve: control points (0.25, 0.46) and (0.45, 0.94).
  QEasingCurve easeOutQuad(QEasingCurve::BezierSpline);
  easeOutQuad.addCubicBezierSegment({0.25, 0.46}, {0.45, 0.94}, {1.0, 1.0});
  grow_.setEasingCurve(easeOutQuad);
  connect(&grow_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    shownHeight_ = v.toInt();
    updateGeometry();
  });
  connect(&grow_, &QVariantAnimation::finished, this, [this] {
    // Folded: the four rows go once the dialog no longer shows them.
    for (std::size_t i = 1; i < rows_.size(); ++i) rows_[i]->setVisible(expanded_);
    shownHeight_ = -1;
    updateGeometry();
    placeFields();
  });
  const auto labels = portLabels();
  for (std::size_t i = 0; i < 5; ++i) {
    auto* row = new QWidget(fieldsBox_);
    auto* rowLayout = new QVBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(labels[i], row);
    auto* field = new QLineEdit(QString::number(values[i]), row);
    field->setAccessibleName(labels[i]);
    auto* error = new QLabel(row);
    error->setForegroundRole(QPalette::BrightText);
    error->setStyleSheet(QStringLiteral("color: #b3261e"));
    error->hide();
    rowLayout->addWidget(label);
    rowLayout->addWidget(field);
    rowLayout->addWidget(error);
    column->addWidget(row);
    fields_.push_back(field);
    errors_.push_back(error);
    rows_.push_back(row);
    if (i > 0) row->hide();
    connect(field, &QLineEdit::textEdited, this, [this] {
      edited_ = true;
      revalidate();
    });
    connect(field, &QLineEdit::returnPressed, this, [this] { submitPorts(); });
  }
}

QString PortsDialog::error(int i) const {
  return errors_[static_cast<std::size_t>(i)]->text();
}

void PortsDialog::revalidate() {
  std::vector<QString> texts;
  for (QLineEdit* f : fields_) texts.push_back(f->text());
  const auto tips = validatePorts(portLabels(), texts);
  for (std::size_t i = 0; i < tips.size(); ++i) {
    errors_[i]->setText(tips[i]);
    // A hidden field's message shows once the dialog is expanded.
    errors_[i]->setVisible(!tips[i].isEmpty());
  }
}

QSize PortsDialog::sizeHint() const {
  const QSize full = fieldsBox_->sizeHint();
  return {full.width(), shownHeight_ >= 0 ? shownHeight_ : full.height()};
}

bool PortsDialog::eventFilter(QObject* watched, QEvent* event) {
  // A message that shows or goes under a field changes the column's height.
  if (watched == fieldsBox_ && event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    placeFields();
  }
  return QWidget::eventFilter(watched, event);
}

void PortsDialog::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeFields();
}

void PortsDialog::placeFields() {
  fieldsBox_->setGeometry(0, 0, width(), fieldsBox_->sizeHint().height());
}

void PortsDialog::togglePortsExpanded() {
  const int from = sizeHint().height();
  expanded_ = !expanded_;
  for (std::size_t i = 1; i < rows_.size(); ++i) rows_[i]->setVisible(expanded_);
  const int to = fieldsBox_->sizeHint().height();
  // While folding, the rows stay until the dialog has shrunk past them.
  if (!expanded_)
    for (std::size_t i = 1; i < rows_.size(); ++i) rows_[i]->setVisible(true);
  placeFields();
  grow_.stop();
  grow_.setStartValue(from);
  grow_.setEndValue(to);
  shownHeight_ = from;
  grow_.start();
  if (expand_) expand_->setProperty("expanded", expanded_);
}

bool PortsDialog::submitPorts() {
  revalidate();
  std::vector<QString> texts;
  for (QLineEdit* f : fields_) texts.push_back(f->text());
  const auto tips = validatePorts(portLabels(), texts);
  const bool anyFailed =
      std::any_of(tips.begin(), tips.end(), [](const QString& t) { return !t.isEmpty(); });
  // Every field counts, shown or not: a hidden field that fails opens the dialog on it.
  if (anyFailed) {
    bool hiddenFailed = false;
    for (std::size_t i = 1; i < tips.size(); ++i) hiddenFailed |= !tips[i].isEmpty();
    if (hiddenFailed && !expanded_) togglePortsExpanded();
    return false;
  }
  const PortValues ports{texts[0].trimmed().toLongLong(), texts[1].trimmed().toLongLong(),
                         texts[2].trimmed().toLongLong(), texts[3].trimmed().toLongLong(),
                         texts[4].trimmed().toLongLong()};
  c_.update(patchKorvexConfigProvider,
            [&](KorvexConfig k) { return withPorts(std::move(k), ports); });
  if (close_) close_();
  return true;
}

void PortsDialog::confirmResetPorts() {
  QPointer<PortsDialog> self(this);
  state::Container* cp = &c_;
  auto close = close_;
  controls::showMessageDialog(this, msg::text("resetTip")).then([self, cp, close](const auto& f) {
    if (f.failed()) return f.ignoreFailure();
    if (!f.get()) return;
    cp->update(patchKorvexConfigProvider,
               [](KorvexConfig k) { return withPorts(std::move(k), kResetPortValues); });
    if (self && close) close();
  });
}

void openPortsDialog(QWidget* context, state::Container& c) {
  controls::showAppModal<int>(context, [&c](QWidget* parent, const controls::ModalAnswer<int>& a) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    auto* dialog = new PortsDialog(
        c, [a] { a.close(0); }, body);
    column->addWidget(dialog);
    auto* expand = new QToolButton;
    expand->setAccessibleName(QStringLiteral("expand"));
    expand->setMinimumSize(40, 40);
    auto* arrow = new controls::ExpandArrowIcon(false, expand);
    arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* arrowRow = new QHBoxLayout(expand);
    arrowRow->setContentsMargins(0, 0, 0, 0);
    arrowRow->addWidget(arrow, 0, Qt::AlignCenter);
    QObject::connect(expand, &QToolButton::clicked, dialog, [dialog, arrow] {
      dialog->togglePortsExpanded();
      arrow->setExpanded(dialog->expanded());
    });
    auto* reset = new QPushButton(msg::text("reset"));
    QObject::connect(reset, &QPushButton::clicked, dialog,
                     [dialog] { dialog->confirmResetPorts(); });
    auto* submit = new QPushButton(msg::text("submit"));
    QObject::connect(submit, &QPushButton::clicked, dialog, [dialog] { dialog->submitPorts(); });
    return controls::makeDialogCard(parent, msg::text("port"), body, {expand, reset, submit});
  }).then([](const auto& f) {
    if (f.failed()) f.ignoreFailure();
  });
}

// ---- About ----

AboutPage::AboutPage(SettingsServices services, QWidget* parent)
    : QWidget(parent),
      s_(std::move(services)),
      counter_([] { return QDateTime::currentMSecsSinceEpoch(); }) {
  auto [page, body, layout] = pageBody();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(page);
  auto* header = new QFrame(body);
  header->setMinimumHeight(200);
  header->setObjectName(QStringLiteral("aboutHeader"));
  auto* headerLayout = new QVBoxLayout(header);
  headerLayout->setAlignment(Qt::AlignCenter);
  auto* badge = new QLabel(QStringLiteral("V") + qs(s_.version), header);
  badge->setObjectName(QStringLiteral("versionBadge"));
  badge->setAccessibleName(badge->text());
  badge->setAlignment(Qt::AlignCenter);
  badge->setStyleSheet(
      QStringLiteral("#versionBadge { border: 1px solid palette(mid); border-radius: 8px;"
                     " padding: 6px 14px; font-weight: 600; }"));
  badge->installEventFilter(this);
  badge_ = badge;
  auto* desc = new QLabel(msg::text("desc"), header);
  desc->setWordWrap(true);
  desc->setAlignment(Qt::AlignCenter);
  headerLayout->addWidget(badge, 0, Qt::AlignHCenter);
  headerLayout->addSpacing(30);
  headerLayout->addWidget(desc);
  layout->addWidget(header);
  auto* line = new QFrame(body);
  line->setFrameShape(QFrame::HLine);
  layout->addWidget(line);
  auto* check = tile(0xe923, msg::text("checkUpdate"), {}, body);
  check->setOnTap([this] { checkForUpdatesFromAbout(); });
  layout->addWidget(check);
  layout->addStretch(1);
}

bool AboutPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched != badge_) return QWidget::eventFilter(watched, event);
  // The long press: a press held for the toolkit's long-press time, timed on release.
  static constexpr int kLongPressMs = 500;
  if (event->type() == QEvent::MouseButtonPress) {
    badge_->setProperty("pressedAt", QDateTime::currentMSecsSinceEpoch());
    return true;
  }
  if (event->type() == QEvent::MouseButtonRelease) {
    const qint64 held =
        QDateTime::currentMSecsSinceEpoch() - badge_->property("pressedAt").toLongLong();
    if (held >= kLongPressMs) {
      counter_.longPress();
    } else if (counter_.tap()) {
      enableDeveloperMode();
    }
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void AboutPage::enableDeveloperMode() {
  s_.container->update(appSettingProvider, [](AppSettingProps a) {
    a.developerMode = true;
    return a;
  });
  if (s_.toast) s_.toast(msg::text("developerModeEnableTip"));
}

void AboutPage::checkForUpdatesFromAbout() {
  if (!isVisible() || !s_.checkForUpdates) return;
  QPointer<AboutPage> self(this);
  auto toast = s_.toast;
  auto latest = s_.showLatest;
  s_.checkForUpdates().then([self, toast, latest](const async::Future<ManualCheckResult>& f) {
    if (!self) {
      if (f.failed()) f.ignoreFailure();
      return;
    }
    std::string reason;
    ManualCheckOutcome outcome = ManualCheckOutcome::error;
    if (f.failed()) {
      reason = async::errorText(f.error());
      f.ignoreFailure();
    } else {
      outcome = manualCheckOutcome(f.get().answered, f.get().newer);
      reason = f.get().reason;
    }
    if (outcome == ManualCheckOutcome::latest && latest) latest();
    if (outcome == ManualCheckOutcome::error && toast)
      toast(msg::text("checkError") + QStringLiteral(": ") + qs(reason));
  });
}

// ---- Developer ----

DeveloperPage::DeveloperPage(SettingsServices services, QWidget* parent)
    : QWidget(parent), s_(std::move(services)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  rebuild();
}

void DeveloperPage::rebuild() {
  delete layout();
  for (QObject* child : children())
    if (child->isWidgetType()) static_cast<QWidget*>(child)->deleteLater();
  auto [page, body, layout] = pageBody();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(page);
  state::Container& c = *s_.container;
  layout->addWidget(
      appSwitch(c, 0xe868, "developerMode", nullptr, &AppSettingProps::developerMode, body));
  layout->addSpacing(16);
  std::vector<QWidget*> tiles;
  tiles.push_back(appSwitch(c, 0xe8ee, "logcat", "logcatDesc", &AppSettingProps::openLogs, body));
  tiles.push_back(optionsTile<KorvexConfig, LogLevel>(
      c, patchKorvexConfigProvider, 0xe8d2, msg::text("logLevel"), allOf<LogLevel>(),
      [](const LogLevel& l) { return nameOf(l); }, [](const KorvexConfig& k) { return k.logLevel; },
      [](KorvexConfig& k, const LogLevel& l) { k.logLevel = l; }, body));
  auto* message = tile(0xe0c9, msg::text("messageTest"), {}, body);
  auto toast = s_.toast;
  message->setOnTap([toast] {
    if (toast) toast(msg::text("messageTestTip"));
  });
  tiles.push_back(message);
  auto* logs = tile(0xe873, msg::text("logsTest"), {}, body);
  logs->setOnTap([this] { fillTestLogs(); });
  tiles.push_back(logs);
  if (globalState().isPreRelease) {
    auto* crash = tile(0xe000, msg::text("crashTest"), {}, body);
    CoreController* core = s_.core;
    crash->setOnTap([crash, core] {
      controls::showMessageDialog(crash, msg::text("confirmForceCrashCore"))
          .then([core](const async::Future<bool>& f) {
            if (f.failed()) return f.ignoreFailure();
            if (f.get() && core)
              core->crash().then([](const auto& r) {
                if (r.failed()) r.ignoreFailure();
              });
          });
    });
    tiles.push_back(crash);
  }
  auto* clear = tile(0xe872, msg::text("clearData"), {}, body);
  QPointer<DeveloperPage> self(this);
  clear->setOnTap([self, clear] {
    controls::showMessageDialog(clear, msg::text("confirmClearAllData"))
        .then([self](const async::Future<bool>& f) {
          if (f.failed()) return f.ignoreFailure();
          if (f.get() && self)
            self->clearAllData().then([](const auto& r) {
              if (r.failed()) r.ignoreFailure();
            });
        });
  });
  tiles.push_back(clear);
  auto* prune = tile(0xe0b8, msg::text("pruneCache"), {}, body);
  prune->setOnTap([self] {
    if (self)
      self->pruneCache().then([](const auto& r) {
        if (r.failed()) {
          logApp("prune cache: " + async::errorText(r.error()), AppLogLevel::warning);
          r.ignoreFailure();
        }
      });
  });
  tiles.push_back(prune);
  buildSection(layout, msg::text("options"), tiles);
  layout->addStretch(1);
}

void DeveloperPage::fillTestLogs() {
  std::mt19937 random(std::random_device{}());
  BoundedList<Log> lines = s_.container->read(logsProvider);
  // One update for the burst: the list keeps the last 1000 lines, so it holds the new ones.
  for (int i = 0; i < 1000; ++i)
    lines = lines.added(
        Log{LogLevel::info, maskLogText(testLogLine(i, random)), home::nowDateTimeText()});
  s_.container->set(logsProvider, std::move(lines));
}

async::Future<void> DeveloperPage::pruneCache() {
  state::Container& c = *s_.container;
  std::vector<Int> profileIds;
  for (const Profile& p : c.read(profilesProvider)) profileIds.push_back(p.id);
  std::vector<Int> scriptIds;
  if (const auto scripts = c.read(scriptsProvider); scripts.hasData() && scripts.value)
    for (const Script& s : *scripts.value) scriptIds.push_back(s.id);
  const std::string profiles = (std::filesystem::path(s_.home) / kProfilesDirName).string();
  const std::string scripts = (std::filesystem::path(s_.home) / kScriptsDirName).string();
  const auto orphans = findOrphanedFiles(profiles, scripts, profileIds, scriptIds);
  if (orphans.empty() || !s_.core) co_return;
  std::vector<async::Future<std::string>> replies;
  for (const std::string& path : orphans) replies.push_back(s_.core->deleteFile(path));
  std::string firstError;
  for (auto& reply : replies) {
    const std::string text = co_await reply;
    if (!text.empty() && firstError.empty()) firstError = text;
  }
  if (!firstError.empty()) throw std::runtime_error(firstError);
}

async::Future<void> DeveloperPage::clearAllData() {
  SettingsServices s = s_;
  // The sign-in secrets, the WebDAV password and the chain proxies' entries, named by their
  // ids, which the preferences hold: after the clean-up the app starts as on first use.
  std::vector<std::string> credentialKeys{webdavPasswordEntry, panel::kAuthTokenKey,
                                          panel::kPasswordKey};
  if (s.preferences && s.credentials) {
    const LandingProxySettings landing =
        co_await loadLandingProxySettings(*s.preferences, *s.credentials);
    for (const auto& item : landing.items) credentialKeys.push_back(landingCredentialKey(item.id));
  }
  if (s.preferences) s.preferences->clear();
  logApp("clear preferences");
  if (s.database) s.database->close();
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(s.home) / "database.sqlite", ec);
  // Locally and without following links: a link in the profiles directory goes itself,
  // never what it points to.
  for (const std::string& failure :
       clearDirectoryContents((std::filesystem::path(s.home) / kProfilesDirName).string(), s.home))
    logApp("clear data: " + failure, AppLogLevel::warning);
  if (s.credentials) {
    for (const std::string& key : credentialKeys) {
      async::Promise<void> removed;
      s.credentials->remove(key,
                            [removed](CredentialStore::WriteResult) mutable { removed.set(); });
      co_await removed.future();
    }
  }
  if (s.preferences) {
    s.preferences->clear();
    s.preferences->flush();
  }
  if (s.exit) s.exit();
}

// ---- Tools page entries ----

namespace {

controls::OpenPageDelegate pageDelegate(const char* titleKey, int width,
                                        std::function<QWidget*()> make,
                                        std::function<QList<QWidget*>(QWidget*)> actions = {}) {
  return home::openPageDelegate(msg::text(titleKey), width, std::move(make), std::move(actions));
}

}  // namespace

std::vector<std::function<QWidget*(QWidget* parent)>> toolsSettingsEntries(SettingsServices s) {
  state::Container* c = s.container;
  return {
      [](QWidget* parent) -> QWidget* {
        // The tool unlocks loopback for Windows store apps; there is nothing like it here.
        auto* item = tile(0xe8ac, msg::text("loopback"),
                          msg::text("loopbackDesc") + QStringLiteral(" (Windows)"), parent);
        item->setEnabled(false);
        return item;
      },
      [c](QWidget* parent) -> QWidget* {
        return new SettingItem(
            ui::theme::glyphIcon(0xe8b8), msg::text("basicConfig"), msg::text("basicConfigDesc"),
            pageDelegate("basicConfig", 400, [c] { return makeBasicConfigPage(*c); }), parent);
      },
      [c](QWidget* parent) -> QWidget* {
        return new SettingItem(
            ui::theme::glyphIcon(0xe5c3), msg::text("application"), msg::text("applicationDesc"),
            pageDelegate("application", 400, [c] { return makeApplicationPage(*c); }), parent);
      }};
}

QWidget* makeOtherSection(SettingsServices s, QWidget* parent) {
  auto* section = new QWidget(parent);
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* developer = new SettingItem(
      ui::theme::glyphIcon(0xe868), msg::text("developerMode"), {},
      pageDelegate("developerMode", 400, [s] { return new DeveloperPage(s); }), section);
  auto* about =
      new SettingItem(ui::theme::glyphIcon(0xe88e), msg::text("about"), {},
                      pageDelegate("about", 350, [s] { return new AboutPage(s); }), section);
  buildSection(layout, msg::text("other"), {developer, about});
  // The developer entry comes and goes with developer mode while the page is open.
  followField<AppSettingProps, bool>(
      developer, *s.container, appSettingProvider,
      [](const AppSettingProps& a) { return a.developerMode; },
      [](SettingItem* it, const bool& on) { it->setVisible(on); });
  return section;
}

std::vector<std::function<QWidget*(QWidget* parent)>> advancedConfigEntries(state::Container& c) {
  state::Container* cp = &c;
  return {[cp](QWidget* parent) -> QWidget* {
            return new SettingItem(
                ui::theme::glyphIcon(0xe80d), msg::text("network"), msg::text("networkDesc"),
                pageDelegate("network", 400, [cp] { return makeNetworkPage(*cp); }), parent);
          },
          [cp](QWidget* parent) -> QWidget* {
            return new SettingItem(ui::theme::glyphIcon(0xe875), fixedText("DNS"),
                                   msg::text("dnsDesc"),
                                   home::openPageDelegate(
                                       fixedText("DNS"), 400, [cp] { return makeDnsPage(*cp); },
                                       [cp](QWidget* page) { return dnsPageActions(*cp, page); }),
                                   parent);
          }};
}

}  // namespace tessik::app::settings
