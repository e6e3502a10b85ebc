/*
 * Implements the single-instance hand-over: instanceDir picks a private directory,
 * InstanceLock::acquire takes a non-blocking flock on "<dir>/<id>.lock" and keeps "<dir>/<id>" as
 * the socket path, and then the lock holder runs InstanceServer::listen on that path while any
 * other copy calls handOff on it. The two sides exchange one newline-terminated JSON line, built
 * by encodeLaunch and parsed by decodeLaunch, answered by the fixed line kAck. The lock lasts as
 * long as the InstanceLock's descriptor stays open; moves pass the descriptor on and the
 * destructor closes it.
 */
#include "app/window/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/strings.h"

namespace nimbrel::window {
namespace {

// A hand-over is a short line; anything longer is not one of ours.
constexpr qint64 kMaxLaunchLine = 64 * 1024;
// The exact reply handOff waits for; anything else, even with the same first line, counts as a
// refusal.
const QByteArray kAck = "ok\n";

// An unset variable and one set to the empty string both give the fallback.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

}  // namespace

// lstat does not follow links, so a symlink at `path` fails the S_ISDIR test instead of lending
// its target's checks. Mode 0755 gives 0755 & 077 = 055, nonzero, so the directory is an error
// without `create` and is chmod'ed to 0700 with it.
Result<> checkPrivateDir(const std::string& path, bool create) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return Error(strf("%s: %s", path.c_str(), strerror(errno)));
    // EEXIST covers another process making the directory between the lstat and here; the second
    // lstat then checks whatever it made.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error(strf("no se pudo crear %s: %s", path.c_str(), strerror(errno)));
    }
    if (lstat(path.c_str(), &st) != 0) return Error(strf("%s: %s", path.c_str(), strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Error(strf("%s no es un directorio", path.c_str()));
  if (st.st_uid != geteuid()) return Error(strf("%s pertenece a otro usuario", path.c_str()));
  if ((st.st_mode & 077) != 0) {
    if (!create) return Error(strf("%s está abierto a otros usuarios", path.c_str()));
    if (chmod(path.c_str(), 0700) != 0) {
      return Error(
          strf("no se pudo cerrar %s a otros usuarios: %s", path.c_str(), strerror(errno)));
    }
  }
  return ok();
}

// An XDG_RUNTIME_DIR that fails the checks is skipped without an error, since it is never created
// or chmod'ed. For euid 1000 with TMPDIR unset the fallback is "/tmp/nimbrel-1000".
Result<std::string> instanceDir() {
  std::string runtime = envOr("XDG_RUNTIME_DIR", "");
  if (!runtime.empty() && checkPrivateDir(runtime, false)) return runtime;
  std::string own = envOr("TMPDIR", "/tmp") + strf("/nimbrel-%u", static_cast<unsigned>(geteuid()));
  if (auto r = checkPrivateDir(own, true); !r) return std::move(r).error();
  return own;
}

// With dir "/run/user/1000" and id "nimbrel" the lock file is "/run/user/1000/nimbrel.lock" and
// the socket path is "/run/user/1000/nimbrel". O_NOFOLLOW makes open fail on a symlinked lock
// file.
Result<InstanceLock> InstanceLock::acquire(const std::string& dir, const std::string& id) {
  std::string base = dir + "/" + id;
  std::string lockPath = base + ".lock";
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(strf("no se pudo abrir %s: %s", lockPath.c_str(), strerror(errno)));
  // LOCK_NB returns at once; EWOULDBLOCK means another copy holds the lock, which makes this copy
  // a secondary with fd -1. Any other flock error is reported instead.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err != EWOULDBLOCK) {
      return Error(strf("no se pudo bloquear %s: %s", lockPath.c_str(), strerror(err)));
    }
    fd = -1;
  }
  return InstanceLock(fd, base);
}

// The source is left with fd -1, so its destructor closes nothing and the lock stays held by the
// new object.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), socketPath_(std::move(other.socketPath_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // This object's own lock is released before it takes over the other's descriptor.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    socketPath_ = std::move(other.socketPath_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

