#include "window.hpp"

#include "asset_scope.hpp"
#include "asset_table.hpp"
#include "bridge.hpp"
#include "call_ice.hpp"
#include "lifecycle.hpp"
#include "page_rules.hpp"
#include "net/net.hpp"
#include "orvanta/lib.hpp"
#include "orvanta_core/json.hpp"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QMimeDatabase>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineHistory>
#include <QWebEngineNotification>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// ---- Application context --------------------------------------------------------------------

struct SemVer {
  int major = 0, minor = 0, patch = 0;
};

// AppContext is the fixed data the shell starts from.
struct AppContext {
  QString product = QStringLiteral("Orvanta");
  QString identifier = QStringLiteral("com.orvanta.messenger");
  SemVer version;
  QImage icon;
  QString channel_script;  // the shell's world: the web channel
  QString bridge_script;   // the page's world: shellBridge and the link hook
  const assets::AssetTable* assets = nullptr;
};

SemVer parse_version(const std::string& text) {
  SemVer v;
  if (std::sscanf(text.c_str(), "%d.%d.%d", &v.major, &v.minor, &v.patch) != 3) {
    throw std::runtime_error("version " + text + " is not a semantic version");
  }
  return v;
}

QString read_resource(const QString& name) {
  QFile f(name);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("missing resource " + name.toStdString());
  return QString::fromUtf8(f.readAll());
}

AppContext build_context() {
  AppContext c;
  c.version = parse_version("0.1.0");
  c.icon = QImage(QStringLiteral(":/orvanta/icon-256.png"))
               .convertToFormat(QImage::Format_RGBA8888);
  // Each script runs inside a function of its own: nothing of it is global but shellBridge.
  c.channel_script = QStringLiteral("(function () {\n") +
                     read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                     QStringLiteral("\n") + read_resource(QStringLiteral(":/orvanta/channel.js")) +
                     QStringLiteral("\n})();\n");
  c.bridge_script = QStringLiteral("(function (callIce) {\n") +
                    read_resource(QStringLiteral(":/orvanta/bridge.js")) + QStringLiteral("\n})(") +
                    QString::fromStdString(call_ice_json()) + QStringLiteral(");\n");
  c.assets = &assets::embedded_assets();
  return c;
}

