/*
 * Tests Process: starting a program by path with literal arguments, environment changes and
 * optional pipes; waiting for it and killing it; and turning its exit status into a Result. It
 * also tests readLines and writeAll on raw descriptors. ProcessOptions is filled positionally:
 * path, arguments, environment entries, then flags for stdin, stdout and stderr pipes, as the
 * take*() calls in each test show. Each pipe end is handed out once as a UniqueFd.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace nimbrel {
namespace {

using Lines = std::vector<std::string>;

// A failed start is recorded as a test failure and returns nullptr, so callers ASSERT_TRUE the
// pointer.
std::unique_ptr<Process> startOk(ProcessOptions o) {
  auto p = Process::start(o);
  EXPECT_TRUE(p.ok()) << (p ? "" : p.error().message());
  return p ? std::move(*p) : nullptr;
}

// Takes ownership so the descriptor closes on return. The limit of 1 << 16 bytes is 64 KiB per
// line.
Lines readAll(UniqueFd fd) {
  Lines lines;
  auto r = readLines(fd.get(), 1 << 16, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(r.ok());
  return lines;
}

// Feeds `content` through a pipe to readLines.
std::pair<Lines, Result<>> linesOf(const std::string& content, size_t maxLine) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The writer runs on its own thread because the content can exceed the pipe's buffer. Closing
  // its end is what lets readLines see end of file.
  std::thread writer([&, w = fds[1]] {
    EXPECT_TRUE(writeAll(w, content).ok());
    ::close(w);
  });
  Lines lines;
  Result<> r = readLines(fds[0], maxLine, [&](std::string_view l) { lines.emplace_back(l); });
  drain(fds[0]);  // lets the writer finish after an early end
  writer.join();
  ::close(fds[0]);
  return {lines, r};
}

// printf is started directly, so $HOME, the ";" and "*" reach it unexpanded. The format prints
// each argument on its own line.
TEST(Process, ArgumentsReachTheProgramLiterallyWithoutAShell) {
  auto p = startOk({"/usr/bin/printf", {"%s\\n", "a b", "$HOME", "x;y", "*"}, {}, false, true});
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll(p->takeStdout()), (Lines{"a b", "$HOME", "x;y", "*"}));
  EXPECT_TRUE(p->wait().success());
}

// A normal exit fills code. Death by a signal fills signal and leaves code at 0. result() is ok
// only for exit 0, and its failures have kind "exit".
TEST(Process, ExitStatusAndItsError) {
  struct Case {
    std::string script;
    int code, signal;
    std::string message;
  };
  for (const Case& c : {Case{"exit 0", 0, 0, ""}, Case{"exit 3", 3, 0, "código de salida 3"},
                        Case{"kill -KILL $$", 0, 9, "terminado por la señal 9 (SIGKILL)"},
                        Case{"kill -TERM $$", 0, 15, "terminado por la señal 15 (SIGTERM)"}}) {
    auto p = startOk({"/bin/sh", {"-c", c.script}});
    ASSERT_TRUE(p);
    ExitStatus st = p->wait();
    EXPECT_EQ(st.code, c.code) << c.script;
    EXPECT_EQ(st.signal, c.signal) << c.script;
    Result<> r = st.result();
    EXPECT_EQ(r.ok(), c.message.empty()) << c.script;
    if (!r) {
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_TRUE(r.error().is("exit"));
    }
  }
}

// One entry adds a new variable and the other overrides an inherited one, while PATH is still
// inherited. The parent's variable is removed right after start, so the child's copy was taken at
// start.
TEST(Process, EnvironmentAdditionsAndReplacements) {
  ::setenv("NIMBREL_PROCESS_TEST_OLD", "viejo", 1);
  auto p =
      startOk({"/bin/sh",
               {"-c", "echo \"$NIMBREL_PROCESS_TEST_NEW|$NIMBREL_PROCESS_TEST_OLD|${PATH:+p}\""},
               {{"NIMBREL_PROCESS_TEST_NEW", "nuevo"}, {"NIMBREL_PROCESS_TEST_OLD", "otro"}},
               false,
               true});
  ::unsetenv("NIMBREL_PROCESS_TEST_OLD");
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll(p->takeStdout()), (Lines{"nuevo|otro|p"}));
  p->wait();
}

TEST(Process, StdinPipeRoundTripAndBothOutputStreams) {
  // The options ask for all three pipes: stdin, stdout and stderr.
  auto p = startOk({"/bin/sh", {"-c", "cat; echo fin >&2"}, {}, true, true, true});
  ASSERT_TRUE(p);
  UniqueFd in = p->takeStdin();
  ASSERT_TRUE(writeAll(in.get(), std::string("hola\nmundo")).ok());
  // Closing stdin lets cat reach end of file and exit.
  in.reset();
  Lines err;
  // stderr is read on its own thread so that neither pipe can fill up and stall the child while
  // the other is being read.
  std::thread errReader([&err, fd = p->takeStderr()]() mutable { err = readAll(std::move(fd)); });
  EXPECT_EQ(readAll(p->takeStdout()), (Lines{"hola", "mundo"}));
  errReader.join();
  EXPECT_EQ(err, (Lines{"fin"}));
  EXPECT_TRUE(p->wait().success());
  EXPECT_FALSE(p->takeStdout().valid());  // handed over once
}

// The child has already exited, so nothing reads the pipe. At 1 MiB the data cannot all fit in the
// buffer, so the write must fail, with kind "closed" and no SIGPIPE left pending.
TEST(Process, WritingToAnEndedReaderIsAnErrorNotSigpipe) {
  auto p = startOk({"/bin/true", {}, {}, true});
  ASSERT_TRUE(p);
  p->wait();
  UniqueFd in = p->takeStdin();
  std::string big(1 << 20, 'x');
  Result<> r = writeAll(in.get(), big);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is("closed"));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Covers a missing path, a directory and a file without execute permission. Each fails with kind
// "start" and a message that begins with "path: ".
TEST(Process, StartFailuresNameThePath) {
  auto dir = std::filesystem::temp_directory_path() / ("nimbrel-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plain") << "no soy un programa\n";
  std::filesystem::permissions(
      dir / "plain", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const std::string& path :
       {(dir / "missing").string(), dir.string(), (dir / "plain").string()}) {
    auto p = Process::start({path, {}, {}, false, true, true});
    ASSERT_FALSE(p.ok()) << path;
    EXPECT_TRUE(p.error().is("start"));
    // rfind starting at position 0 checks for a prefix.
    EXPECT_EQ(p.error().message().rfind(path + ": ", 0), 0u) << p.error().message();
  }
  std::filesystem::remove_all(dir);
}

// Both waiters receive the same SIGKILL status. A kill after the child was reaped does nothing,
// and exitStatus keeps the recorded result.
TEST(Process, ConcurrentWaitersSeeOneKillAndKillAfterReapIsHarmless) {
  auto p = startOk({"/bin/sleep", {"30"}});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->exitStatus());
  ExitStatus a, b;
  std::thread t1([&] { a = p->wait(); });
  std::thread t2([&] { b = p->wait(); });
  p->kill();
  t1.join();
  t2.join();
  EXPECT_EQ(a.signal, SIGKILL);
  EXPECT_EQ(b.signal, SIGKILL);
  p->kill();
  ASSERT_TRUE(p->exitStatus());
  EXPECT_EQ(p->exitStatus()->signal, SIGKILL);
}

// Destroying the Process must both kill and reap the child. Signal 0 only probes whether the pid
// still exists.
TEST(Process, DestroyingARunningProcessKillsAndReapsIt) {
  auto p = startOk({"/bin/sleep", {"30"}});
  ASSERT_TRUE(p);
  pid_t pid = p->pid();
  p.reset();
  // A zombie would still accept signal 0.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

std::string fdTarget(const std::string& link) {
  std::error_code ec;
  return std::filesystem::read_symlink(link, ec).string();
}

// The targets of the first child's pipe ends are compared with every descriptor target of a later
// child. None may match.
TEST(Process, PipesDoNotLeakIntoOtherChildren) {
  auto cat = startOk({"/bin/cat", {}, {}, true, true, true});
  ASSERT_TRUE(cat);
  UniqueFd in = cat->takeStdin(), out = cat->takeStdout(), err = cat->takeStderr();
  std::vector<std::string> pipes;
  for (int fd : {in.get(), out.get(), err.get()}) {
    pipes.push_back(fdTarget("/proc/self/fd/" + std::to_string(fd)));
  }
  auto other = startOk({"/bin/sleep", {"30"}});
  ASSERT_TRUE(other);
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(other->pid()) + "/fd")) {
    std::string target = fdTarget(e.path().string());
    EXPECT_EQ(std::count(pipes.begin(), pipes.end(), target), 0) << target;
  }
  // Closing cat's stdin ends it with no output.
  in.reset();
  EXPECT_EQ(readAll(std::move(out)), Lines{});
  EXPECT_TRUE(cat->wait().success());
}

// The cases show that CRLF loses its "\r", a final line without a newline still counts, and blank
// lines are kept. A line of exactly max bytes passes. max+1 fails with "line-too-long" after the
// earlier lines were delivered. 100000 bytes against a 65536 limit fails before any line.
TEST(ReadLines, SplitsAtLineEndsAndEnforcesTheLimit) {
  struct Case {
    std::string in;
    size_t max;
    Lines lines;
    bool tooLong;
  };
  const std::string eight(8, 'a');
  for (const Case& c : {
           Case{"", 8, {}, false},
           Case{"uno\ndos\n", 8, {"uno", "dos"}, false},
           Case{"uno\r\ndos", 8, {"uno", "dos"}, false},
           Case{"\n\nx", 8, {"", "", "x"}, false},
           Case{eight + "\n" + eight, 8, {eight, eight}, false},
           Case{"ok\n" + eight + "b\nmás\n", 8, {"ok"}, true},
           Case{"ok\n" + eight + "b", 8, {"ok"}, true},
           Case{std::string(100000, 'z') + "\nfin\n", 1 << 16, {}, true},
           Case{std::string(60000, 'z') + "\nfin\n",
                1 << 16,
                {std::string(60000, 'z'), "fin"},
                false},
       }) {
    auto [lines, r] = linesOf(c.in, c.max);
    EXPECT_EQ(lines, c.lines) << c.in.substr(0, 20);
    EXPECT_EQ(!r.ok() && r.error().is("line-too-long"), c.tooLong) << c.in.substr(0, 20);
  }
}

}  // namespace
}  // namespace nimbrel
