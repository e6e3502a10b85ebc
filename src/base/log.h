// The process-wide logger: one line per event on standard error, prefixed
// with the local date and time ("YYYY/MM/DD HH:MM:SS ").
#pragma once

#include <functional>
#include <string>

namespace nimbrel {

void logLine(const std::string& text);
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests can watch log lines (without the prefix). Every line still goes to
// standard error. Passing an empty function removes the watcher.
void setLogWatcher(std::function<void(const std::string&)> watcher);

}  // namespace nimbrel
