/*
 * Builds the app's single top-level window around a web page it does not own: the constructor sets
 * the title, size and background colour from WindowSettings, creates the About action (F1
 * everywhere in the app and also the last entry of the view's right-click menu) and puts a View
 * showing the given page in the centre. Showing the window triggers a one-time X11 request for
 * dark decorations, bringForward is what a second launch uses to surface it, and closing it only
 * emits closed, leaving whoever connected that signal to end the application.
 */
#include "app/window/main_window.h"

#include <xcb/xcb.h>

#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstring>

namespace nimbrel::window {
namespace {

// The view's right-click menu: editing, reload and About, in Spanish, and
// nothing that would take the window away from the app's pages.
class View : public QWebEngineView {
 public:
  View(QAction* about, QWidget* parent) : QWebEngineView(parent), about_(about) {}

 protected:
  // The menu reuses the page's own actions, so their enabled state follows the page; setText
  // renames those shared actions for every later use too.
  void contextMenuEvent(QContextMenuEvent* event) override {
    auto* menu = new QMenu(this);
    // popup() does not block, so WA_DeleteOnClose is what frees the menu after it is dismissed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const std::pair<QWebEnginePage::WebAction, const char*> entries[] = {
        {QWebEnginePage::Cut, "Cortar"},
        {QWebEnginePage::Copy, "Copiar"},
        {QWebEnginePage::Paste, "Pegar"},
        {QWebEnginePage::SelectAll, "Seleccionar todo"},
    };
    for (const auto& [action, text] : entries) {
      QAction* a = page()->action(action);
      a->setText(QString::fromUtf8(text));
      menu->addAction(a);
    }
    menu->addSeparator();
    QAction* reload = page()->action(QWebEnginePage::Reload);
    reload->setText(QStringLiteral("Recargar"));
    menu->addAction(reload);
    menu->addSeparator();
    menu->addAction(about_);
    menu->popup(event->globalPos());
  }

 private:
  QAction* about_;
};

// only_if_exists is 0, so the server creates the atom when needed; XCB_ATOM_NONE comes back only
// when the request fails. The reply is malloc'ed by xcb and must be released with free.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  xcb_atom_t a = reply->atom;
  free(reply);
  return a;
}

}  // namespace

// The window's palette uses the same colour that runWindow gives the page's background, so the
// area behind the view matches the page before it paints.
MainWindow::MainWindow(const WindowSettings& settings, QWebEnginePage* page) : settings_(settings) {
  setWindowTitle(QString::fromStdString(settings.title));
  resize(settings.width, settings.height);
  setMinimumSize(settings.minWidth, settings.minHeight);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(settings.red, settings.green, settings.blue));
  setPalette(pal);
  setAutoFillBackground(true);

  about_ = new QAction(QString::fromStdString("Acerca de " + settings.title), this);
  about_->setShortcut(QKeySequence(Qt::Key_F1));
  // ApplicationShortcut makes F1 work while the About box or another window of the app has focus;
  // addAction is still needed for the shortcut to be active.
  about_->setShortcutContext(Qt::ApplicationShortcut);
  connect(about_, &QAction::triggered, this, &MainWindow::showAbout);
  addAction(about_);

  view_ = new View(about_, this);
  view_->setPage(page);
  view_->setAutoFillBackground(true);
  view_->setPalette(pal);
  setCentralWidget(view_);
}

void MainWindow::bringForward() {
  // Only the minimised bit is cleared, so a maximised or full-screen state survives.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void MainWindow::showAbout() {
  auto* box =
      new QMessageBox(QMessageBox::NoIcon, QString::fromStdString(settings_.aboutTitle),
                      QString::fromStdString(settings_.aboutMessage), QMessageBox::NoButton, this);
  box->addButton(QStringLiteral("Aceptar"), QMessageBox::AcceptRole);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // open() shows the box window-modal without blocking the event loop; WA_DeleteOnClose frees it
  // once a button closes it.
  box->open();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The close is always accepted; the application keeps running only until the receiver of
  // closed() reacts.
  event->accept();
  emit closed();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Called on every show, but markedDark_ makes the request happen once; it waits until now
  // because winId() needs the native window to exist.
  markDark();
}

// Asks the window manager for the dark variant of its decorations.
void MainWindow::markDark() {
  if (markedDark_) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  // nativeInterface returns null when not running on X11, so on other platforms the hint is
  // silently skipped.
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* c = x11->connection();
  xcb_atom_t variant = atom(c, "_GTK_THEME_VARIANT");
  xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) return;
  // Format 8 with length 4 sends the four bytes of "dark" without a terminating NUL, replacing any
  // earlier value.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(winId()), variant, utf8,
                      8, 4, "dark");
  xcb_flush(c);
  markedDark_ = true;
}

}  // namespace nimbrel::window
