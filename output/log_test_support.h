// Test support: what the log writes, taken through its test sink rather than
// from standard output, so that a test sees exactly the log's own text
// whatever else the process prints, with the console echo on or off.
#pragma once

#include <cstddef>
#include <functional>
#include <regex>
#include <string>

#include "output/log.h"

namespace log_test {

// Collects every log write from construction until Take or destruction.
// One capture at a time: a second one replaces the first.
class LogCapture {
 public:
  LogCapture() { LogSetTestSink(&Append, &text_); }
  ~LogCapture() { LogSetTestSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture and returns what was written. Safe while other threads
  // still log: the sink is gone once LogSetTestSink returns.
  std::string Take() {
    LogSetTestSink(nullptr, nullptr);
    return std::move(text_);
  }

 private:
  static void Append(void* context, const char* text, size_t length) {
    static_cast<std::string*>(context)->append(text, length);
  }

  std::string text_;
};

// What the log wrote while body ran.
inline std::string CaptureLog(const std::function<void()>& body) {
  LogCapture capture;
  body();
  return capture.Take();
}

// text without the short time stamps "[hh:mm:ss] ".
inline std::string WithoutStamps(const std::string& text) {
  static const std::regex stamp(R"(\[\d\d:\d\d:\d\d\] )");
  return std::regex_replace(text, stamp, "");
}

}  // namespace log_test
