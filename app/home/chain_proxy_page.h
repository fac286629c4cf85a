#pragma once

// The chain proxies: the list of the user's own SOCKS5 or HTTP proxies behind every node, at
// most one of them active, and the editor of one entry. Every change is stored at once; a
// change of the active entry restarts the core, whose next setup routes through it.
//
// Threads: the event loop's thread.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <functional>
#include <memory>
#include <optional>

#include "controls/app_modal.h"
#include "core/landing_proxy.h"

namespace tessik::app::home {

// The reason a field is refused, or the empty text.
QString validateLandingProxyServer(const QString& text);
QString validateLandingProxyPort(const QString& text);
// The card's title (the label, else address:port) and its subtitle.
QString landingProxyTitle(const LandingProxy& p);
QString landingProxySubtitle(const LandingProxy& p);

struct ChainProxyActions {
  std::function<async::Future<LandingProxySettings>()> load;
  std::function<async::Future<void>(LandingProxySettings)> save;
  std::function<async::Future<void>()> restartCore;
  // The delete confirmation: true only when confirmed.
  std::function<async::Future<bool>(QWidget* context, const QString& message)> confirm;
  // The editor of an entry (none: a new one); none when it was closed without saving.
  std::function<async::Future<std::optional<LandingProxy>>(QWidget* context,
                                                           std::optional<LandingProxy> entry)>
      edit;
};

class ChainProxyPage : public QWidget {
  Q_OBJECT

 public:
  explicit ChainProxyPage(ChainProxyActions actions, QWidget* parent = nullptr);
  ~ChainProxyPage() override;
  // The title bar's "Add", shown once the settings are read.
  QList<QWidget*> actions() const { return {add_}; }

  bool loading() const { return loading_; }
  const LandingProxySettings& settings() const { return settings_; }
  // The card of the entry with that id, or none (tests, screen readers).
  QWidget* card(const std::string& id) const;

  void add();
  void edit(const std::string& id);
  void toggle(const std::string& id);
  void remove(const std::string& id);

 private:
  void redraw();
  // Stores the settings; a failure is shown and answers false.
  async::Future<bool> store();
  ChainProxyActions actions_;
  LandingProxySettings settings_;
  bool loading_ = true;
  QPushButton* add_ = nullptr;
  QWidget* body_ = nullptr;
  std::map<std::string, QWidget*> cards_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The form of one entry; "Save" answers the entry when every field is valid.
class ChainProxyEditor : public QWidget {
  Q_OBJECT

 public:
  ChainProxyEditor(std::optional<LandingProxy> entry, controls::ModalAnswer<LandingProxy> answer,
                   QWidget* parent = nullptr);
  QList<QWidget*> actions() const { return {save_}; }
  QLineEdit* name() const { return name_; }
  QComboBox* protocol() const { return protocol_; }
  QLineEdit* server() const { return server_; }
  QLineEdit* port() const { return port_; }
  QLineEdit* username() const { return username_; }
  QLineEdit* password() const { return password_; }
  QPushButton* saveButton() const { return save_; }
  QString serverError() const { return serverError_->text(); }
  QString portError() const { return portError_->text(); }
  void submit();

 private:
  bool revalidate(bool all);
  std::optional<LandingProxy> entry_;
  controls::ModalAnswer<LandingProxy> answer_;
  QLineEdit* name_;
  QComboBox* protocol_;
  QLineEdit* server_;
  QLabel* serverError_;
  QLineEdit* port_;
  QLabel* portError_;
  QLineEdit* username_;
  QLineEdit* password_;
  QPushButton* save_;
  bool serverTouched_ = false;
  bool portTouched_ = false;
};

// The editor in a sheet (a page when narrow), 400 wide, titled for adding or editing.
async::Future<std::optional<LandingProxy>> openChainProxyEditor(QWidget* context,
                                                                std::optional<LandingProxy> entry);

}  // namespace tessik::app::home
