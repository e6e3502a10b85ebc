// One quick tunnel: runs the client and reads its output until it has
// announced a public URL and registered a connection.
#include <chrono>
#include <condition_variable>
#include <optional>

#include "base/process.h"
#include "base/strings.h"
#include "tunnel/lines.h"
#include "tunnel/tunnel.h"

namespace nimbrel::tunnel {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

bool labelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool nameChar(char c) {
  return labelChar(c) || (c >= 'A' && c <= 'Z') || c == '_';
}

// True when the host name goes on past `at`: a name character, or a dot
// before one (a dot that ends a sentence does not).
bool hostGoesOn(std::string_view line, size_t at) {
  if (at >= line.size()) return false;
  if (line[at] == '.') return at + 1 < line.size() && nameChar(line[at + 1]);
  return nameChar(line[at]);
}

// What the readers, the waiter and the waiting caller share.
struct Start {
  explicit Start(std::string domain) : watch(std::move(domain)) {}

  std::mutex mu;
  std::condition_variable cv;
  ReadyWatch watch;
  // The two one-place queues and which of them was filled first.
  std::optional<std::string> url;
  std::optional<Result<>> exit;
  enum class First { none, url, exit } first = First::none;
  bool cancelled = false;
  bool decided = false;  // startQuick has taken its result

  void line(std::string_view text) {
    std::lock_guard lock(mu);
    if (auto ready = watch.feed(text)) {
      url = std::move(*ready);
      if (first == First::none) first = First::url;
      cv.notify_all();
    }
  }
  void exited(Result<> result) {
    std::lock_guard lock(mu);
    exit = std::move(result);
    if (first == First::none) first = First::exit;
    cv.notify_all();
  }
  // Gives up the start unless its result is already decided.
  void cancel(Process& proc) {
    std::lock_guard lock(mu);
    if (decided) return;
    cancelled = true;
    proc.kill(SIGKILL);
    cv.notify_all();
  }
};

// Reads one stream to its end. After an over-long line or a read error the
// lines are no longer looked at, but the stream is still drained so that
// the client never blocks on a full pipe.
void readStream(std::shared_ptr<Start> start, UniqueFd fd) {
  std::thread([start = std::move(start), fd = std::move(fd)] {
    Result<> r = readLines(fd.get(), kMaxLine, [&](std::string_view l) { start->line(l); });
    if (!r) drain(fd.get());
  }).detach();
}

}  // namespace

std::optional<std::string_view> findQuickURL(std::string_view line, std::string_view domain) {
  constexpr std::string_view scheme = "https://";
  for (size_t at = line.find(scheme); at != std::string_view::npos;
       at = line.find(scheme, at + 1)) {
    size_t end = at + scheme.size();
    while (end < line.size() && labelChar(line[end])) ++end;
    if (end == at + scheme.size()) continue;
    std::string_view rest = line.substr(end);
    if (rest.size() <= domain.size() || rest[0] != '.' || rest.substr(1, domain.size()) != domain) {
      continue;
    }
    // The announced host is exactly <label>.<domain>: "….community" or
    // "….com.evil" names some other host.
    if (hostGoesOn(rest, 1 + domain.size())) continue;
    return line.substr(at, end + 1 + domain.size() - at);
  }
  return std::nullopt;
}

std::optional<std::string> ReadyWatch::feed(std::string_view line) {
  if (auto url = findQuickURL(line, domain_)) lastURL_ = std::string(*url);
  if (line.find(kReadyText) != std::string_view::npos) registered_ = true;
  if (lastURL_.empty() || !registered_ || sent_) return std::nullopt;
  sent_ = true;
  return lastURL_;
}

Tunnel::Tunnel(std::shared_ptr<Process> cmd, std::string url, SignalPtr done)
    : cmd_(std::move(cmd)), url_(std::move(url)), done_(std::move(done)) {}

Tunnel::~Tunnel() {
  stop();
}

void Tunnel::stop() {
  if (!once_.claim()) return;
  if (cmd_) cmd_->kill(SIGKILL);
}

Result<TunnelPtr> startQuick(const std::string& exe, const std::string& target,
                             const std::vector<std::string>& extra, Duration limit,
                             const QuickOptions& options) {
  ProcessOptions po;
  po.path = exe;
  po.args = {"tunnel", "--url", target, "--no-tls-verify"};
  po.args.insert(po.args.end(), extra.begin(), extra.end());
  po.pipeStdout = true;
  po.pipeStderr = true;
  auto started = Process::start(po);
  if (!started) {
    if (!started.error().is("start")) return std::move(started).error();
    return Error::wrap("no se pudo ejecutar cloudflared", std::move(started).error());
  }
  std::shared_ptr<Process> proc = std::move(*started);
  auto done = makeSignal();
  auto start = std::make_shared<Start>(options.domain);

  readStream(start, proc->takeStdout());
  readStream(start, proc->takeStderr());
  std::thread([start, proc, done] {
    Result<> result = proc->wait().result();
    done->raise();
    start->exited(std::move(result));
  }).detach();
  // Given up: the client is killed at once, on the cancelling thread.
  if (options.cancel) options.cancel->onRaise([start, proc] { start->cancel(*proc); });

  std::unique_lock lock(start->mu);
  start->cv.wait_until(lock, std::chrono::steady_clock::now() + limit,
                       [&] { return start->first != Start::First::none || start->cancelled; });
  start->decided = true;
  if (start->cancelled) return Error("se detuvo el túnel", "stopped");  // already killed
  if (start->first == Start::First::url) {
    return std::make_shared<Tunnel>(proc, *start->url, done);
  }
  if (start->first == Start::First::exit) {
    if (!*start->exit) return start->exit->error();
    return Error("cloudflared terminó sin registrar el túnel");
  }
  lock.unlock();
  proc->kill(SIGKILL);
  return Error(strf(
      "el túnel no se registró en %lld segundos",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
}

}  // namespace nimbrel::tunnel
