#pragma once

// The app's end of its web host (web_host_channel.h): the host process starts with the first
// view that needs it and ends with the last one (each view holds the host it runs on). The
// host is found by its fixed name beside the app; a host that cannot start, ends or breaks
// the channel is lost: every view on it hears why, and the next view starts a new one.
//
// Threads: the event loop's thread.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <map>
#include <memory>
#include <vector>

#include "web/web_host_channel.h"

class QLocalServer;
class QLocalSocket;
class QProcess;

namespace tessik::app::web {

// What a view on the host hears: its messages, and the loss of the host.
class WebHostListener {
 public:
  virtual ~WebHostListener() = default;
  virtual void hostMessage(const HostMessage& message) = 0;
  virtual void hostLost(const QString& reason) = 0;
};

class WebHost : public QObject {
 public:
  // The running host, or a new one when none runs or the last one was lost.
  static std::shared_ptr<WebHost> acquire();
  // The process of the running host, none (0) when no host runs (tests, benchmarks).
  static qint64 runningProcessId();

  ~WebHost() override;

  // A view's id on the host; its messages carry it. A lost host tells the listener soon after.
  int attach(WebHostListener* listener);
  void detach(int view);
  // Sent in order once the host is connected; dropped once it is lost.
  void send(const HostMessage& message);
  bool lost() const { return lost_; }
  qint64 processId() const;

 private:
  WebHost();
  void start();
  void accept();
  void read();
  void lose(const QString& reason);

  QLocalServer* server_ = nullptr;
  // Owned by the application object, so it is ended with the app even if this host is not
  // destroyed first; it deletes itself once it has ended after the host let it go.
  QPointer<QProcess> process_;
  QPointer<QLocalSocket> socket_;
  HostMessageReader reader_;
  std::vector<QByteArray> queued_;
  std::map<int, WebHostListener*> listeners_;
  int nextView_ = 0;
  bool lost_ = false;
  QString lostReason_;
};

}  // namespace tessik::app::web
