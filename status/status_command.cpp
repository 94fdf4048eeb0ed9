/*
 * Parses the tvx-status arguments, loads the view of the client folder, prints it as text or JSON
 * and maps each outcome to an exit status.
 */
#include <cstring>

#include "status/status.h"

namespace {

constexpr int kExitShown = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void PrintUsage(FILE* to) {
  std::fprintf(to,
               "Usage: tvx-status [DIR] [--json]\n"
               "Shows what the Tarvex client in DIR (default: the current folder) is "
               "doing,\nread without changing anything there.\n");
}

}  // namespace

int StatusCommand(int argc, const char* const* argv, FILE* out, FILE* err) {
  const char* folder = nullptr;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(out);
      return kExitShown;
    } else if (argv[i][0] == '-' || folder != nullptr) {
      std::fprintf(err, "tvx-status: unexpected argument '%s'\n", argv[i]);
      PrintUsage(err);
      return kExitUsage;
    } else {
      folder = argv[i];
    }
  }

  StatusView view;
  if (StatusLoad(folder != nullptr ? folder : ".", &view) != 0) {
    std::fprintf(err, "tvx-status: %s\n", view.error.c_str());
    return kExitFailed;
  }
  if (json) {
    StatusPrintJson(view, out);
  } else {
    StatusPrintText(view, out);
  }
  // A write error on out may only show up when the stream is flushed; it turns a view that was
  // printed into exit 1.
  return std::fflush(out) == 0 && !std::ferror(out) ? kExitShown : kExitFailed;
}
