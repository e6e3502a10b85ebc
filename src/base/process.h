// Child processes started directly from an argument list (no shell), with
// optional pipes on their standard streams, kill and wait, and a line reader
// for their output.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nimbrel {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct ProcessOptions {
  std::string path;               // the executable, used as given (no PATH search)
  std::vector<std::string> args;  // the arguments after argv[0] (argv[0] is `path`)
  // Variables added to (or replacing those of) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Streams without a pipe: standard input reads /dev/null, standard output
  // and standard error are inherited.
  bool pipeStdin = false;
  bool pipeStdout = false;
  bool pipeStderr = false;
};

// How a process ended.
struct ExitStatus {
  int code = 0;    // exit code when it exited
  int signal = 0;  // the signal that ended it, 0 when it exited

  bool success() const { return signal == 0 && code == 0; }
  // ok() on success; otherwise an error of kind "exit" that reads
  // "código de salida N" or "terminado por la señal N (name)".
  Result<> result() const;
};

// A started child. The child is reaped by wait(); kill() never signals a
// process that has been reaped, so a recycled process id is never hit.
// Destroying a Process whose child has not been waited for kills and reaps
// it. All members are safe to call from several threads.
class Process {
 public:
  // Starts the child. Errors: a pipe that cannot be made (the system's text),
  // or the start itself: "<path>: <system text>" of kind "start".
  static Result<std::unique_ptr<Process>> start(const ProcessOptions& options);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes, handed over once (invalid afterwards or
  // when the stream has no pipe).
  UniqueFd takeStdin();
  UniqueFd takeStdout();
  UniqueFd takeStderr();

  // Sends `sig` (SIGKILL unless told) unless the child has been reaped.
  void kill(int sig = SIGKILL);
  // Blocks until the child ends and reaps it; later calls (from any thread)
  // return the same status.
  ExitStatus wait();
  // The status when the child has been reaped, without waiting.
  std::optional<ExitStatus> exitStatus() const;

 private:
  Process() = default;

  pid_t pid_ = -1;
  mutable std::mutex mu_;  // guards the fds below, reaped_ and status_
  UniqueFd in_, out_, err_;
  bool reaped_ = false;
  ExitStatus status_;
  std::mutex waitMu_;  // one waiter at a time; taken before mu_, never inside it
};

// Writes all of `data` to `fd`, retrying on interruptions. A closed reading
// end is the error "tubería cerrada" (kind "closed"), without SIGPIPE.
Result<> writeAll(int fd, std::span<const char> data);

// Reads `fd` to its end, handing every line to `onLine` without its line end
// ("\n" or "\r\n"); a last line without a line end is handed over too.
// A line longer than `maxLine` bytes ends the reading with an error of kind
// "line-too-long"; a read error ends it with the system's text.
Result<> readLines(int fd, size_t maxLine, const std::function<void(std::string_view)>& onLine);

// Reads and discards `fd` to its end.
void drain(int fd);

// The value of this process's environment variable `name`; empty when it
// is unset.
std::string getEnv(const char* name);

}  // namespace nimbrel