// build_context_on_big_stack builds the context on a thread with an 8 MiB stack; exits 101 on
// failure.
AppContext build_context_on_big_stack() {
  struct Job {
    std::optional<AppContext> context;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->context = build_context();
        } catch (const std::exception& e) {
          j->error = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed while being created: %s\n",
                 job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

void register_schemes() {
  const auto flags = QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled;
  QWebEngineUrlScheme app(kAppScheme);
  app.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  app.setFlags(flags);
  QWebEngineUrlScheme::registerScheme(app);
  QWebEngineUrlScheme asset(QByteArray(kAssetScheme.data(), qsizetype(kAssetScheme.size())));
  asset.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  asset.setFlags(flags);
  QWebEngineUrlScheme::registerScheme(asset);
}

// kChannelWorld is the script world of the web channel, apart from the page's.
constexpr quint32 kChannelWorld = QWebEngineScript::ApplicationWorld;

bool is_app_url(const QUrl& url) {
  return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost);
}

QString to_qstring(std::string_view s) {
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::string json_text(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- Scheme handlers ------------------------------------------------------------------------

// AppSchemeHandler serves the pages out of the asset table.
class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  AppSchemeHandler(const assets::AssetTable& table, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), table_(table) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    if (job->requestUrl().host() != QLatin1String(kAppHost)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    const QByteArray path = job->requestUrl().path(QUrl::FullyEncoded).toUtf8();
    auto served = assets::serve_app_path(table_, std::string_view(path.data(), path.size()));
    if (!served) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(served->bytes.data(), qsizetype(served->bytes.size())));
    buffer->open(QIODevice::ReadOnly);
    const auto type = assets::content_type(served->key);
    job->reply(QByteArray(type.data(), qsizetype(type.size())), buffer);
  }

 private:
  const assets::AssetTable& table_;
};

// AssetSchemeHandler serves local media files inside the media folders, to app pages only. A
// seekable file lets the engine answer Range requests with 206.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(fs::path app_dir, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), app_dir_(std::move(app_dir)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl initiator = job->initiator();
    if (job->requestUrl().host() != to_qstring(kAssetHost) ||
        (initiator.isValid() && initiator.scheme() != QLatin1String(kAppScheme))) {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    const QByteArray path = job->requestUrl().path(QUrl::FullyEncoded).toUtf8();
    auto file = resolve_asset_path(app_dir_, std::string_view(path.data(), path.size()));
    if (!file) {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    auto* f = new QFile(QString::fromStdString(file->string()), job);
    if (!f->open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    const QString mime = QMimeDatabase().mimeTypeForFile(f->fileName()).name();
    job->reply(mime.toUtf8(), f);
  }

 private:
  fs::path app_dir_;
};

// ---- Delivering to the GUI thread -----------------------------------------------------------

// GuiQueue runs functions on the GUI thread from any thread until it is closed.
class GuiQueue {
 public:
  explicit GuiQueue(QObject* context) : context_(context) {}
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (context_) QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
  }
  void close() {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
  }

 private:
  std::mutex mutex_;
  QObject* context_;
};

// QtEmitter hands the back end's events to the bridge on the GUI thread.
class QtEmitter final : public EventEmitter {
 public:
  explicit QtEmitter(std::shared_ptr<GuiQueue> queue) : queue_(std::move(queue)) {}
  void set_bridge(ShellBridge* bridge) { bridge_ = bridge; }
  void emit(std::string_view event, const Json& payload) noexcept override {
    try {
      QString name = to_qstring(event);
      QString text = QString::fromStdString(json_text(payload));
      queue_->post([this, name = std::move(name), text = std::move(text)] {
        if (bridge_) Q_EMIT bridge_->event(name, text);
      });
    } catch (...) {
      // An event that cannot be delivered is dropped.
    }
  }

 private:
  std::shared_ptr<GuiQueue> queue_;
  QPointer<ShellBridge> bridge_;  // read on the GUI thread only
};

// QtFileDialog shows Qt's file dialogs on the GUI thread.
class QtFileDialog final : public FileDialog {
 public:
  explicit QtFileDialog(std::shared_ptr<GuiQueue> queue) : queue_(std::move(queue)) {}
  void set_parent(QWidget* parent) { parent_ = parent; }

  void pick_open_file(std::vector<FileFilter> filters,
                      std::move_only_function<void(Picked)> done) override {
    auto shared = std::make_shared<std::move_only_function<void(Picked)>>(std::move(done));
    QStringList names;
    for (const auto& f : filters) {
      QStringList patterns;
      for (const auto& e : f.extensions) patterns << QStringLiteral("*.") + QString::fromStdString(e);
      names << QString::fromStdString(f.name) + QStringLiteral(" (") + patterns.join(' ') +
                   QStringLiteral(")");
    }
    queue_->post([this, shared, filter = names.join(QStringLiteral(";;"))] {
      const QString path = QFileDialog::getOpenFileName(parent_, QString(), QString(), filter);
      (*shared)(picked(path));
    });
  }

  // pick_save_file asks where to save; the suggested name is reduced to a plain file name.
  void pick_save_file(std::string suggested_name,
                      std::move_only_function<void(Picked)> done) override {
    auto shared = std::make_shared<std::move_only_function<void(Picked)>>(std::move(done));
    queue_->post([this, shared, name = safe_suggested_name(suggested_name)] {
      const QString path =
          QFileDialog::getSaveFileName(parent_, QString(), QString::fromStdString(name));
      (*shared)(picked(path));
    });
  }

 private:
  static Picked picked(const QString& path) {
    if (path.isEmpty()) return std::optional<fs::path>();
    return std::optional<fs::path>(fs::path(path.toStdString()));
  }

  std::shared_ptr<GuiQueue> queue_;
  QPointer<QWidget> parent_;
};

// ---- Windows --------------------------------------------------------------------------------

class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(Shell& shell) : shell_(shell) {}

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  Shell& shell_;
};

class MainPage : public QWebEnginePage {
 public:
  MainPage(Shell& shell, QWebEngineProfile* profile, QObject* parent)
      : QWebEnginePage(profile, parent), shell_(shell) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                const QString& source) override {
    if (std::getenv("ORVANTA_SHELL_PROBE")) {
      std::fprintf(stderr, "page: %s:%d: %s\n", source.toUtf8().constData(), line,
                   message.toUtf8().constData());
    }
  }

 private:
  Shell& shell_;
};

// MainView shows the app's pages without the engine's own menu (Back, Reload, Inspect...): a
// text field gets a Russian edit menu; the pages build their other menus themselves.
class MainView : public QWebEngineView {
 public:
  using QWebEngineView::QWebEngineView;

  // menus_shown: for each menu request so far, the entries shown (none: no menu); for the probe.
  const std::vector<QStringList>& menus_shown() const { return menus_shown_; }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override {
    const QWebEngineContextMenuRequest* request = lastContextMenuRequest();
    menus_shown_.emplace_back();
    if (!request || !request->isContentEditable()) return;
    using Flag = QWebEngineContextMenuRequest::EditFlag;
    const struct {
      const char* label;
      QWebEnginePage::WebAction action;
      Flag flag;
    } items[] = {{"Вырезать", QWebEnginePage::Cut, Flag::CanCut},
                 {"Копировать", QWebEnginePage::Copy, Flag::CanCopy},
                 {"Вставить", QWebEnginePage::Paste, Flag::CanPaste},
                 {"Выделить всё", QWebEnginePage::SelectAll, Flag::CanSelectAll}};
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& item : items) {
      QAction* a = menu->addAction(QString::fromUtf8(item.label));
      menus_shown_.back() << a->text();
      a->setEnabled(request->editFlags().testFlag(item.flag));
      QObject::connect(a, &QAction::triggered, page(),
                       [p = page(), action = item.action] { p->triggerAction(action); });
    }
    menu->popup(event->globalPos());
  }

 private:
  std::vector<QStringList> menus_shown_;
};

