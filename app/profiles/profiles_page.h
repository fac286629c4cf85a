#pragma once

// The profiles: one card per profile with its usage, expiry and last update; a tap makes it
// the current one; update, edit and remove on the card; adding by URL or from a file in a
// sheet that shows the download and its failure in place.
//
// Threads: the event loop's thread.

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "controls/app_modal.h"
#include "profiles/subscription.h"

namespace tessik::app::profiles {

// "Used 1.2 GB/10 GB · Expiration time 2027-01-01", or "" when the server reported nothing.
QString usageText(const std::optional<SubscriptionInfo>& info);

struct ProfileActions {
  ProfileServices services;
  // Removes a profile with its file and providers (stopping the proxy with the last one).
  std::function<async::Future<void>(Int id)> remove;
  // Picks a file to import; none when the user cancelled. None: a file dialog.
  std::function<std::optional<QString>(QWidget* parent)> pickFile;
};

class ProfileCard : public QFrame {
  Q_OBJECT

 public:
  ProfileCard(const Profile& profile, bool current, bool updating, QWidget* parent = nullptr);
  Int id() const { return id_; }
  QPushButton* updateButton() const { return update_; }
  QPushButton* editButton() const { return edit_; }
  QPushButton* removeButton() const { return remove_; }
  std::function<void()> onTap;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  Int id_;
  QPushButton* update_;
  QPushButton* edit_;
  QPushButton* remove_;
};

class ProfilesPage : public QWidget {
  Q_OBJECT

 public:
  ProfilesPage(state::Container& c, ProfileActions actions, QWidget* parent = nullptr);
  ~ProfilesPage() override;
  // The title-bar actions: add.
  QList<QWidget*> actions() const { return {add_}; }
  std::vector<ProfileCard*> cards() const;

  void openAddSheet();
  void switchTo(Int id);
  void update(Int id);
  void edit(Int id);
  void remove(Int id);

 private:
  void refill();
  std::optional<Profile> find(Int id) const;

  state::Container& c_;
  ProfileActions actions_;
  QWidget* list_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QLabel* empty_ = nullptr;
  QPointer<QToolButton> add_;
  std::vector<state::Subscription> subs_;
  std::map<Int, state::Subscription> updatingSubs_;
};

// The sheet that adds a profile: URL (or a file), an optional name, the download's progress and
// its failure in place. Answers the added profile.
using controls::ModalAnswer;

class AddProfileSheet : public QWidget {
  Q_OBJECT

 public:
  AddProfileSheet(ProfileActions actions, ModalAnswer<Profile> answer, QWidget* parent = nullptr);
  QLineEdit* urlField() const { return url_; }
  QLineEdit* nameField() const { return name_; }
  QPushButton* downloadButton() const { return download_; }
  QPushButton* fileButton() const { return file_; }
  QString errorText() const { return error_->text(); }
  bool busy() const { return busy_; }

  void startDownload();
  void importFile(const QString& path);

 private:
  void run(async::Future<Profile> work);
  void setBusy(bool busy);

  ProfileActions actions_;
  ModalAnswer<Profile> answer_;
  QLineEdit* url_;
  QLineEdit* name_;
  QPushButton* download_;
  QPushButton* file_;
  QLabel* status_;
  QLabel* error_;
  bool busy_ = false;
};

}  // namespace tessik::app::profiles
