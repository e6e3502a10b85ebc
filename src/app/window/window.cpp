/*
 * Runs the whole windowed session of the app. runWindow first settles the single-instance
 * question: a copy that does not get the lock only passes its arguments to the running copy
 * through handOver and returns, while the lock holder builds the Qt application, the profile,
 * bridge, page and window, listens for later launches and loads the start page. The app's startup
 * hook runs on its own thread alongside the event loop; closing the window, or SIGINT/SIGTERM
 * routed through StopSignals, ends the loop, after which startup is joined, the shutdown hook runs
 * and the web objects are destroyed in a fixed order.
 */
#include "app/window/window.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPalette>
#include <QPixmap>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

#include "app/window/engine_env.h"
#include "app/window/instance.h"
#include "app/window/main_window.h"
#include "app/window/web.h"
#include "base/log.h"
#include "base/strings.h"

namespace nimbrel::window {
namespace {

// Covers the second copy's whole hand-over: connect retries plus waiting for the acknowledgement.
constexpr std::chrono::milliseconds kHandOffTimeout{1000};

// SIGINT and SIGTERM close the window like its close button does. The
// handler only writes a byte to a pipe; the window's thread reads it.
int gSignalWriteFd = -1;

// Only async-signal-safe work: one write, with errno saved so the interrupted code does not see it
// changed. The pipe is non-blocking, so a full pipe loses the byte instead of hanging the handler.
extern "C" void onStopSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = write(gSignalWriteFd, &b, 1);
  errno = saved;
}

class StopSignals {
 public:
  // If pipe2 fails nothing is installed and the signals keep their previous handling; the
  // destructor then does nothing.
  explicit StopSignals(std::function<void()> onStop) {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      logf("ventana: sin aviso de señales: %s", strerror(errno));
      fds_[0] = fds_[1] = -1;
      return;
    }
    gSignalWriteFd = fds_[1];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this, onStop] {
      char buf[64];
      // All queued bytes are drained, so several signals arriving together lead to one onStop
      // call.
      while (read(fds_[0], buf, sizeof buf) > 0) {
      }
      onStop();
    });
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    // The app may have blocked them for a headless run's waiting thread.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // pthread_sigmask changes only the calling thread, the one that runs the event loop.
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  }

  ~StopSignals() {
    if (fds_[0] < 0) return;
    // Old handlers come back before the pipe closes, so a late signal never writes to a closed
    // descriptor.
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    notifier_.reset();
    gSignalWriteFd = -1;
    close(fds_[0]);
    close(fds_[1]);
  }

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

// Menus, dialogs and the About box in the pages' own colours.
void useDarkLook(QApplication& app) {
  // Fusion draws from the palette, so the colours below apply to menus and dialogs whatever the
  // platform style would do.
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p;
  const QColor bg("#0a0d12"), elevated("#12171f"), hover("#1a202c"), line("#2a2f3a"),
      text("#f5f0eb"), muted("#9a8d85"), accent("#d4a593");
  p.setColor(QPalette::Window, bg);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, elevated);
  p.setColor(QPalette::AlternateBase, hover);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::PlaceholderText, muted);
  p.setColor(QPalette::Button, elevated);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::ToolTipBase, elevated);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Highlight, accent);
  p.setColor(QPalette::HighlightedText, bg);
  p.setColor(QPalette::Light, hover);
  p.setColor(QPalette::Midlight, line);
  p.setColor(QPalette::Mid, line);
  p.setColor(QPalette::Dark, bg);
  p.setColor(QPalette::Shadow, Qt::black);
  // Disabled text in the three text roles gets the muted colour instead of being drawn like
  // enabled text.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, muted);
  }
  app.setPalette(p);
}

// The local server's origin, read from the panel address of the status once
// the servers are up; it never changes afterwards.
class LocalOrigin {
 public:
  explicit LocalOrigin(std::function<std::string()> status) : status_(std::move(status)) {}
  QString operator()() {
    // Until the status carries a non-empty panelURL, each call asks for the status again; the
    // first origin found is cached and returned from then on.
    if (!origin_.isEmpty() || !status_) return origin_;
    QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(status_())).object();
    QString panel = o.value(QStringLiteral("panelURL")).toString();
    if (!panel.isEmpty()) origin_ = originOf(QUrl(panel));
    return origin_;
  }

 private:
  std::function<std::string()> status_;
  QString origin_;
};

std::string currentDir() {
  char buf[4096];
  // A working directory longer than the buffer, or one that no longer exists, gives an empty
  // string.
  return getcwd(buf, sizeof buf) ? buf : "";
}