// is_navigation_key tells whether a key would reload the page or move it through the history
// in a browser; none of them does anything on the app's pages.
bool is_navigation_key(const QKeyEvent& e) {
  Qt::KeyboardModifiers mods = e.modifiers();
  mods.setFlag(Qt::KeypadModifier, false);
  switch (e.key()) {
    case Qt::Key_F5:
    case Qt::Key_Back:
    case Qt::Key_Forward:
    case Qt::Key_Refresh:
    case Qt::Key_Reload:
    case Qt::Key_HomePage:
      return true;
    case Qt::Key_R:
      return mods.testFlag(Qt::ControlModifier);
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
      return mods == Qt::AltModifier;
    default:
      return false;
  }
}

// NavigationKeyFilter swallows those keys on their way to the main window's web view.
class NavigationKeyFilter : public QObject {
 public:
  NavigationKeyFilter(QWidget* window, QObject* parent) : QObject(parent), window_(window) {}

 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    const auto type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) {
      return false;
    }
    auto* widget = qobject_cast<QWidget*>(target);
    if (!widget || widget->window() != window_) return false;
    return is_navigation_key(*static_cast<QKeyEvent*>(event));
  }

 private:
  QPointer<QWidget> window_;
};

// LinkPage shows outside web pages: http and https only; mail and phone links go to the
// system's handler, and only on a user's gesture; nothing else loads.
class LinkPage : public QWebEnginePage {
 public:
  LinkPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    // The engine reports a script's navigation (a timer's location change, a.click()) as a
    // link click too: only its own gesture check tells a user's click apart, and it hands the
    // link to the system itself (QDesktopServices) when this page accepts it.
    settings()->setUnknownUrlSchemePolicy(
        QWebEngineSettings::AllowUnknownUrlSchemesFromUserInteraction);
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
    return link_window_navigation(text) != LinkNavigation::Refuse;
  }
};

class LinkWindow : public QWidget {
 public:
  LinkWindow(QString label, QWebEngineProfile* profile) : label_(std::move(label)) {
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new QWebEngineView(this);
    page_ = new LinkPage(profile, view_);
    view_->setPage(page_);
    layout->addWidget(view_);
    QObject::connect(page_, &QWebEnginePage::loadFinished, this, [this](bool) { loaded_ = true; });
    // Outside sites get no capture, no notifications, nothing.
    QObject::connect(page_, &QWebEnginePage::featurePermissionRequested, page_,
                     [p = page_](const QUrl& origin, QWebEnginePage::Feature f) {
                       p->setFeaturePermission(origin, f, QWebEnginePage::PermissionDeniedByUser);
                     });
  }
  const QString& label() const { return label_; }
  QWebEnginePage* page() const { return page_; }
  QWebEngineView* view() const { return view_; }
  bool loaded() const { return loaded_; }

 private:
  QString label_;
  QWebEngineView* view_;
  LinkPage* page_;
  bool loaded_ = false;
};

}  // namespace

// ---- The shell ------------------------------------------------------------------------------

class Shell final : public ShellHost {
 public:
  Shell(AppContext context, AppData& data) : context_(std::move(context)), data_(data) {}
  ~Shell() override;

  int start();

  // ShellHost
  bool tray_host_available() override { return QSystemTrayIcon::isSystemTrayAvailable(); }
  void hide_main() override {
    if (main_) main_->hide();
  }
  void exit(int code) override { QCoreApplication::exit(code); }

  // The window listener: false when the close is prevented.
  bool handle_main_window_event();
  void main_window_closed();
  void setup_tray();
  void handle_tray_click(QSystemTrayIcon::ActivationReason reason);
  void handle_tray_menu(const QString& id);
  void show_main_window_now();

  // Bridge calls; each answers through reply.
  void invoke(ShellBridge& bridge, const QString& id, const QString& name, const QString& args);
  void open_window(ShellBridge& bridge, const QString& id, const QString& url, const QString& options);
  void open_external(ShellBridge& bridge, const QString& id, const QString& url);
  // page_load_begins marks that the main page leaves its document: answers to the calls of
  // that document, also those it makes while it unloads, are dropped from now on.
  void page_load_begins() {
    if (!loads_->live.isEmpty()) loads_->retired.insert(std::exchange(loads_->live, QString()));
  }
  LinkWindow* new_link_window(const QString& label);
  // fresh_link_label is a label no open link window has ("browser_<ms>").
  QString fresh_link_label() {
    return QString::fromStdString(link_window_label(
        QDateTime::currentMSecsSinceEpoch(),
        [this](const std::string& l) { return link_windows_.contains(QString::fromStdString(l)); }));
  }
  void notification_action(uint id);

