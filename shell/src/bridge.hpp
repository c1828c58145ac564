// bridge: the object the main window's pages reach through the web channel, and the relay of
// desktop-notification clicks. Qt-facing only; the work is done by the Shell (window.cpp).
#pragma once

#include <QObject>
#include <QString>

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

}  // namespace orvanta