Result<> handOver(const std::string& socketPath, int argc, char** argv) {
  int qtArgc = argc;
  // QLocalSocket needs a core application; a plain QCoreApplication is enough since this copy
  // shows no window.
  QCoreApplication core(qtArgc, argv);
  SecondLaunch launch;
  // argv[0] is left out; only the user's arguments travel.
  for (int i = 1; i < argc; ++i) launch.args.emplace_back(argv[i]);
  launch.cwd = currentDir();
  if (auto r = handOff(socketPath, launch, kHandOffTimeout); !r) {
    logf("Nimbrel WebRTC ya está abierto, pero no respondió: %s", r.error().message().c_str());
  } else {
    logLine("Nimbrel WebRTC ya está abierto: su ventana pasa al frente");
  }
  // Success even when the hand-over failed: the second copy logs and ends either way, never
  // opening a window of its own.
  return ok();
}

}  // namespace

bool displayAvailable() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  // A null display name makes xcb_connect use DISPLAY; the connection serves only as a probe and
  // is closed right away.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool ok = c && xcb_connection_has_error(c) == 0;
  if (c) xcb_disconnect(c);
  return ok;
}

Result<> runWindow(const WindowSettings& settings, WindowHooks hooks, PageSource pages, int argc,
                   char** argv) {
  if (!displayAvailable()) return Error("no se puede abrir la pantalla (DISPLAY)");
  auto dir = instanceDir();
  if (!dir) return Error::wrap("no se pudo preparar el bloqueo de instancia única", dir.error());
  auto lock = InstanceLock::acquire(*dir, settings.singleInstanceId);
  if (!lock) return Error::wrap("no se pudo preparar el bloqueo de instancia única", lock.error());
  // A secondary returns here, before any web engine setup.
  if (!lock->primary()) return handOver(lock->socketPath(), argc, argv);

  prepareEngineEnvironment();
  registerPageScheme();
  // Must be set before the QApplication exists, as Qt WebEngine needs shared GL contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // QApplication takes argc by reference and may change it, so it gets a copy.
  int qtArgc = argc;
  QApplication app(qtArgc, argv);
  QApplication::setApplicationName(QStringLiteral("nimbrel"));
  QApplication::setApplicationDisplayName(QString::fromStdString(settings.title));
  QGuiApplication::setDesktopFileName(QStringLiteral("nimbrel"));
  // The app ends only through the window's closed signal, connected to quit below, never merely
  // because no window is visible.
  app.setQuitOnLastWindowClosed(false);
  useDarkLook(app);
  if (auto logo = pages ? pages("logo.png") : std::nullopt) {
    QPixmap icon;
    if (icon.loadFromData(reinterpret_cast<const uchar*>(logo->data()),
                          static_cast<uint>(logo->size()))) {
      QApplication::setWindowIcon(QIcon(icon));
    }
  }

  // Declared in the order they must be torn down in reverse: the view before
  // its page, the page before its profile.
  std::unique_ptr<QWebEngineProfile> profile(makeProfile(pages, nullptr));
  Bridge bridge(hooks.getStatusJson, nullptr);
  QWebChannel channel;
  channel.registerObject(QStringLiteral("nimbrel"), &bridge);
  // Held by a shared_ptr so every copy of the callback shares one cached origin.
  auto origin = std::make_shared<LocalOrigin>(hooks.getStatusJson);
  auto page = std::make_unique<AppPage>(
      profile.get(), [origin] { return (*origin)(); }, nullptr);
  page->setWebChannel(&channel);
  page->setBackgroundColor(QColor(settings.red, settings.green, settings.blue));
  auto window = std::make_unique<MainWindow>(settings, page.get());
  QObject::connect(window.get(), &MainWindow::closed, &app, &QCoreApplication::quit);

  InstanceServer instances;
  auto listening = instances.listen(lock->socketPath(), [&](SecondLaunch launch) {
    logLine("otra copia de Nimbrel WebRTC se abrió: la ventana pasa al frente");
    window->bringForward();
    if (hooks.secondLaunch) hooks.secondLaunch(launch);
  });
  // A failed listen is only logged: the window still runs, but later launches cannot reach it and
  // will report no answer.
  if (!listening) logf("ventana: %s", listening.error().message().c_str());

  page->load(pageUrl(settings.startPage));
  window->show();
  // After the engine started: it resets the signal handlers it inherits.
  StopSignals stopSignals([&] { window->close(); });

  std::thread starter([&] {
    // Startup runs beside the event loop so the window stays responsive; it may still be running
    // when the loop ends.
    if (hooks.startup) hooks.startup();
  });
  app.exec();
  // The window disappears at once, while join may still wait for the startup hook to return.
  window->hide();
  starter.join();
  // Shutdown runs only after startup has returned, never concurrently with it.
  if (hooks.shutdown) hooks.shutdown();

  // Torn down here, while the application and channel still exist, in the reverse order the
  // comment above requires.
  window.reset();
  page.reset();
  profile.reset();
  return ok();
}

}  // namespace nimbrel::window
