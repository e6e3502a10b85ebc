// A fake tunnel client in a fresh directory: the fixture script linked as
// "cloudflared" beside its plan, with helpers to read what it recorded.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::tunnel::testing {

inline std::string makeTempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("nimbrel-" + tag + "-XXXXXX"));
  // mkdtemp rewrites the trailing Xs inside tmpl's own buffer, so the returned string is the
  // created path; on failure only a non-fatal expectation fails and the unchanged template is
  // returned.
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  return tmpl;
}

// A file that cannot be opened reads as no lines.
inline std::vector<std::string> readLinesOf(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Polls `pred` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline bool alive(pid_t pid) {
  // Signal 0 only probes the process; any error other than ESRCH, such as EPERM, still counts as
  // alive, so only "no such process" means gone.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

class FakeClient {
 public:
  // The directory holds the fixture script linked as the client and a plan file with one entry per
  // line; the script writes the calls and pids files beside them.
  explicit FakeClient(const std::vector<std::string>& plan) : dir_(makeTempDir("fake-cf")) {
    std::filesystem::create_symlink(
        std::filesystem::path(NIMBREL_SOURCE_DIR) / "tests/fixtures/tunnel/fake-cloudflared",
        exe());
    std::ofstream out(dir_ + "/plan");
    for (const auto& line : plan) out << line << "\n";
  }
  // Removes the whole directory, including everything the script recorded.
  ~FakeClient() { std::filesystem::remove_all(dir_); }
  FakeClient(const FakeClient&) = delete;
  FakeClient& operator=(const FakeClient&) = delete;

  std::string exe() const { return dir_ + "/cloudflared"; }
  const std::string& dir() const { return dir_; }
  std::vector<std::string> calls() const { return readLinesOf(dir_ + "/calls"); }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    // stoi throws if a recorded line is not a number.
    for (const auto& l : readLinesOf(dir_ + "/pids")) out.push_back(std::stoi(l));
    return out;
  }
  // The URL that run `n` (from 1) prints.
  std::string url(int n) const {
    auto p = pids();
    if (static_cast<int>(p.size()) < n) return "";
    return "https://fake-" + std::to_string(n) + "-" + std::to_string(p[n - 1]) +
           ".trycloudflare.com";
  }

 private:
  std::string dir_;
};

}  // namespace nimbrel::tunnel::testing
