/*
 * Launches the app binary as a headless child with its own free ports, its own data directory and
 * a copy of the fake tunnel client, optionally behind a wrapper program. A reader thread appends
 * each stderr line to lines_ under mu_ and wakes cv_. waitForLine, lineCount and log all read from
 * lines_. start returns only once /api/status shows an https tunnel URL, and the destructor kills
 * a live child before joining the reader.
 */
#include "support/app_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "integration/servers/fixture.h"
#include "support/http_client.h"

namespace nimbrel::test {

using namespace std::chrono_literals;

namespace {
const std::string kBinary = std::string(NIMBREL_BINARY_DIR) + "/nimbrel";
const std::string kFakeTunnel =
    std::string(NIMBREL_SOURCE_DIR) + "/tests/fixtures/tunnel/fake-cloudflared";
}  // namespace

std::unique_ptr<AppProcess> AppProcess::start(const AppOptions& o) {
  std::unique_ptr<AppProcess> app(new AppProcess());
  app->localPort_ = testing::freePort();
  app->phonePort_ = testing::freePort();
  std::filesystem::create_directories(o.dir);
  auto fake = o.dir / "fake-cloudflared";
  std::filesystem::copy_file(kFakeTunnel, fake, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(o.dir / "plan") << "ready\n";

  ProcessOptions po;
  // With a wrapper such as {"w", "-x"}, the command becomes w -x <binary> --headless; without one
  // it is <binary> --headless.
  po.path = o.wrapper.empty() ? kBinary : o.wrapper[0];
  if (!o.wrapper.empty()) {
    po.args.assign(o.wrapper.begin() + 1, o.wrapper.end());
    po.args.push_back(kBinary);
  }
  po.args.push_back("--headless");
  // DISPLAY and WAYLAND_DISPLAY are set empty, and the caller's extra variables are appended after
  // these defaults.
  po.env = {{"NIMBREL_LOCAL_ADDR", app->localAddress()},
            {"NIMBREL_PHONE_ADDR", app->phoneAddress()},
            {"NIMBREL_DATA_DIR", (o.dir / "data").string()},
            {"NIMBREL_CLOUDFLARED", fake.string()},
            {"NIMBREL_STUN", o.stun},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  po.env.insert(po.env.end(), o.env.begin(), o.env.end());
  po.pipeStderr = true;
  auto p = Process::start(po);
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return nullptr;
  }
  app->proc_ = std::move(*p);
  int fd = app->proc_->takeStderr().release();
  // The thread holds a raw pointer to the object, which stays valid because the destructor joins
  // the thread before the members are destroyed.
  AppProcess* self = app.get();
  app->reader_ = std::thread([self, fd] {
    (void)readLines(fd, 1 << 20, [self](std::string_view line) {
      std::lock_guard lock(self->mu_);
      self->lines_.emplace_back(line);
      self->cv_.notify_all();
    });
    close(fd);
  });
  // Polls at most 400 times at 50 ms intervals, about 20 seconds plus request time, and stops
  // early if the child has already exited.
  for (int i = 0; i < 400; ++i) {
    if (app->proc_->exitStatus()) break;
    auto r = testing::httpGet(app->localAddress(), "/api/status");
    if (r.ok() && r->body.find("\"tunnelURL\":\"https://") != std::string::npos) return app;
    std::this_thread::sleep_for(50ms);
  }
  // Returning null destroys app, whose destructor kills the child and joins the reader.
  ADD_FAILURE() << "la app no llegó a tener túnel:\n" << app->log();
  return nullptr;
}

AppProcess::~AppProcess() {
  if (proc_ && !proc_->exitStatus()) {
    proc_->kill();
    proc_->wait();
  }
  // The reader is joined only after the child has been stopped, so that its stderr pipe can reach
  // end of file and readLines can return.
  if (reader_.joinable()) reader_.join();
}

std::optional<size_t> AppProcess::waitForLine(const std::string& text, size_t from,
                                              Duration limit) {
  std::unique_lock lock(mu_);
  std::optional<size_t> found;
  // On each wake-up the predicate rescans from `from` and records the first matching index; on
  // timeout found stays empty.
  cv_.wait_for(lock, limit, [&] {
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) {
        found = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

size_t AppProcess::lineCount() {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::string AppProcess::log() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

std::optional<ExitStatus> AppProcess::stop(int sig, Duration limit) {
  proc_->kill(sig);
  // The wait runs on its own thread so that it can be bounded by limit. On timeout the child is
  // killed and that thread is awaited before returning.
  auto f = std::async(std::launch::async, [this] { return proc_->wait(); });
  if (f.wait_for(limit) != std::future_status::ready) {
    proc_->kill();
    f.wait();
    return std::nullopt;
  }
  return f.get();
}

}  // namespace nimbrel::test
