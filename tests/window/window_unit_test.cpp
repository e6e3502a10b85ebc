// The window's pieces that need no display: where navigation may go, how
// page addresses map to the embedded tree, the engine's switches, and the
// single-instance lock and hand-over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/window/engine_env.h"
#include "app/window/instance.h"
#include "app/window/web.h"

namespace nimbrel::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory under the test's temporary directory.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700, returning the
  // same buffer.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "nimbrel-window-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // Removes the whole tree, including any sockets, links or lock files a test left in it.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Joins with a slash, so tmp / "x" is the string path of a child of the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The previous value is kept so the destructor can restore it; a variable that was unset is
    // restored as unset.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value unsets the variable for the scope rather than setting it to an empty string.
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is stored, so the name must outlive the EnvVar, as string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// lstat does not follow a symlink, so a link reports its own mode; only the permission bits are
// kept. If the call fails, st stays zeroed and the result is 0.
int modeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// QCoreApplication needs an argc and argv that live as long as it does, hence the statics. The
// instance is made on the first call and shared by every test that pumps Qt events.
QCoreApplication& qtApp() {
  static int argc = 1;
  static char name[] = "window_unit";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Hands `launch` over from another thread while this one serves the
// listener's events, as the window's event loop does.
bool handOffServed(const std::string& path, const SecondLaunch& launch) {
  // -1 while the hand-off runs, then 1 on success and 0 on failure.
  std::atomic<int> result{-1};
  // handOff blocks, so it runs on another thread while this one pumps Qt events in slices of at
  // most 10 ms; that pumping is where the listener accepts and reads the message.
  std::thread second([&] { result = handOff(path, launch, 5s).ok() ? 1 : 0; });
  while (result < 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  second.join();
  return result == 1;
}

TEST(Route, KeepsTheWindowOnTheAppsOwnPages) {
  // The scheme, host and port of the app's own server; an empty one means the servers are not up
  // yet.
  const QString local = "http://127.0.0.1:8090";
  const struct {
    const char* url;
    QString localOrigin;
    Route want;
  } cases[] = {
      {"nimbrel://app/index.html", local, Route::Stay},
      {"nimbrel://app/index.html", "", Route::Stay},
      {"nimbrel://other/index.html", local, Route::Refuse},
      {"http://127.0.0.1:8090/panel", local, Route::Stay},
      {"http://127.0.0.1:8090/program?x=1#y", local, Route::Stay},
      // Before the servers are up the local server is not known yet.
      {"http://127.0.0.1:8090/panel", "", Route::External},
      {"http://127.0.0.1:8443/join", local, Route::External},
      {"https://127.0.0.1:8090/panel", local, Route::External},
      {"http://localhost:8090/panel", local, Route::External},
      {"https://example.org/", local, Route::External},
      {"mailto:someone@example.org", local, Route::External},
      {"file:///etc/passwd", local, Route::Refuse},
      {"javascript:alert(1)", local, Route::Refuse},
      {"data:text/html,hola", local, Route::Refuse},
      {"ftp://example.org/", local, Route::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routeFor(QUrl(c.url), c.localOrigin), c.want) << c.url;
  }
}

TEST(Route, OriginOfAnAddress) {
  // The origin drops the path, and an empty URL gives an empty origin.
  EXPECT_EQ(originOf(QUrl("http://127.0.0.1:8090/panel")), "http://127.0.0.1:8090");
  EXPECT_EQ(originOf(QUrl("https://example.org/a")), "https://example.org");
  EXPECT_EQ(originOf(QUrl("")), "");
}

TEST(PageTree, MapsAddressesToTreePaths) {
  // A directory address maps to its index.html, query and fragment are dropped, and percent
  // escapes are decoded. Doubled slashes, encoded dot segments, another host or another scheme
  // give no path.
  const struct {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"nimbrel://app/index.html", "index.html"},
      {"nimbrel://app/", "index.html"},
      {"nimbrel://app", "index.html"},
      {"nimbrel://app/shared/style.css", "shared/style.css"},
      {"nimbrel://app/fonts/space%20grotesk.woff2", "fonts/space grotesk.woff2"},
      {"nimbrel://app/panel/", "panel/index.html"},
      {"nimbrel://app/splash.js?v=1#x", "splash.js"},
      {"nimbrel://app/a//b", std::nullopt},
      {"nimbrel://app/%2e%2e/secret", std::nullopt},
      {"nimbrel://app/shared/%2E%2E/%2E%2E/etc/passwd", std::nullopt},
      {"nimbrel://other/index.html", std::nullopt},
      {"http://app/index.html", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(treePath(QUrl(c.url)), c.want) << c.url;
  }
}

TEST(PageTree, ContentTypes) {
  // The type is chosen by extension, ignoring case as LOGO.PNG shows. Text types carry
  // charset=utf-8, and unknown extensions fall back to application/octet-stream.
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"index.html", "text/html;charset=utf-8"},
      {"splash.js", "text/javascript;charset=utf-8"},
      {"shared/style.css", "text/css;charset=utf-8"},
      {"logo.png", "image/png"},
      {"LOGO.PNG", "image/png"},
      {"fonts/a.woff2", "font/woff2"},
      {"fonts/OFL.txt", "text/plain;charset=utf-8"},
      {"blob", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentType(c.path), c.want) << c.path;
}

TEST(EngineFlags, AddsOwnSwitchesAndKeepsTheUsers) {
  // The app's own switches, in the order they are appended after the user's.
  const std::string own =
      "--allow-loopback-in-peer-connection --force-dark-mode --disable-background-networking "
      "--disable-component-update --disable-sync --disable-quic";
  // The user's switches come first, joined by single spaces with extra whitespace dropped, and a
  // switch already given is not repeated. The mDNS feature joins the user's last
  // --disable-features list if there is one, and otherwise goes in a new one at the end.
  const struct {
    const char* existing;
    std::string want;
  } cases[] = {
      {"", own + " --disable-features=WebRtcHideLocalIpsWithMdns"},
      {"--disable-gpu", "--disable-gpu " + own + " --disable-features=WebRtcHideLocalIpsWithMdns"},
      // Given twice is given once.
      {"  --disable-sync   --disable-quic ",
       "--disable-sync --disable-quic --allow-loopback-in-peer-connection --force-dark-mode "
       "--disable-background-networking --disable-component-update "
       "--disable-features=WebRtcHideLocalIpsWithMdns"},
      // Only the last --disable-features counts: ours joins the user's list.
      {"--disable-features=Foo,Bar",
       "--disable-features=Foo,Bar,WebRtcHideLocalIpsWithMdns " + own},
      {"--disable-features=WebRtcHideLocalIpsWithMdns",
       "--disable-features=WebRtcHideLocalIpsWithMdns " + own},
      {"--disable-features=", "--disable-features=WebRtcHideLocalIpsWithMdns " + own},
  };
  for (const auto& c : cases) EXPECT_EQ(engineFlags(c.existing), c.want) << c.existing;
}

TEST(PrivateDir, MadeOrCheckedForThisUserOnly) {
  TempDir tmp;
  // Missing: made with 0700, or an error when it may not be made.
  EXPECT_FALSE(checkPrivateDir(tmp / "missing", false));
  ASSERT_TRUE(checkPrivateDir(tmp / "made", true));
  EXPECT_EQ(modeOf(tmp / "made"), 0700);

  // Open to others: closed when it is ours to make, refused otherwise.
  mkdir((tmp / "open").c_str(), 0755);
  // chmod follows mkdir because mkdir's mode is reduced by the umask.
  chmod((tmp / "open").c_str(), 0755);
  EXPECT_FALSE(checkPrivateDir(tmp / "open", false));
  ASSERT_TRUE(checkPrivateDir(tmp / "open", true));
  EXPECT_EQ(modeOf(tmp / "open"), 0700);

  // Not a directory, or a link to one: refused.
  close(open((tmp / "file").c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_FALSE(checkPrivateDir(tmp / "file", true));
  symlink((tmp / "made").c_str(), (tmp / "link").c_str());
  // A link to a valid private directory is still refused, so the check does not follow links.
  EXPECT_FALSE(checkPrivateDir(tmp / "link", true));

  // Giving a directory to another owner needs root, so this part runs only as root.
  if (geteuid() == 0) {
    mkdir((tmp / "theirs").c_str(), 0700);
    ASSERT_EQ(chown((tmp / "theirs").c_str(), 65534, 65534), 0);
    auto r = checkPrivateDir(tmp / "theirs", true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("pertenece a otro usuario"), std::string::npos);
  }
}

TEST(PrivateDir, RuntimeDirectoryOrOwnFallback) {
  TempDir tmp;
  EnvVar tmpdir("TMPDIR", tmp.path().c_str());
  // The fallback is named after the effective uid and sits under TMPDIR.
  std::string fallback = tmp / ("nimbrel-" + std::to_string(geteuid()));

  mkdir((tmp / "run").c_str(), 0700);
  {
    EnvVar runtime("XDG_RUNTIME_DIR", (tmp / "run").c_str());
    // A private runtime directory is used as it is.
    EXPECT_EQ(*instanceDir(), tmp / "run");
  }
  const std::string shared = tmp / "shared", nowhere = tmp / "nowhere";
  mkdir(shared.c_str(), 0777);
  chmod(shared.c_str(), 0777);
  // Unset, empty, world-writable and missing runtime directories each fall back to the per-user
  // directory, which is made with mode 0700.
  for (const char* runtime : {(const char*)nullptr, "", shared.c_str(), nowhere.c_str()}) {
    EnvVar var("XDG_RUNTIME_DIR", runtime);
    auto dir = instanceDir();
    ASSERT_TRUE(dir) << (runtime ? runtime : "(unset)");
    EXPECT_EQ(*dir, fallback);
    EXPECT_EQ(modeOf(fallback), 0700);
  }
}

TEST(InstanceLock, FirstCopyHoldsItUntilItEnds) {
  TempDir tmp;
  // The lock is keyed by directory and id, and the socket path is the id joined to the directory.
  auto first = InstanceLock::acquire(tmp.path(), "nimbrel-camara.single-instance");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->primary());
  EXPECT_EQ(first->socketPath(), tmp / "nimbrel-camara.single-instance");

  auto second = InstanceLock::acquire(tmp.path(), "nimbrel-camara.single-instance");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->primary());
  // Another id is another instance.
  auto other = InstanceLock::acquire(tmp.path(), "otra");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->primary());

  *first = std::move(*second);  // the first copy ends
  auto third = InstanceLock::acquire(tmp.path(), "nimbrel-camara.single-instance");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->primary());
}

