#include "app/window/web.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <utility>

#include "base/log.h"
#include "base/strings.h"

namespace nimbrel::window {
namespace {

// Runs in every page before its own scripts. The page calls
// `nimbrel.GetStatus()`, which rejects until the channel to the window is
// connected and then resolves to the status object.
constexpr char kBridgeScript[] = R"JS(
(function () {
  'use strict';
  if (window.nimbrel) return;
  var bridge = null;
  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) return false;
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.nimbrel;
    });
    return true;
  }
  if (!connect()) {
    document.addEventListener('DOMContentLoaded', connect, { once: true });
  }
  Object.defineProperty(window, 'nimbrel', {
    value: Object.freeze({
      GetStatus: function () {
        if (!bridge) return Promise.reject(new Error('el puente de la ventana no está listo'));
        return bridge.GetStatus();
      },
    }),
  });
})();
)JS";

// The three capture features granted to the local server's pages; every other feature is refused
// for every origin.
bool isMedia(QWebEnginePage::Feature f) {
  return f == QWebEnginePage::MediaAudioCapture || f == QWebEnginePage::MediaVideoCapture ||
         f == QWebEnginePage::MediaAudioVideoCapture;
}

// A page that only exists to catch the address a page opens in a new window
// and hand it to the browser.
class ExternalOpener : public QWebEnginePage {
 public:
  // window.open() gets this throwaway page; it never loads anything itself and lives only until
  // its first navigation or 10 s, whichever comes first.
  ExternalOpener(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    // window.open() without an address never navigates: do not keep it.
    QTimer::singleShot(10000, this, &QObject::deleteLater);
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    // Only addresses routeFor calls External reach the browser; the empty local origin means even
    // the local server's pages open outside instead of in a new app window.
    if (routeFor(url, {}) == Route::External) QDesktopServices::openUrl(url);
    deleteLater();
    return false;
  }
};

}  // namespace

void registerPageScheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure, so its pages are a secure context; not a local scheme, whose
  // pages the engine keeps from loading anything over the network (the
  // splash must be able to move to the local server's panel).
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl pageUrl(const std::string& path) {
  QUrl url;
  url.setScheme(kScheme);
  url.setHost(kHost);
  url.setPath("/" + QString::fromStdString(path));
  return url;
}

// Leading slashes are stripped and a directory gets index.html: "/" gives "index.html", "/docs/"
// gives "docs/index.html", "/shared/style.css" gives "shared/style.css". Each slash-separated
// segment is then checked, so "a//b", "./x" or "a/../b" are rejected, as is any path with a NUL
// after decoding.
std::optional<std::string> treePath(const QUrl& url) {
  if (url.scheme() != kScheme || url.host() != kHost) return std::nullopt;
  std::string path = url.path(QUrl::FullyDecoded).toStdString();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty() || path.back() == '/') path += "index.html";
  // The bound is <= so the segment after the last slash is checked too; the loop ends once start
  // passes the end.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view seg(path.data() + start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    start = end + 1;
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// Matching is case-insensitive: "Logo.PNG" gets "image/png"; an unlisted extension gets
// "application/octet-stream".
QByteArray contentType(std::string_view path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html;charset=utf-8"},
      {".js", "text/javascript;charset=utf-8"},
      {".mjs", "text/javascript;charset=utf-8"},
      {".css", "text/css;charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain;charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (endsWith(toLower(path), ext)) return type;
  }
  return "application/octet-stream";
}

QString originOf(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return {};
  QString origin = url.scheme() + "://" + url.host();
  if (url.port() != -1) origin += ":" + QString::number(url.port());
  return origin;
}

Route routeFor(const QUrl& url, const QString& localOrigin) {
  QString scheme = url.scheme();
  if (scheme == kScheme) return url.host() == kHost ? Route::Stay : Route::Refuse;
  if (scheme == "http" || scheme == "https") {
    if (!localOrigin.isEmpty() && originOf(url) == localOrigin) return Route::Stay;
    return url.host().isEmpty() ? Route::Refuse : Route::External;
  }
  if (scheme == "mailto") return Route::External;
  return Route::Refuse;
}

