// The public tunnel: finds the cloudflared client, runs one quick tunnel to
// the phone server as a child process, and keeps a tunnel up with retries,
// reporting every change through one callback.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace nimbrel {
class Process;
}

namespace nimbrel::tunnel {

using Duration = std::chrono::steady_clock::duration;

// Cloudflare's quick tunnels live under this domain name.
inline constexpr std::string_view kQuickDomain = "trycloudflare.com";
// The tunnel's origin: the phone server.
inline constexpr std::string_view kTarget = "https://127.0.0.1:8443";

// ---- Client locator ----

// What the locator reads from the running process; tests pass their own.
struct LocatorInputs {
  std::string cloudflaredVar;  // "NIMBREL_CLOUDFLARED"
  std::string pathVar;         // "PATH"
  std::string executable;      // absolute path of the running executable; empty when unknown

  static LocatorInputs fromProcess();
};

// The client's path: the variable "NIMBREL_CLOUDFLARED" when set (it must
// name something that exists), else the embedded client unpacked into
// `unpackDir`, else Resources/bin or bin beside the executable, else PATH;
// otherwise "no se encontró cloudflared".
Result<std::string> resolve(std::string_view embedded, const std::string& unpackDir);
Result<std::string> resolve(std::string_view embedded, const std::string& unpackDir,
                            const LocatorInputs& inputs);

// Unpacks gzip-compressed `compressed` into `dir`/cloudflared (mode 0755,
// overwritten) and returns that path.
Result<std::string> extract(std::string_view compressed, const std::string& dir);

// ---- Quick tunnel process ----

// One running client whose output announced a public URL and a registered
// connection.
class Tunnel {
 public:
  Tunnel(std::shared_ptr<Process> cmd, std::string url, SignalPtr done);
  ~Tunnel();  // stops the process
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const std::string& url() const { return url_; }
  // Fires (and stays fired) once the process has ended.
  SignalPtr done() const { return done_; }
  // Kills the process on the first call; returns at once.
  void stop();

 private:
  std::shared_ptr<Process> cmd_;
  std::string url_;
  SignalPtr done_;
  Once once_;
};

using TunnelPtr = std::shared_ptr<Tunnel>;

struct QuickOptions {
  std::string domain = std::string(kQuickDomain);
  // Raising it before the start has returned gives it up: the process is
  // killed at once and the result is an error of kind "stopped". Raising it
  // later does nothing. Use a fresh signal per start.
  SignalPtr cancel;
};

// Runs `exe` tunnel --url `target` --no-tls-verify `extra`... and waits up
// to `limit` until its output has shown both the public URL and
// "Registered tunnel connection".
Result<TunnelPtr> startQuick(const std::string& exe, const std::string& target,
                             const std::vector<std::string>& extra, Duration limit,
                             const QuickOptions& options = {});

// ---- Manager ----

using OnChange = std::function<void(const std::string& url, const std::string& note)>;

inline constexpr char kNoteConnecting[] = "Conectando el túnel de Cloudflare…";
inline constexpr char kNoteDropped[] = "El túnel se cortó. Reconectando…";
inline constexpr char kNoteUnavailable[] = "Túnel no disponible: ";
inline constexpr char kNoteRetrying[] = ". Reintentando…";

struct ManagerConfig {
  std::string exe;
  std::string target = std::string(kTarget);
  OnChange onChange;
  Duration quicWait = std::chrono::seconds(25);
  Duration http2Wait = std::chrono::seconds(40);
  std::string domain = std::string(kQuickDomain);
  // Maps each retry pause (2, 4, 8, … 64 s) to the time actually waited;
  // empty waits the pause itself. For tests.
  std::function<Duration(Duration)> adjustPause;
};

class Manager {
 public:
  explicit Manager(ManagerConfig config);
  // Stops and waits for the loop to end.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Runs loop() on a background thread (first call only); returns at once.
  void start();
  // Ends the loop: gives up an attempt under way and kills the running
  // client. Does not wait. Idempotent.
  void stop();
  // Waits until the loop has ended (at once when it never started). After
  // stop() this is short: nothing the loop does outlasts a stop.
  void wait();

  // One attempt with the default transport, then HTTP/2.
  Result<TunnelPtr> connect();
  // True when `d` passed, false when stop() came first.
  bool sleep(Duration d);
  bool stopped() const;

 private:
  void loop();
  void report(const std::string& url, const std::string& note);

  const ManagerConfig cfg_;
  std::mutex mu_;  // guards cur_, attempt_ and wake_
  TunnelPtr cur_;
  SignalPtr attempt_;  // cancels the start under way
  SignalPtr wake_;     // ends the wait on a ready tunnel
  Signal quit_;
  Once once_;
  std::mutex threadMu_;  // guards thread_
  bool started_ = false;
  std::thread thread_;
};

}  // namespace nimbrel::tunnel