TEST(InstanceLock, ACrashedCopyLeavesNothingBehindThatCounts) {
  TempDir tmp;
  const std::string socketPath = tmp / "id", lockPath = tmp / "id.lock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  // The child exits with its lock and listening socket still held; exiting releases the flock, but
  // the bound socket file stays on disk.
  pid_t child = fork();
  if (child == 0) {
    // The crashing copy: takes the lock, leaves a bound socket file, dies.
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    bool locked = lockFd >= 0 && flock(lockFd, LOCK_EX | LOCK_NB) == 0;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    listen(fd, 1);
    // _exit skips atexit handlers and gtest's teardown in the forked copy.
    _exit(locked && bound ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Exit code 0 means the child both locked and bound, so the released lock and the stale socket
  // file really exist.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::exists(socketPath));

  auto lock = InstanceLock::acquire(tmp.path(), "id");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->primary());
  // Qt must exist before InstanceServer and the event pumping in handOffServed.
  qtApp();
  InstanceServer server;
  std::optional<SecondLaunch> got;
  // The stale socket file left by the dead copy must not stop a new listener on the same path.
  ASSERT_TRUE(server.listen(socketPath, [&](SecondLaunch l) { got = std::move(l); }));
  EXPECT_TRUE(handOffServed(socketPath, {{"x"}, "/"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, std::vector<std::string>{"x"});
}

TEST(HandOver, CarriesArgumentsAndWorkingDirectory) {
  qtApp();
  TempDir tmp;
  std::string path = tmp / "sock";
  InstanceServer server;
  std::vector<SecondLaunch> got;
  ASSERT_TRUE(server.listen(path, [&](SecondLaunch l) { got.push_back(std::move(l)); }));

  // An empty argument list, and arguments with non-ASCII text, quotes and an empty string, must
  // arrive unchanged along with the working directory.
  const SecondLaunch launches[] = {
      {{}, "/"},
      {{"--headless", "ñandú \"con\" comillas", ""}, "/home/usuario/Vídeos"},
  };
  for (const auto& launch : launches) {
    size_t before = got.size();
    EXPECT_TRUE(handOffServed(path, launch));
    // Each hand-off yields exactly one callback.
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().args, launch.args);
    EXPECT_EQ(got.back().cwd, launch.cwd);
  }
}

TEST(HandOver, NobodyListeningIsAnErrorWithinTheTime) {
  qtApp();
  TempDir tmp;
  auto start = std::chrono::steady_clock::now();
  // With nobody listening, handOff fails; the 3 s bound checks that it gives up near its 300 ms
  // limit instead of hanging.
  auto r = handOff(tmp / "nobody", {{}, "/"}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r);
  EXPECT_LT(took, 3s);
}

TEST(HandOver, MessagesThatAreNotOursAreRefused) {
  // Text that is not JSON, not an object, args that are not an array of strings, and a missing
  // field are each refused.
  const char* cases[] = {
      "",
      "no json",
      "[]",
      R"({"args": "x", "cwd": "/"})",
      R"({"args": [1], "cwd": "/"})",
      R"({"args": []})",
      R"({"cwd": "/"})",
  };
  for (const char* c : cases) EXPECT_FALSE(decodeLaunch(c)) << c;
  // The output of encodeLaunch must decode back to the same arguments and directory.
  auto ok = decodeLaunch(encodeLaunch({{"a", "b"}, "/tmp"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ok->cwd, "/tmp");
}

TEST(Bridge, HandsTheStatusObjectToThePage) {
  // The bridge takes a function that produces the status JSON text, and GetStatus parses that text
  // into an object whose keys come back sorted.
  Bridge bridge(
      [] { return R"({"panelURL":"","phoneURL":"","tunnelURL":"","version":"0.2.4","error":""})"; },
      nullptr);
  QJsonObject o = bridge.GetStatus();
  EXPECT_EQ(o.keys(), (QStringList{"error", "panelURL", "phoneURL", "tunnelURL", "version"}));
  EXPECT_EQ(o.value("version").toString(), "0.2.4");
  EXPECT_EQ(o.value("panelURL").toString(), "");
}

TEST(Bridge, APageCannotDeleteIt) {
  qtApp();
  Bridge bridge([] { return R"({"version":"0.2.4"})"; }, nullptr);
  // What a page's call of nimbrel.deleteLater() through the channel does.
  QMetaObject::invokeMethod(&bridge, "deleteLater");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  // The bridge still answers afterwards, so the page's deleteLater did not remove it.
  EXPECT_EQ(bridge.GetStatus().value("version").toString(), "0.2.4");
}

}  // namespace
}  // namespace nimbrel::window