PageSchemeHandler::PageSchemeHandler(PageSource pages, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), pages_(std::move(pages)) {}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  // Only GET is served; the tree is read-only.
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  auto path = treePath(job->requestUrl());
  std::optional<std::string_view> data;
  if (path && pages_) data = pages_(*path);
  if (!data) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  // fromRawData does not copy, so the bytes PageSource returns must outlive the reply; the buffer
  // is owned by the job.
  buffer->setData(QByteArray::fromRawData(data->data(), static_cast<qsizetype>(data->size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(contentType(*path), buffer);
}

Bridge::Bridge(std::function<std::string()> status, QObject* parent)
    : QObject(parent), status_(std::move(status)) {}

QJsonObject Bridge::GetStatus() {
  // Without a status callback, or when the status text is not a JSON object, the page receives an
  // empty object.
  if (!status_) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(status_())).object();
}

bool Bridge::event(QEvent* event) {
  // Returning true marks the deferred delete as handled, so QObject::event never gets to delete
  // the bridge.
  if (event->type() == QEvent::DeferredDelete) return true;
  return QObject::event(event);
}

AppPage::AppPage(QWebEngineProfile* profile, std::function<QString()> localOrigin, QObject* parent)
    : QWebEnginePage(profile, parent), localOrigin_(std::move(localOrigin)) {
  // Every permission request goes through onPermission; without this connection requests would
  // never be answered.
  connect(this, &QWebEnginePage::featurePermissionRequested, this, &AppPage::onPermission);
}

void AppPage::grantMedia(const QUrl& url) {
  // A page that may capture also sees the machine's addresses as ICE
  // candidates; the panel's receiving peer connections need them to reach
  // the hub, so the local server's pages get the grant before they ask.
  QUrl origin(originOf(url));
  for (Feature f : {MediaAudioCapture, MediaVideoCapture, MediaAudioVideoCapture}) {
    // The grant is keyed by the origin, not the full address, so it covers every page of the local
    // server.
    setFeaturePermission(origin, f, PermissionGrantedByUser);
  }
}

void AppPage::onPermission(const QUrl& origin, Feature feature) {
  QString local = localOrigin_ ? localOrigin_() : QString();
  // Compared by origin, so any path or query on the local server qualifies; an unknown local
  // origin denies everything.
  bool ours = !local.isEmpty() && originOf(origin) == local;
  setFeaturePermission(origin, feature,
                       ours && isMedia(feature) ? PermissionGrantedByUser : PermissionDeniedByUser);
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  // Sub-frames are not routed; only the top-level address is confined.
  if (!isMainFrame) return true;
  QString local = localOrigin_ ? localOrigin_() : QString();
  switch (routeFor(url, local)) {
    case Route::Stay:
      // Both the app scheme and the local server route to Stay; only the local server's pages get
      // the media grant.
      if (!local.isEmpty() && originOf(url) == local) grantMedia(url);
      return true;
    case Route::External:
      // A server redirect to an outside address is dropped instead of opening the browser on the
      // user's behalf.
      if (type != NavigationTypeRedirect) QDesktopServices::openUrl(url);
      return false;
    case Route::Refuse:
      return false;
  }
  return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  return new ExternalOpener(profile(), this);
}

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                       int line, const QString& source) {
  // Only page errors reach the log; warnings and info messages are dropped.
  if (level != ErrorMessageLevel) return;
  logf("página: %s (%s:%d)", message.toStdString().c_str(), source.toStdString().c_str(), line);
}

QWebEngineProfile* makeProfile(PageSource pages, QObject* parent) {
  // A named profile keeps its storage on disk between runs, unlike the default off-the-record one.
  auto* profile = new QWebEngineProfile(QStringLiteral("nimbrel"), parent);
  profile->installUrlSchemeHandler(kScheme, new PageSchemeHandler(std::move(pages), profile));

  QFile channelJs(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QByteArray source;
  if (channelJs.open(QIODevice::ReadOnly)) {
    source = channelJs.readAll();
  } else {
    logLine("ventana: falta qwebchannel.js; las páginas no podrán pedir el estado");
  }
  QWebEngineScript script;
  script.setName(QStringLiteral("nimbrel-bridge"));
  // The web channel library is prepended so QWebChannel exists when the bridge code runs; without
  // it the bridge only logs above and never connects.
  script.setSourceCode(QString::fromUtf8(source) + QString::fromUtf8(kBridgeScript));
  // DocumentCreation in the main world defines window.nimbrel before the page's own scripts run
  // and where they can see it; sub-frames do not get it.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  profile->scripts()->insert(script);
  return profile;
}

}  // namespace nimbrel::window