QByteArray encodeLaunch(const SecondLaunch& launch) {
  QJsonArray args;
  for (const auto& a : launch.args) args.append(QString::fromStdString(a));
  QJsonObject o{{"args", args}, {"cwd", QString::fromStdString(launch.cwd)}};
  // Compact JSON has no newline inside, so the appended '\n' is the only one and marks the end of
  // the message for both readers.
  return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<SecondLaunch> decodeLaunch(const QByteArray& line) {
  QJsonParseError err{};
  // trimmed() drops the terminating newline. Extra keys are ignored, but a single non-string
  // argument rejects the whole message.
  QJsonDocument doc = QJsonDocument::fromJson(line.trimmed(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  QJsonObject o = doc.object();
  if (!o.value("args").isArray() || !o.value("cwd").isString()) return std::nullopt;
  SecondLaunch launch;
  for (const auto& a : o.value("args").toArray()) {
    if (!a.isString()) return std::nullopt;
    launch.args.push_back(a.toString().toStdString());
  }
  launch.cwd = o.value("cwd").toString().toStdString();
  return launch;
}

InstanceServer::InstanceServer() = default;
InstanceServer::~InstanceServer() = default;

Result<> InstanceServer::listen(const std::string& socketPath,
                                std::function<void(SecondLaunch)> onLaunch) {
  onLaunch_ = std::move(onLaunch);
  server_ = std::make_unique<QLocalServer>();
  // UserAccessOption restricts the socket file to the user, on top of the private directory.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QString path = QString::fromStdString(socketPath);
  // Only the lock holder gets here, so a socket file left is a crashed copy's.
  QLocalServer::removeServer(path);
  if (!server_->listen(path)) {
    return Error(strf("no se pudo escuchar en %s: %s", socketPath.c_str(),
                      server_->errorString().toStdString().c_str()));
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      // Each socket is parented to nothing else; deleteLater on disconnect is what frees it.
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      QObject::connect(s, &QLocalSocket::readyRead, s, [this, s] {
        // A partial line waits for the next readyRead; once more than kMaxLaunchLine bytes arrive
        // without a newline the peer is cut off.
        if (!s->canReadLine()) {
          if (s->bytesAvailable() > kMaxLaunchLine) s->abort();
          return;
        }
        auto launch = decodeLaunch(s->readLine(kMaxLaunchLine));
        if (!launch) {
          // A malformed line gets no ack, so the sender's handOff reports a refusal or timeout.
          s->abort();
          return;
        }
        // The ack is queued before the callback runs, so a slow callback does not keep the second
        // copy waiting; disconnectFromServer sends the queued bytes before closing.
        s->write(kAck);
        s->disconnectFromServer();
        if (onLaunch_) onLaunch_(std::move(*launch));
      });
    }
  });
  return ok();
}

Result<> handOff(const std::string& socketPath, const SecondLaunch& launch,
                 std::chrono::milliseconds timeout) {
  // One deadline covers the connect retries and the wait for the reply together, so a slow connect
  // leaves less time to read.
  QDeadlineTimer deadline(timeout.count());
  QLocalSocket socket;
  QString path = QString::fromStdString(socketPath);
  // The first copy takes its lock before it listens: give it a moment.
  for (;;) {
    socket.connectToServer(path);
    // Each attempt waits only for what remains of the deadline; a refused connect returns at once
    // and is retried every 20 ms.
    if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) break;
    if (deadline.hasExpired()) {
      return Error(strf("no se pudo conectar con %s: %s", socketPath.c_str(),
                        socket.errorString().toStdString().c_str()));
    }
    QThread::msleep(20);
  }
  socket.write(encodeLaunch(launch));
  QByteArray reply;
  // The reply can arrive in pieces, so reads accumulate until a newline shows up or the deadline
  // passes.
  while (!reply.contains('\n')) {
    if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
      return Error(
          strf("la copia en marcha no respondió: %s", socket.errorString().toStdString().c_str()));
    }
    reply += socket.readAll();
  }
  if (reply != kAck) return Error("la copia en marcha no aceptó el aviso");
  return ok();
}

}  // namespace nimbrel::window
