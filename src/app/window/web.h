// The web side of the window: the page scheme that serves the embedded tree,
// the bridge object the pages call, and the page that keeps the view on the
// app's own pages.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/window/window.h"

class QWebEngineProfile;

namespace nimbrel::window {

// The scheme of the embedded pages: nimbrel://app/index.html.
inline constexpr char kScheme[] = "nimbrel";
inline constexpr char kHost[] = "app";

// Registers the scheme with the engine; must run before the QApplication.
void registerPageScheme();
// The start page's address for a path inside the tree.
QUrl pageUrl(const std::string& path);

// The tree path a page address names ("shared/style.css"), or nothing when
// the address is not one of ours. The root names `index.html`.
std::optional<std::string> treePath(const QUrl& url);
// The content type sent for a tree path, by its extension.
QByteArray contentType(std::string_view path);

// Where a navigation may go.
enum class Route {
  Stay,      // one of the app's pages: load it in the window
  External,  // a web or mail address: hand it to the user's browser
  Refuse,    // anything else: ignore it
};
// `localOrigin` is the local server's origin ("http://127.0.0.1:8090"), empty
// while it is not known yet.
Route routeFor(const QUrl& url, const QString& localOrigin);
// The origin ("scheme://host:port") of an address.
QString originOf(const QUrl& url);

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  PageSchemeHandler(PageSource pages, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  PageSource pages_;
};

// The object the pages see as `nimbrel`.
class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(std::function<std::string()> status, QObject* parent);
  // The status as a JSON object; the page gets a promise for it.
  Q_INVOKABLE QJsonObject GetStatus();

 protected:
  // The channel also offers every page QObject's deleteLater slot; the
  // bridge lives as long as the window, so a page cannot end it.
  bool event(QEvent* event) override;

 private:
  std::function<std::string()> status_;
};

// The window's page: grants media capture to the local server's pages, keeps
// navigation on the app's pages and sends every other link to the browser.
class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  AppPage(QWebEngineProfile* profile, std::function<QString()> localOrigin, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  void grantMedia(const QUrl& url);
  void onPermission(const QUrl& origin, Feature feature);

  std::function<QString()> localOrigin_;
};

// Makes the profile the window uses: persistent storage (the panel keeps its
// camera count in local storage), the page scheme, and the bridge script.
QWebEngineProfile* makeProfile(PageSource pages, QObject* parent);

}  // namespace nimbrel::window
