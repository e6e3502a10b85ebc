/*
 * Formats log lines and writes them to standard error under one mutex. The same mutex guards the
 * optional watcher, so the watcher sees lines in the order they were written.
 */
#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/strings.h"

namespace nimbrel {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& watcher() {
  static std::function<void(const std::string&)> w;
  return w;
}

}  // namespace

void logLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = prefix + text;
  // A newline is added only when it is missing; the watcher still receives the text without the
  // prefix or the added newline.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(logMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // The watcher runs with the mutex held, so it must not call logLine, logf or setLogWatcher,
  // because the mutex is not recursive.
  if (watcher()) watcher()(text);
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vstrf(format, args);
  va_end(args);
  logLine(text);
}

void setLogWatcher(std::function<void(const std::string&)> w) {
  std::lock_guard lock(logMutex());
  watcher() = std::move(w);
}

}  // namespace nimbrel