 private:
  bool caller_is_app(ShellBridge& bridge, const QString& id);
  void present(std::unique_ptr<QWebEngineNotification> notification);
  // notification_server_reads_markup: none without a notification server on the session bus;
  // else whether it reads markup in a body (asked once).
  std::optional<bool> notification_server_reads_markup();
  void start_probe(const QString& file);
  void take_screenshots(const QString& dir);
  void probe_context_menus(std::function<void(Json)> done);
  void probe_link_clicks(std::function<void()> done);

  AppContext context_;
  AppData& data_;
  std::shared_ptr<GuiQueue> queue_;
  std::unique_ptr<QtEmitter> emitter_;
  std::shared_ptr<QtFileDialog> dialog_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Dispatcher> dispatcher_;
  QWebEngineProfile* profile_ = nullptr;
  MainWindow* main_ = nullptr;
  MainPage* page_ = nullptr;
  MainView* view_ = nullptr;
  ShellBridge* bridge_ = nullptr;
  QWebChannel* channel_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  NotificationRelay* relay_ = nullptr;
  std::map<QString, QPointer<LinkWindow>> link_windows_;
  std::shared_ptr<QWebEngineNotification> last_notification_;
  uint last_dbus_id_ = 0;
  std::optional<bool> server_reads_markup_;
  bool probing_ = false;
  HandOffLog* hand_offs_ = nullptr;  // probe runs: the mail and phone links handed on
  // The load keys of the main page's documents (the part of a call's id before ":"): the one
  // that calls now, and those of the documents it has left. GUI thread only.
  struct LoadKeys {
    QString live;
    std::set<QString> retired;
  };
  std::shared_ptr<LoadKeys> loads_ = std::make_shared<LoadKeys>();
};

namespace {

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!shell_.handle_main_window_event()) {
    event->ignore();
    return;
  }
  event->accept();
  shell_.main_window_closed();
}

bool MainPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) {
  if (is_app_url(url)) {
    if (!main_frame) return true;
    const bool same_document =
        url.hasFragment() && url.adjusted(QUrl::RemoveFragment) == this->url().adjusted(QUrl::RemoveFragment);
    if (!same_document) shell_.page_load_begins();
    return true;
  }
  // Frames may hold what the page builds itself; the page itself never leaves the app.
  if (!main_frame) {
    const QString s = url.scheme();
    return s == QLatin1String("about") || s == QLatin1String("data") || s == QLatin1String("blob");
  }
  return false;
}

QWebEnginePage* MainPage::createWindow(WebWindowType) {
  // window.open and target="_blank" without the hook: a link window, which loads only web pages.
  LinkWindow* w = shell_.new_link_window(shell_.fresh_link_label());
  w->resize(900, 700);
  w->show();
  return w->page();
}

}  // namespace

void ShellBridge::invoke(const QString& id, const QString& name, const QString& args) {
  shell_.invoke(*this, id, name, args);
}
void ShellBridge::openWindow(const QString& id, const QString& url, const QString& options) {
  shell_.open_window(*this, id, url, options);
}
void ShellBridge::openExternal(const QString& id, const QString& url) {
  shell_.open_external(*this, id, url);
}
void NotificationRelay::actionInvoked(uint id, const QString&) { shell_.notification_action(id); }

// kept_until_exit holds what a task still running on the back end's loop may reach while the
// process ends: the back end is never destroyed under it.
static std::vector<std::shared_ptr<void>>& kept_until_exit() {
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  return *kept;
}

Shell::~Shell() {
  if (backend_) backend_->event_stream->stop();
  if (queue_) queue_->close();
  kept_until_exit().push_back(std::shared_ptr<void>(std::move(dispatcher_)));
  kept_until_exit().push_back(std::shared_ptr<void>(std::move(backend_)));
  kept_until_exit().push_back(std::shared_ptr<void>(std::move(emitter_)));
  // Each window's end erases its entry from link_windows_: the map is emptied first.
  const auto windows = std::exchange(link_windows_, {});
  for (const auto& [label, w] : windows) delete w.data();
  // Pages go before their profile.
  delete main_;
  delete tray_;
  delete tray_menu_;
  delete profile_;
}

