/*
 * Starts children with posix_spawn, using O_CLOEXEC pipes that spawn file actions duplicate onto
 * descriptors 0 to 2 in the child. Process keeps the reap state under mu_; wait() waits without
 * reaping and reaps under mu_, so kill() never signals a reaped id. The free functions read and
 * write the parent's pipe ends.
 */
#include "base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

extern char** environ;

namespace nimbrel {
namespace {

// The strerror text, with no kind.
Error systemError(int err) {
  return Error(std::strerror(err));
}

struct Pipe {
  UniqueFd read, write;
};

// O_CLOEXEC keeps the pipe ends out of other children; dup2 in the child clears that flag on the
// target descriptor, so only 0, 1 and 2 survive the exec.
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The inherited environment with `extra` added; a variable named in `extra`
// replaces the inherited one.
std::vector<std::string> buildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without '=' makes find return npos, so the whole entry counts as the name.
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // For example, extra {PATH, "/x"} drops the inherited PATH, and "PATH=/x" is appended below.
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into `strings`, which must stay unchanged until posix_spawn returns; the
// trailing null ends the argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawn attributes: the child starts with no blocked signal and every
// catchable signal at its default action, whatever this process set up.
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Only signals 1 to 31 are reset; SIGKILL and SIGSTOP are skipped because their action cannot
    // be changed.
    for (int sig = 1; sig < 32; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<> ExitStatus::result() const {
  if (success()) return ok();
  if (signal != 0) {
    const char* name = sigabbrev_np(signal);
    return Error(strf("terminado por la señal %d (SIG%s)", signal, name ? name : "?"), "exit");
  }
  return Error(strf("código de salida %d", code), "exit");
}

// On an early return, pipes already made are closed by their UniqueFd destructors.
Result<std::unique_ptr<Process>> Process::start(const ProcessOptions& options) {
  FileActions actions;
  std::optional<Pipe> in, out, err;
  if (options.pipeStdin) {
    auto p = makePipe();
    if (!p) return std::move(p).error();
    in = std::move(*p);
    posix_spawn_file_actions_adddup2(actions.get(), in->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipeStdout) {
    auto p = makePipe();
    if (!p) return std::move(p).error();
    out = std::move(*p);
    posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1);
  }
  if (options.pipeStderr) {
    auto p = makePipe();
    if (!p) return std::move(p).error();
    err = std::move(*p);
    posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2);
  }

  std::vector<std::string> argv{options.path};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envp = buildEnv(options.env);
  std::vector<char*> argvPtr = pointers(argv);
  std::vector<char*> envPtr = pointers(envp);

  SpawnAttr attr;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.path.c_str(), actions.get(), attr.get(), argvPtr.data(),
                         envPtr.data());
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Error(options.path + ": " + std::strerror(rc), "start");

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  // The child's ends close here (in the parent), so end of stream is seen
  // once the child and its descendants have closed theirs.
  if (in) p->in_ = std::move(in->write);
  if (out) p->out_ = std::move(out->read);
  if (err) p->err_ = std::move(err->read);
  return p;
}

// SIGKILL cannot be caught, so the wait that follows ends and the child is reaped.
Process::~Process() {
  if (!exitStatus()) {
    kill(SIGKILL);
    wait();
  }
}

// A second call returns an invalid fd, because the move leaves in_ holding -1.
UniqueFd Process::takeStdin() {
  std::lock_guard lock(mu_);
  return std::move(in_);
}

UniqueFd Process::takeStdout() {
  std::lock_guard lock(mu_);
  return std::move(out_);
}

UniqueFd Process::takeStderr() {
  std::lock_guard lock(mu_);
  return std::move(err_);
}

void Process::kill(int sig) {
  std::lock_guard lock(mu_);
  // Until reaped, the id still names our child (possibly a zombie).
  if (!reaped_) ::kill(pid_, sig);
}

ExitStatus Process::wait() {
  // waitMu_ lets one thread wait at a time; a later waiter blocks here until the first has reaped,
  // then returns the stored status.
  std::lock_guard waiting(waitMu_);
  {
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
  }
  // Wait without reaping, so that kill() stays safe until the reap below,
  // which happens under mu_.
  siginfo_t info{};
  // Any error other than EINTR, such as ECHILD when the child was reaped elsewhere, ends the loop,
  // and the waitpid below reports it.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL gives {0, 9}; one that called exit(3) gives {3, 0}.
  if (r == pid_ && WIFSIGNALED(raw)) {
    status_ = ExitStatus{0, WTERMSIG(raw)};
  } else if (r == pid_) {
    status_ = ExitStatus{WEXITSTATUS(raw), 0};
  } else {
    status_ = ExitStatus{-1, 0};  // reaped elsewhere (SIGCHLD ignored): unknown
  }
  reaped_ = true;
  return status_;
}

std::optional<ExitStatus> Process::exitStatus() const {
  std::lock_guard lock(mu_);
  if (!reaped_) return std::nullopt;
  return status_;
}

Result<> writeAll(int fd, std::span<const char> data) {
  // SIGPIPE is blocked on this thread while writing; one raised by a closed
  // pipe is taken back before the mask is restored.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  // A SIGPIPE that was already pending before this call is left in place, so only the one this
  // write raises is taken back.
  bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;

  Result<> result = ok();
  size_t done = 0;
  while (done < data.size()) {
    // A partial write moves `done` forward: 10000 bytes with a first write of 4096 go on with 5904
    // bytes from offset 4096.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) {
      if (!wasPending) {
        timespec zero{};
        // A zero timeout takes the pending SIGPIPE without blocking.
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      result = Error("tubería cerrada", "closed");
    } else {
      result = systemError(errno);
    }
    break;
  }
  // The old mask is restored only after the SIGPIPE is taken, so it is never delivered.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

Result<> readLines(int fd, size_t maxLine, const std::function<void(std::string_view)>& onLine) {
  auto emit = [&](std::string_view line) {
    // Only one '\r' is stripped, and the length test below counts it: with maxLine 4, "abcd\r\n"
    // fails.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
  };
  std::string pending;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(errno);
    }
    if (n == 0) {
      // An empty `pending` is not handed over, so input that ends in "\n" gives no extra empty
      // line.
      if (!pending.empty()) emit(pending);
      return ok();
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    // While nothing is pending, lines are handed over straight from the buffer without a copy; a
    // line of exactly maxLine bytes passes, and one byte more is an error.
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      if (pending.empty()) {
        if (nl > maxLine) return Error("línea demasiado larga", "line-too-long");
        emit(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        if (pending.size() > maxLine) return Error("línea demasiado larga", "line-too-long");
        emit(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    pending.append(chunk);
    // A partial line is checked as it grows, so endless input without a newline fails instead of
    // being buffered without limit.
    if (pending.size() > maxLine) return Error("línea demasiado larga", "line-too-long");
  }
}

void drain(int fd) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // EOF or any error other than EINTR ends the draining, and the error is dropped.
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one set to an empty value both give "".
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace nimbrel
