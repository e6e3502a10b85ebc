// The real binary, run headless as a child process with its own ports and
// data directory.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/process.h"
#include "integration/servers/fixture.h"
#include "support/http_client.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::loopback;

// The binary's location comes from the NIMBREL_BINARY_DIR definition made at build time.
const std::string kBinary = std::string(NIMBREL_BINARY_DIR) + "/nimbrel";

// Everything on a pipe until its end or the time limit.
std::string readAll(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Polling in 100 ms slices makes the loop recheck the deadline even while the pipe stays
    // silent. A poll that times out or fails just goes round again.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    // A read of zero means the child's end of the pipe is closed. A read error also ends the
    // collection.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Holds the started process and the stdout and stderr pipe ends taken from it. The tests read the
// pipes only after the child has exited.
struct Child {
  std::unique_ptr<Process> proc;
  UniqueFd out, err;
  // Exit status within the limit, or nothing.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds limit) {
    // wait() blocks, so it runs on its own thread. On timeout the child is killed and the future
    // is waited on, so that thread never outlives this Child.
    auto f = std::async(std::launch::async, [this] { return proc->wait(); });
    if (f.wait_for(limit) != std::future_status::ready) {
      proc->kill();
      f.wait();
      return std::nullopt;
    }
    return f.get();
  }
};

class HeadlessTest : public ::testing::Test {
 protected:
  // DISPLAY and WAYLAND_DISPLAY are appended empty so the binary sees no display, whatever machine
  // runs the tests. Both pipes are taken at once, so the returned Child owns them.
  Child start(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
    ProcessOptions o;
    o.path = kBinary;
    o.args = std::move(args);
    o.env = std::move(env);
    o.env.emplace_back("DISPLAY", "");
    o.env.emplace_back("WAYLAND_DISPLAY", "");
    o.pipeStdout = true;
    o.pipeStderr = true;
    auto p = Process::start(o);
    EXPECT_TRUE(p.ok()) << p.error().message();
    Child c{std::move(p).value(), {}, {}};
    c.out = c.proc->takeStdout();
    c.err = c.proc->takeStderr();
    return c;
  }
  // The test that checks the data directory removes the third entry, NIMBREL_DATA_DIR, by its
  // index, so this order matters.
  std::vector<std::pair<std::string, std::string>> env() {
    return {{"NIMBREL_LOCAL_ADDR", loopback(localPort_)},
            {"NIMBREL_PHONE_ADDR", loopback(phonePort_)},
            {"NIMBREL_DATA_DIR", dir_.path.string()}};
  }
  // The status document once the local server answers.
  std::optional<testing::HttpResponse> waitForStatus() {
    // 200 tries 50 ms apart give the child roughly ten seconds, plus request time, to start
    // answering.
    for (int i = 0; i < 200; ++i) {
      auto r = testing::httpGet(loopback(localPort_), "/api/status");
      if (r.ok()) return *r;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Each test gets its own pair of ports and a fresh temporary data directory.
  int localPort_ = testing::freePort();
  int phonePort_ = testing::freePort();
  testing::TempDir dir_;
};

// Runs the whole start and stop once per signal, each time with a new child on the same ports and
// directory. The status JSON must give the panel URL, the phone port must answer a TLS request,
// and a certificate must exist. After the signal the child must exit successfully, print the panel
// line and release both ports.
TEST_F(HeadlessTest, ServesUntilAStopSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    Child c = start({"--headless"}, env());
    auto status = waitForStatus();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->status, 200);
    EXPECT_NE(status->body.find("\"panelURL\":\"http://" + loopback(localPort_) + "/panel\""),
              std::string::npos)
        << status->body;
    auto tls = testing::httpGet(loopback(phonePort_), "/join", {}, /*tls=*/true);
    EXPECT_TRUE(tls.ok() && tls->status == 200);
    EXPECT_TRUE(std::filesystem::exists(dir_.path / "certs" / "cert.pem"));

    c.proc->kill(sig);
    auto exit = c.waitFor(20s);
    ASSERT_TRUE(exit.has_value()) << "still running after signal " << sig;
    EXPECT_TRUE(exit->success()) << exit->result().error().message();
    // Stdout is read after the exit, so everything the child printed is already waiting in the
    // pipe.
    std::string out = readAll(c.out.get(), 2s);
    EXPECT_NE(out.find("Panel de control: http://" + loopback(localPort_) + "/panel\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(testing::portFree(localPort_));
    EXPECT_TRUE(testing::portFree(phonePort_));
  }
}

// No --headless argument is given, yet with both display variables empty the server must still
// come up and stop cleanly.
TEST_F(HeadlessTest, WithoutADisplayItRunsHeadlessByItself) {
  Child c = start({}, env());
  ASSERT_TRUE(waitForStatus().has_value());
  c.proc->kill(SIGTERM);
  auto exit = c.waitFor(20s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->success());
}

// The acceptor holds the local port for the whole test. Startup must therefore fail with exit code
// 1 and print an error that names the address. It must also leave the phone port unbound and
// create no certs directory.
TEST_F(HeadlessTest, LocalPortTakenIsAStartupError) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(localPort_)});
  Child c = start({"--headless"}, env());
  auto exit = c.waitFor(20s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1);
  std::string err = readAll(c.err.get(), 2s);
  EXPECT_NE(err.find("no se pudo abrir " + loopback(localPort_) +
                     " (¿ya está en uso?): Address already in use\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(testing::portFree(phonePort_));
  EXPECT_FALSE(std::filesystem::exists(dir_.path / "certs"));
}

TEST_F(HeadlessTest, DataDirectoryFollowsTheUserConfigDirectory) {
  auto e = env();
  // Removing NIMBREL_DATA_DIR makes the binary place its data under XDG_CONFIG_HOME, inside a
  // Nimbrel directory.
  e.erase(e.begin() + 2);  // no NIMBREL_DATA_DIR
  e.emplace_back("XDG_CONFIG_HOME", (dir_.path / "config").string());
  Child c = start({"--headless"}, e);
  ASSERT_TRUE(waitForStatus().has_value());
  EXPECT_TRUE(std::filesystem::exists(dir_.path / "config" / "Nimbrel" / "certs" / "key.pem"));
  c.proc->kill(SIGTERM);
  EXPECT_TRUE(c.waitFor(20s).has_value());
}

TEST_F(HeadlessTest, VersionAndHelp) {
  Child v = start({"--version"}, env());
  ASSERT_TRUE(v.waitFor(10s).has_value());
  // The version line is compared exactly, including the NIMBREL_VERSION build definition and the
  // trailing newline.
  EXPECT_EQ(readAll(v.out.get(), 2s), std::string("Nimbrel WebRTC ") + NIMBREL_VERSION + "\n");
  Child h = start({"--help"}, env());
  ASSERT_TRUE(h.waitFor(10s).has_value());
  EXPECT_NE(readAll(h.out.get(), 2s).find("--headless"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel
