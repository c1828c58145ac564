// shell_bare: the reference for the shell benchmark — a bare QWebEngineView that loads the same
// start page from the same asset table through the same kind of scheme handler, and nothing
// else. It prints "page-loaded 1" when the page has loaded and then idles until killed.
#include "asset_table.hpp"

#include <QApplication>
#include <QBuffer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cstdio>

namespace {

class Handler : public QWebEngineUrlSchemeHandler {
 public:
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QByteArray path = job->requestUrl().path(QUrl::FullyEncoded).toUtf8();
    auto served = orvanta::assets::serve_app_path(orvanta::assets::embedded_assets(),
                                                  std::string_view(path.data(), path.size()));
    if (!served) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(served->bytes.data(), qsizetype(served->bytes.size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray(orvanta::assets::content_type(served->key).data()), buffer);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QWebEngineUrlScheme scheme("app");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QApplication app(argc, argv);
  Handler handler;
  QWebEngineProfile::defaultProfile()->installUrlSchemeHandler("app", &handler);
  QWebEngineView view;
  view.resize(980, 680);
  bool reported = false;
  QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool ok) {
    if (reported) return;
    reported = true;
    std::printf("page-loaded %d\n", ok ? 1 : 0);
    std::fflush(stdout);
  });
  view.load(QUrl(QStringLiteral("app://localhost/index.html")));
  view.show();
  return app.exec();
}
