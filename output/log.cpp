#include "output/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "runtime/file.h"
#include "runtime/time.h"

uint32_t LogVerbosity = 3;

namespace {

constexpr size_t kLineSize = 256;         // one message, 255 characters
constexpr size_t kLongFormatSize = 1024;  // for formats of 256 characters or more

// Guards everything below: the open file, the echo switch and the line-start
// state. One lock for the console and the file keeps a message whole on both.
std::mutex writerLock;
FileHandle logFile;
bool consoleEcho = false;
bool atLineStart = true;
bool finished = false;  // LogFinal has run: every later write is dropped
LogTestSink testSink = nullptr;
void* testSinkContext = nullptr;

thread_local char stampText[64];

// Copies text into out, writing CR before every LF, without splitting such a
// pair at the end of out. Returns the bytes stored.
size_t ToFileLineEnds(char* out, size_t outSize, const char* text) {
  size_t used = 0;
  for (; *text != '\0'; ++text) {
    const size_t need = *text == '\n' ? 2 : 1;
    if (used + need > outSize) break;
    if (*text == '\n') out[used++] = '\r';
    out[used++] = *text;
  }
  return used;
}

void AppendToFile(const char* text, size_t size) {
  auto out = std::make_unique<char[]>(size);
  const size_t length = ToFileLineEnds(out.get(), size, text);
  uint64_t done = 0;
  FileWrite(&logFile, &done, out.get(), length);
}

// Hands the whole formatted text to the test sink.
__attribute__((format(printf, 1, 0))) void ToTestSink(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) return;
  std::string text(static_cast<size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  testSink(testSinkContext, text.data(), text.size());
}

// The body of LogWrite; the caller holds writerLock.
__attribute__((format(printf, 1, 0))) void WriteLocked(const char* format, va_list args) {
  if (finished) return;
  if (testSink != nullptr) {
    va_list copy;
    va_copy(copy, args);
    ToTestSink(format, copy);
    va_end(copy);
  }
  if (consoleEcho) {
    va_list copy;
    va_copy(copy, args);
    std::vprintf(format, copy);
    va_end(copy);
    std::fflush(stdout);
  }
  if (!logFile.open) return;

  size_t size = std::strlen(format) >= kLineSize ? kLongFormatSize : kLineSize;
  std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
  if (!text) {
    size = kLineSize;
    text.reset(new char[size]);
  }
  std::vsnprintf(text.get(), size, format, args);
  AppendToFile(text.get(), size);
}

// WriteLocked with its arguments given directly.
__attribute__((format(printf, 1, 2))) void WriteLockedArgs(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLocked(format, args);
  va_end(args);
}

// Opens path for writing with the given extra flags; true when it is open.
bool OpenLogFile(const char* path, uint32_t flags) {
  FileHandle opened = {};
  if (FileOpen(&opened, path, FILE_WRITE | FILE_CREATE | flags, FILE_LOCK_NONE) != 0)
    return false;
  std::lock_guard<std::mutex> guard(writerLock);
  logFile = opened;
  return true;
}

bool LogFileOpen() {
  std::lock_guard<std::mutex> guard(writerLock);
  return logFile.open != 0;
}

// The normal open: the old log moved aside when it is missing or large.
bool OpenRotated() {
  FileInfo info = {};
  const bool known = FileStat(&info, LOG_FILE_NAME) == 0;
  if (!known || static_cast<uint64_t>(info.size) >= LOG_ROTATE_SIZE) {
    FileDelete(LOG_PREVIOUS_NAME);
    std::rename(LOG_FILE_NAME, LOG_PREVIOUS_NAME);
    return OpenLogFile(LOG_FILE_NAME, FILE_TRUNCATE);
  }
  return OpenLogFile(LOG_FILE_NAME, FILE_APPEND);
}

}  // namespace

void LogConsoleEcho(bool on) {
  std::lock_guard<std::mutex> guard(writerLock);
  consoleEcho = on;
}

void LogWrite(const char* format, ...) {
  std::lock_guard<std::mutex> guard(writerLock);
  va_list args;
  va_start(args, format);
  WriteLocked(format, args);
  va_end(args);
}

namespace {

// The body of LogPrintf.
__attribute__((format(printf, 1, 0))) void StampedWrite(const char* format,
                                                        va_list args) {
  char message[kLineSize];
  std::vsnprintf(message, sizeof message, format, args);
  const size_t length = std::strlen(message);

  std::lock_guard<std::mutex> guard(writerLock);
  if (atLineStart) {
    char line[kLineSize + sizeof stampText];
    std::snprintf(line, sizeof line, "%s %s", LogTimeStamp(false), message);
    WriteLockedArgs("%s", line);
  } else {
    WriteLockedArgs("%s", message);
  }
  atLineStart = length > 0 && message[length - 1] == '\n';
}

}  // namespace

void LogPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  StampedWrite(format, args);
  va_end(args);
}

void LogAt(LogLevel level, const char* format, ...) {
  if (!LogLevelOn(level)) return;
  va_list args;
  va_start(args, format);
  StampedWrite(format, args);
  va_end(args);
}

void LogSetTestSink(LogTestSink sink, void* context) {
  std::lock_guard<std::mutex> guard(writerLock);
  testSink = sink;
  testSinkContext = context;
}

const char* LogTimeStamp(bool withDate) {
  TimeValue now = {};
  TimeNow(&now);
  CalendarTime c = {};
  TimeToCalendar(&c, now);
  if (withDate) {
    std::snprintf(stampText, sizeof stampText, "[%s %u %02u:%02u:%02u]",
                  MonthNames[c.month % 12], c.day + 1, c.hour, c.minute, c.second);
  } else {
    std::snprintf(stampText, sizeof stampText, "[%02u:%02u:%02u]", c.hour, c.minute,
                  c.second);
  }
  return stampText;
}

void OpenLog() {
  if (LogFileOpen()) return;
  if (!OpenRotated()) {
    if (FileDelete(LOG_FILE_NAME) == 0 && OpenLogFile(LOG_FILE_NAME, FILE_TRUNCATE)) {
      LogAt(LEVEL_PROGRESS,
            "\nTarvex was originally unable to open %s, so it was deleted and a new copy "
            "started.\n",
            LOG_FILE_NAME);
    }
  }
  if (!LogFileOpen() && OpenLogFile(LOG_STANDBY_NAME, FILE_TRUNCATE)) {
    LogWrite(
        "\nThe file %s has been locked by the operating system and cannot be\n opened "
        "for writing (possibly because it is open in another application).\n",
        LOG_FILE_NAME);
    LogWrite(
        "Before you next run Tarvex, please ensure %s is not open anywhere,\n or simply "
        "delete it. For now, %s will be used.\n",
        LOG_FILE_NAME, LOG_STANDBY_NAME);
  }
  LogWrite("\n\n--- Opening Log file %s \n\n", LogTimeStamp(true));
}

namespace {

void CloseLocked() {
  if (!logFile.open) return;
  fsync(static_cast<int>(logFile.descriptor));
  FileClose(&logFile);
  logFile = FileHandle{};
}

}  // namespace

void CloseLog() {
  std::lock_guard<std::mutex> guard(writerLock);
  CloseLocked();
}

void LogFinal(const char* text) {
  std::lock_guard<std::mutex> guard(writerLock);
  WriteLockedArgs("%s", text);
  CloseLocked();
  finished = true;
}
