// The one top-level window: the web view, the About box and the window's
// own behaviour (dark hint, coming forward on a second launch, quitting on
// close).
#pragma once

#include <QMainWindow>

#include "app/window/window.h"

class QAction;
class QWebEnginePage;
class QWebEngineView;

namespace nimbrel::window {

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(const WindowSettings& settings, QWebEnginePage* page);

  // Un-minimises, shows and raises the window and asks for the focus.
  void bringForward();
  void showAbout();

 signals:
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void markDark();

  WindowSettings settings_;
  QWebEngineView* view_ = nullptr;
  QAction* about_ = nullptr;
  bool markedDark_ = false;
};

}  // namespace nimbrel::window