int Shell::start() {
  queue_ = std::make_shared<GuiQueue>(qApp);
  emitter_ = std::make_unique<QtEmitter>(queue_);
  dialog_ = std::make_shared<QtFileDialog>(queue_);

  backend_ = std::make_unique<Backend>(Backend{data_, shared_runtime(), *emitter_, {}, Config{}});
  backend_->dialog = dialog_;
  backend_->show_main_window = [this, q = queue_] {
    if (QThread::currentThread() == qApp->thread()) show_main_window_now();
    else q->post([this] { show_main_window_now(); });
  };
  dispatcher_ = std::make_unique<Dispatcher>(*backend_);

  // A persistent profile under the application-data directory: local storage survives.
  profile_ = new QWebEngineProfile(QStringLiteral("orvanta"));
  profile_->setHttpAcceptLanguage(QStringLiteral("ru-RU,ru"));
  std::optional<fs::path> app_dir;
  if (auto dir = backend_->config.data_dir.ensure()) {
    app_dir = *dir;
    profile_->setPersistentStoragePath(QString::fromStdString((*dir / "webengine").string()));
    profile_->setCachePath(QString::fromStdString((*dir / "webengine-cache").string()));
  }
  profile_->installUrlSchemeHandler(kAppScheme, new AppSchemeHandler(*context_.assets, profile_));
  if (app_dir) {
    profile_->installUrlSchemeHandler(QByteArray(kAssetScheme.data(), qsizetype(kAssetScheme.size())),
                                      new AssetSchemeHandler(*app_dir, profile_));
  }
  profile_->setNotificationPresenter(
      [this](std::unique_ptr<QWebEngineNotification> n) { present(std::move(n)); });

  main_ = new MainWindow(*this);
  main_->setWindowTitle(context_.product);
  main_->resize(980, 680);
  main_->setMinimumSize(760, 520);
  view_ = new MainView(main_);
  page_ = new MainPage(*this, profile_, view_);
  view_->setPage(page_);
  main_->setCentralWidget(view_);
  // The pages move on by their own links and scripts: no key reloads them, and with no history
  // neither keys nor mouse buttons nor history.back() take them back.
  qApp->installEventFilter(new NavigationKeyFilter(main_, main_));
  QObject::connect(page_, &QWebEnginePage::loadFinished, page_, [p = page_] { p->history()->clear(); });
  dialog_->set_parent(main_);

  QWebEngineSettings* s = page_->settings();
  s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  s->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
  s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);

  // Capture and notifications for the app's own origin only.
  QObject::connect(page_, &QWebEnginePage::featurePermissionRequested, page_,
                   [p = page_](const QUrl& origin, QWebEnginePage::Feature f) {
                     const bool wanted = f == QWebEnginePage::MediaAudioCapture ||
                                         f == QWebEnginePage::MediaVideoCapture ||
                                         f == QWebEnginePage::MediaAudioVideoCapture ||
                                         f == QWebEnginePage::Notifications;
                     p->setFeaturePermission(origin, f,
                                             wanted && is_app_url(origin)
                                                 ? QWebEnginePage::PermissionGrantedByUser
                                                 : QWebEnginePage::PermissionDeniedByUser);
                   });

  // The bridge: only this page has the channel, in a world of its own; the page's world gets
  // shellBridge. Both scripts are this page's alone.
  bridge_ = new ShellBridge(*this, page_);
  emitter_->set_bridge(bridge_);
  channel_ = new QWebChannel(page_);
  channel_->registerObject(QStringLiteral("shellBridge"), bridge_);
  page_->setWebChannel(channel_, kChannelWorld);
  const std::pair<QString, quint32> scripts[] = {{context_.channel_script, kChannelWorld},
                                                  {context_.bridge_script, QWebEngineScript::MainWorld}};
  for (const auto& [source, world] : scripts) {
    QWebEngineScript script;
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    script.setRunsOnSubFrames(false);
    page_->scripts().insert(script);
  }

  if (const char* probe = std::getenv("ORVANTA_SHELL_PROBE"); probe && *probe) {
    start_probe(QString::fromLocal8Bit(probe));
  }

  page_->load(QUrl(QStringLiteral("app://localhost/index.html")));
  main_->show();
  main_->activateWindow();
  setup_tray();
  return qApp->exec();
}

bool Shell::handle_main_window_event() { return handle_close_request(*backend_, *this); }

void Shell::main_window_closed() {
  // The link windows cannot bring the main window back: the program ends with it.
  exit(0);
}

void Shell::setup_tray() {
  tray_menu_ = new QMenu();
  QAction* open = tray_menu_->addAction(QStringLiteral("Открыть Orvanta"));
  open->setData(QStringLiteral("open"));
  QAction* quit = tray_menu_->addAction(QStringLiteral("Закрыть Orvanta"));
  quit->setData(QStringLiteral("quit"));
  QObject::connect(tray_menu_, &QMenu::triggered, tray_menu_,
                   [this](QAction* a) { handle_tray_menu(a->data().toString()); });
  tray_ = new QSystemTrayIcon();
  if (!context_.icon.isNull()) tray_->setIcon(QIcon(QPixmap::fromImage(context_.icon)));
  tray_->setToolTip(context_.product);
  tray_->setContextMenu(tray_menu_);  // right click only
  QObject::connect(tray_, &QSystemTrayIcon::activated, tray_,
                   [this](QSystemTrayIcon::ActivationReason r) { handle_tray_click(r); });
  QObject::connect(tray_, &QSystemTrayIcon::messageClicked, tray_, [this] {
    if (last_notification_) last_notification_->click();
  });
  tray_->show();
}

void Shell::handle_tray_click(QSystemTrayIcon::ActivationReason reason) {
  // Trigger is the release of a left click; the menu has its own reason.
  if (reason == QSystemTrayIcon::Trigger) show_main_window_now();
}

void Shell::handle_tray_menu(const QString& id) {
  if (id == QLatin1String("open")) show_main_window_now();
  else if (id == QLatin1String("quit")) quit_application(*backend_, *this);
}

