// bridge: the object the main window's pages reach through the web channel, and the relay of
// desktop-notification clicks. Qt-facing only; the work is done by the Shell (window.cpp).
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace orvanta {

class Shell;

// ShellBridge carries page calls to the shell and answers back: every call carries an id (the
// page load's random key, ":" and a number), and its answer comes as reply(id, ok, JSON text).
// Events arrive as event(name, JSON text).
class ShellBridge : public QObject {
  Q_OBJECT
 public:
  explicit ShellBridge(Shell& shell, QObject* parent = nullptr) : QObject(parent), shell_(shell) {}

 public Q_SLOTS:
  void invoke(const QString& id, const QString& name, const QString& args);
  void openWindow(const QString& id, const QString& url, const QString& options);
  void openExternal(const QString& id, const QString& url);

 Q_SIGNALS:
  void reply(const QString& id, bool ok, const QString& value);
  void event(const QString& name, const QString& payload);

 private:
  Shell& shell_;
};

// NotificationRelay hears the desktop notification server's "ActionInvoked" signal.
class NotificationRelay : public QObject {
  Q_OBJECT
 public:
  explicit NotificationRelay(Shell& shell, QObject* parent = nullptr)
      : QObject(parent), shell_(shell) {}

 public Q_SLOTS:
  void actionInvoked(uint id, const QString& key);

 private:
  Shell& shell_;
};

// HandOffLog stands in for the system's handlers of mail and phone links in probe runs: it
// keeps what would have been opened.
class HandOffLog : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  const QStringList& urls() const { return urls_; }

 public Q_SLOTS:
  void open(const QUrl& url) { urls_ << url.toString(); }

 private:
  QStringList urls_;
};

}  // namespace orvanta
