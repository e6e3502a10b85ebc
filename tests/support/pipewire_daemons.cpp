/*
 * Runs a pipewire daemon and wireplumber under a scratch directory. The constructor builds the
 * run, state and config paths and the environment that points at them. It also writes a copy of
 * the system wireplumber configuration with Bluetooth and the D-Bus-dependent parts turned off.
 * start launches the daemon, waits for its socket, launches the session manager and polls pw-dump
 * until WirePlumber appears. stop kills both and removes the socket files, so a later start in the
 * same directory waits for a fresh socket.
 */
#include "support/pipewire_daemons.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace nimbrel::test {

using namespace std::chrono_literals;

PipeWireDaemons::PipeWireDaemons(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  env_ = {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
          {"PIPEWIRE_RUNTIME_DIR", (dir_ / "run").string()},
          {"XDG_STATE_HOME", (dir_ / "state").string()},
          {"XDG_CONFIG_HOME", (dir_ / "config").string()}};

  // The session manager as installed, less what needs a D-Bus session
  // (Bluetooth and logind, the portal permission store, audio device
  // reservation): without a bus those make it quit at start.
  const auto wp = dir_ / "config" / "wireplumber";
  std::filesystem::create_directories(wp / "main.lua.d");
  std::ifstream in("/usr/share/wireplumber/wireplumber.conf");
  std::ofstream conf(wp / "wireplumber.conf");
  for (std::string line; std::getline(in, line);) {
    if (line.find("bluetooth.lua") == std::string::npos) conf << line << "\n";
  }
  std::ofstream(wp / "main.lua.d" / "60-sin-dbus.lua")
      << "default_access.properties[\"enable-flatpak-portal\"] = false\n"
         "alsa_monitor.properties[\"alsa.reserve\"] = false\n";
}

// Returns an empty string when the program cannot be started. Otherwise every line read gets a
// newline appended, and the child is reaped before the text is returned.
std::string captureOutput(const std::string& path, const std::vector<std::string>& args,
                          const PipeWireDaemons::Env& env) {
  ProcessOptions po{path, args, env};
  po.pipeStdout = true;
  auto p = Process::start(po);
  if (!p) return {};
  UniqueFd out = (*p)->takeStdout();
  std::string text;
  (void)readLines(out.get(), 1 << 24, [&](std::string_view line) {
    text.append(line);
    text.push_back('\n');
  });
  (*p)->wait();
  return text;
}

std::string PipeWireDaemons::dump() const {
  return captureOutput("/usr/bin/pw-dump", {}, env_);
}

bool PipeWireDaemons::start() {
  auto launch = [&](const std::string& path) -> std::unique_ptr<Process> {
    ProcessOptions po{path, {}, env_};
    po.pipeStdout = po.pipeStderr = true;
    auto p = Process::start(po);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return nullptr;
    }
    // Their chatter is not needed; reading it keeps them from blocking.
    for (int fd : {(*p)->takeStdout().release(), (*p)->takeStderr().release()}) {
      // Each descriptor is released to a detached thread that owns it, reads it until it ends and
      // then closes it.
      std::thread([fd] {
        drain(fd);
        close(fd);
      }).detach();
    }
    return std::move(*p);
  };
  pipewire_ = launch("/usr/bin/pipewire");
  if (!pipewire_) return false;
  // Waits up to 200 × 25 ms = 5 s for the socket, but goes on to wireplumber even if it never
  // appears. The pw-dump check below is what decides success.
  for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "run" / "pipewire-0"); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  wireplumber_ = launch("/usr/bin/wireplumber");
  if (!wireplumber_) return false;
  for (int i = 0; i < 200; ++i) {
    if (dump().find("\"WirePlumber\"") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "PipeWire o WirePlumber no arrancaron";
  return false;
}

void PipeWireDaemons::stop() {
  for (auto* p : {&wireplumber_, &pipewire_}) {
    if (*p) {
      (*p)->kill();
      (*p)->wait();
      p->reset();
    }
  }
  // Without this, a stale socket file would satisfy the wait loop in the next start at once.
  std::filesystem::remove(dir_ / "run" / "pipewire-0");
  std::filesystem::remove(dir_ / "run" / "pipewire-0.lock");
}

}  // namespace nimbrel::test