void Shell::show_main_window_now() {
  if (!main_) return;
  main_->show();
  main_->setWindowState(main_->windowState() & ~Qt::WindowMinimized);
  main_->raise();
  main_->activateWindow();
}

bool Shell::caller_is_app(ShellBridge& bridge, const QString& id) {
  if (is_app_url(page_->url())) return true;
  Q_EMIT bridge.reply(id, false, QString::fromStdString(json_text("not allowed outside the app")));
  return false;
}

void Shell::invoke(ShellBridge& bridge, const QString& id, const QString& name, const QString& args) {
  if (!caller_is_app(bridge, id)) return;
  const std::string command = name.toStdString();
  QPointer<ShellBridge> target(&bridge);
  auto queue = queue_;
  // The channel outlives the page: an answer that comes after the page has left the document
  // that asked goes nowhere (the page checks its load's key as well).
  const QString key = id.section(QLatin1Char(':'), 0, 0);
  if (!loads_->retired.contains(key)) loads_->live = key;
  Responder responder([target, queue, id, key, loads = loads_](Result<Json> r) {
    const bool ok = r.has_value();
    QString text = QString::fromStdString(ok ? json_text(*r) : json_text(r.error()));
    queue->post([target, id, key, ok, text = std::move(text), loads] {
      if (target && !loads->retired.contains(key)) Q_EMIT target->reply(id, ok, text);
    });
  });
  const QByteArray raw = args.toUtf8();
  auto parsed = orvanta_core::json::parse(std::string_view(raw.constData(), raw.size()));
  if (!parsed || !parsed->is_object()) {
    responder.complete(std::unexpected("command " + command + ": arguments are not an object"));
    return;
  }
  if (!dispatcher_->dispatch_command(command, std::move(*parsed), responder)) {
    responder.complete(std::unexpected("command " + command + " not found"));
  }
}

LinkWindow* Shell::new_link_window(const QString& label) {
  auto* w = new LinkWindow(label, profile_);
  w->setWindowTitle(context_.product);
  link_windows_[label] = w;
  QObject::connect(w, &QObject::destroyed, qApp, [this, label] { link_windows_.erase(label); });
  return w;
}

void Shell::open_window(ShellBridge& bridge, const QString& id, const QString& url,
                        const QString& options) {
  if (!caller_is_app(bridge, id)) return;
  auto fail = [&](const std::string& text) {
    Q_EMIT bridge.reply(id, false, QString::fromStdString(json_text(text)));
  };
  const std::string target = url.toStdString();
  if (!is_link_window_url(target)) return fail("not allowed to open " + target);
  const QByteArray raw = options.toUtf8();
  auto opts = orvanta_core::json::parse(std::string_view(raw.constData(), raw.size()));
  Json o = opts && opts->is_object() ? std::move(*opts) : Json::object();
  auto text_of = [&](const char* key, QString fallback) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : fallback;
  };
  auto int_of = [&](const char* key, int fallback) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return fallback;
    const double v = it->get<double>();
    return v == v ? static_cast<int>(std::clamp(v, 200.0, 4000.0)) : fallback;  // NaN: fallback
  };
  const QString label = text_of("label", fresh_link_label());
  if (!label.startsWith(QLatin1String("browser_"))) return fail("a link window's label begins with browser_");
  if (link_windows_.contains(label)) return fail("a window labelled " + label.toStdString() + " exists");
  LinkWindow* w = new_link_window(label);
  w->setWindowTitle(text_of("title", context_.product));
  w->resize(int_of("width", 900), int_of("height", 700));
  if (main_) {
    const QRect g = main_->frameGeometry();
    w->move(g.center() - w->rect().center());
  }
  w->page()->load(QUrl(url));
  w->show();
  Q_EMIT bridge.reply(id, true, QString::fromStdString(json_text(label.toStdString())));
}

void Shell::open_external(ShellBridge& bridge, const QString& id, const QString& url) {
  if (!caller_is_app(bridge, id)) return;
  const std::string target = url.toStdString();
  if (!is_external_url_allowed(target)) {
    Q_EMIT bridge.reply(id, false, QString::fromStdString(json_text("not allowed to open " + target)));
    return;
  }
  // In probe runs nothing leaves for the desktop.
  const bool opened = probing_ || QDesktopServices::openUrl(QUrl(url));
  Q_EMIT bridge.reply(id, opened, QString::fromStdString(opened ? "null" : json_text("no handler for " + target)));
}

void Shell::present(std::unique_ptr<QWebEngineNotification> notification) {
  std::shared_ptr<QWebEngineNotification> n(std::move(notification));
  n->show();
  last_notification_ = n;
  // The desktop's notification server when there is one, with the body as plain text: Qt's
  // tray message would hand a peer's name on to it as markup. The tray's own balloon shows
  // plain text.
  const auto markup = notification_server_reads_markup();
  if (!markup) {
    if (tray_ && tray_host_available() && tray_->isVisible()) {
      tray_->showMessage(n->title(), n->message(), QIcon(QPixmap::fromImage(context_.icon)));
    }
    return;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!relay_) {
    relay_ = new NotificationRelay(*this, qApp);
    bus.connect(QStringLiteral("org.freedesktop.Notifications"),
                QStringLiteral("/org/freedesktop/Notifications"),
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"),
                relay_, SLOT(actionInvoked(uint, QString)));
  }
  QDBusMessage m = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  const QString body =
      QString::fromStdString(notification_body(n->message().toStdString(), *markup));
  m << context_.product << uint(0) << context_.identifier << n->title() << body
    << QStringList{QStringLiteral("default"), QStringLiteral("Открыть")} << QVariantMap() << int(-1);
  const QDBusMessage answer = bus.call(m, QDBus::Block, 2000);
  if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()) {
    last_dbus_id_ = answer.arguments().first().toUInt();
  }
}

std::optional<bool> Shell::notification_server_reads_markup() {
  if (server_reads_markup_) return server_reads_markup_;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  const QDBusMessage answer = bus.call(
      QDBusMessage::createMethodCall(
          QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
          QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities")),
      QDBus::Block, 2000);
  if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return std::nullopt;
  server_reads_markup_ = answer.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
  return server_reads_markup_;
}

void Shell::notification_action(uint id) {
  if (id == last_dbus_id_ && last_notification_) last_notification_->click();
}

void Shell::probe_context_menus(std::function<void(Json)> done) {
  page_->runJavaScript(
      QStringLiteral("(function () { function at(e) { if (!e) return null; var r = e.getBoundingClientRect();"
                     " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; }"
                     " return JSON.stringify([at(document.querySelector('h1')), at(document.querySelector('input'))]); })()"),
      [this, done](const QVariant& v) {
        auto points = orvanta_core::json::parse(v.toString().toStdString());
        QWidget* target = view_->focusProxy() ? view_->focusProxy() : view_;
        const std::size_t before = view_->menus_shown().size();
        std::size_t clicks = 0;
        if (points && points->is_array()) {
          for (const Json& p : *points) {
            if (!p.is_array() || p.size() != 2) continue;
            const QPointF pos(p[0].get<double>(), p[1].get<double>());
            const QPointF global = target->mapToGlobal(pos);
            for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
              QMouseEvent e(type, pos, global, Qt::RightButton,
                            type == QEvent::MouseButtonPress ? Qt::RightButton : Qt::NoButton,
                            Qt::NoModifier);
              QCoreApplication::sendEvent(target, &e);
            }
            ++clicks;
          }
        }
        auto* timer = new QTimer(page_);
        auto ticks = std::make_shared<int>(0);
        QObject::connect(timer, &QTimer::timeout, page_, [this, done, timer, ticks, before, clicks] {
          const auto& shown = view_->menus_shown();
          if (shown.size() < before + clicks && ++*ticks < 100) return;
          timer->stop();
          timer->deleteLater();
          if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
          Json menus = Json::array();
          for (std::size_t i = before; i < shown.size(); ++i) {
            Json entries = Json::array();
            for (const QString& text : shown[i]) entries.push_back(text.toStdString());
            menus.push_back(std::move(entries));
          }
          done(std::move(menus));
        });
        timer->start(50);
      });
}

void Shell::probe_link_clicks(std::function<void()> done) {
  // A user's left click on each link window's element "probe-click", as the mouse would give it.
  auto remaining = std::make_shared<std::size_t>(link_windows_.size());
  auto after = [this, done] { QTimer::singleShot(1500, page_, done); };
  for (auto& [label, w] : link_windows_) {
    w->page()->runJavaScript(
        QStringLiteral("(function () { var e = document.getElementById('probe-click'); if (!e) return null;"
                       " var r = e.getBoundingClientRect();"
                       " return JSON.stringify([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]); })()"),
        [w = w, remaining, after](const QVariant& v) {
          auto point = orvanta_core::json::parse(v.toString().toStdString());
          if (w && point && point->is_array() && point->size() == 2) {
            QWidget* target = w->view()->focusProxy() ? w->view()->focusProxy() : w->view();
            const QPointF pos((*point)[0].get<double>(), (*point)[1].get<double>());
            const QPointF global = target->mapToGlobal(pos);
            for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
              QMouseEvent e(type, pos, global, Qt::LeftButton,
                            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                            Qt::NoModifier);
              QCoreApplication::sendEvent(target, &e);
            }
          }
          if (--*remaining == 0) after();
        });
  }
}

void Shell::take_screenshots(const QString& dir) {
  auto shoot = [&](const QString& name) {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QGuiApplication::primaryScreen()->grabWindow(0).save(dir + QStringLiteral("/") + name);
  };
  shoot(QStringLiteral("main.png"));
  QFileDialog dialog(main_);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.selectFile(QStringLiteral("photo.jpg"));
  dialog.show();
  shoot(QStringLiteral("save_dialog.png"));
}

void Shell::start_probe(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "probe: cannot read %s\n", file.toLocal8Bit().constData());
    std::exit(3);
  }
  const QString body = QString::fromUtf8(f.readAll());
  probing_ = true;
  hand_offs_ = new HandOffLog(qApp);
  for (const char* scheme : {"mailto", "tel"}) {
    QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), hand_offs_, "open");
  }
  auto started = std::make_shared<bool>(false);
  QObject::connect(page_, &QWebEnginePage::loadFinished, page_, [this, body, started](bool ok) {
    // The start page replaces itself at once; the probe runs in every page it leads to, and a
    // page that navigates on leaves the report to the next one.
    if (page_->url().path() == QLatin1String("/index.html")) return;
    page_->runJavaScript(QStringLiteral("window.__probe = null; (async function () {\n") + body +
                         QStringLiteral("\n})().then(function (r) { window.__probe = JSON.stringify(r === undefined ? null : r); },"
                                        " function (e) { window.__probe = JSON.stringify({ error: String(e) }); });"));
    if (*started) return;
    *started = true;
    std::printf("page-loaded %d\n", ok ? 1 : 0);
    std::fflush(stdout);
    auto* timer = new QTimer(page_);
    auto ticks = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, page_, [this, timer, ticks] {
      if (++*ticks > 900) {
        std::printf("probe {\"error\":\"timeout\"}\n");
        std::fflush(stdout);
        timer->stop();
        handle_tray_menu(QStringLiteral("quit"));
        return;
      }
      page_->runJavaScript(QStringLiteral("window.__probe"), [this, timer](const QVariant& v) {
        if (!timer->isActive() || v.isNull() || !v.isValid()) return;
        for (auto& [label, w] : link_windows_) {
          if (w && !w->loaded()) return;  // wait until every link window shows its page
        }
        timer->stop();
        auto report = orvanta_core::json::parse(v.toString().toStdString());
        auto windows = std::make_shared<Json>(Json::object());
        auto remaining = std::make_shared<std::size_t>(link_windows_.size());
        auto finish = [this, windows, main = report ? *report : Json(v.toString().toStdString())] {
          probe_context_menus([this, windows, main](Json menus) {
            // Qt's own texts, as its file dialogs show them, and the menus a right click on the
            // page's heading and on its first text field brought.
            Json handed_off = Json::array();
            for (const QString& url : hand_offs_->urls()) handed_off.push_back(url.toStdString());
            const Json shell = {
                {"save_as", QCoreApplication::translate("QFileDialog", "Save As").toStdString()},
                {"cancel", QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString()},
                {"menus", std::move(menus)},
                {"handed_off", std::move(handed_off)}};
            Json out = {{"main", main}, {"link_windows", *windows}, {"shell", shell}};
            std::printf("probe %s\n", json_text(out).c_str());
            std::fflush(stdout);
            if (const char* dir = std::getenv("ORVANTA_SHELL_SHOTS"); dir && *dir) {
              take_screenshots(QString::fromLocal8Bit(dir));
            }
            handle_tray_menu(QStringLiteral("quit"));
          });
        };
        if (*remaining == 0) return finish();
        probe_link_clicks([this, windows, remaining, finish] {
          for (auto& [label, w] : link_windows_) {
            w->page()->runJavaScript(
                QStringLiteral("JSON.stringify({ shellBridge: typeof window.shellBridge, qt: typeof window.qt, url: location.href })"),
                [windows, remaining, finish, label = label.toStdString()](const QVariant& seen) {
                  auto parsed = orvanta_core::json::parse(seen.toString().toStdString());
                  (*windows)[label] = parsed ? *parsed : Json(nullptr);
                  if (--*remaining == 0) finish();
                });
          }
        });
      });
    });
    timer->start(100);
  });
}

int run(int argc, char** argv) {
  // Large buffers stay on the heap instead of fresh mappings for each one.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // Before the application object: the engine reads them once.
  register_schemes();
  // Before any event can arrive; it lives as long as the process (see kept_until_exit).
  auto data = std::make_shared<AppData>();
  kept_until_exit().push_back(data);
  // Qt aborts when it finds no display; a fatal start-up error has its own exit code.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    std::fprintf(stderr, "running the application failed: no display (DISPLAY or WAYLAND_DISPLAY)\n");
    return 101;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvanta"));
  QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
  QApplication::setDesktopFileName(QStringLiteral("com.orvanta.messenger"));
  // The program ends when "main" closes or "quit" is chosen, not when a link window closes
  // while "main" sits in the tray.
  QApplication::setQuitOnLastWindowClosed(false);
  // The pages speak Russian: so do Qt's dialogs and the engine (date fields, its own texts),
  // which takes its language from the default locale when the first profile is made.
  QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
  for (const char* catalog : {"qt", "qtwebengine"}) {
    auto* translator = new QTranslator(&app);
    if (translator->load(QLocale(), QString::fromLatin1(catalog), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(translator);
    } else {
      delete translator;
    }
  }
  AppContext context = build_context_on_big_stack();
  if (!context.icon.isNull()) QApplication::setWindowIcon(QIcon(QPixmap::fromImage(context.icon)));
  Shell shell(std::move(context), *data);
  return shell.start();
}

}  // namespace orvanta
