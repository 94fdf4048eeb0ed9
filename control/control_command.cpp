/*
 * Runs the tvx-control program. The arguments are parsed into a folder, a verb and a JSON flag;
 * the verb is sent over the control channel, and the reply text is parsed and printed. Only status
 * survives a client that is not running, and it then shows the folder's view with the client as
 * not running. A failed exchange, an unreadable reply or a refusal prints one error and exits 1.
 * Usage errors exit 2 after the usage text, and a failed flush of the output exits 1.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "control/control.h"
#include "facts/control_wire.h"
#include "status/status.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// These are the only words accepted as a request; matching is exact, so "Pause" is unknown.
constexpr const char* kVerbs[] = {"pause", "resume", "finish", "status"};

void PrintUsage(FILE* to) {
  std::fprintf(to,
               "Usage: tvx-control [DIR] pause | resume | finish | status [--json]\n"
               "Controls the Tarvex client running in DIR (default: the current "
               "folder):\n"
               "  pause   stop computing now (until resume, also across restarts)\n"
               "  resume  go on computing\n"
               "  finish  fetch no new work; end once the queued units are done and\n"
               "          their results returned\n"
               "  status  what tvx-status shows, and whether and why it is paused\n");
}

bool IsVerb(const char* word) {
  for (const char* verb : kVerbs) {
    if (std::strcmp(word, verb) == 0) return true;
  }
  return false;
}

struct Arguments {
  const char* folder = ".";
  const char* verb = nullptr;
  bool json = false;
};

// 0, 1 for --help (shown), or -1 (the error shown).
int ParseArguments(int argc, const char* const* argv, Arguments* args, FILE* out,
                   FILE* err) {
  // At most two bare words are kept, a folder and then the verb; a third word is refused as
  // unexpected.
  const char* words[2] = {};
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    // --json may appear anywhere, and it is checked against the verb only after all words are
    // read.
    if (std::strcmp(argv[i], "--json") == 0) {
      args->json = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(out);
      return 1;
    } else if (argv[i][0] == '-' || count == 2) {
      std::fprintf(err, "tvx-control: unexpected argument '%s'\n",
                   StatusShown(argv[i]).c_str());
      return -1;
    } else {
      words[count++] = argv[i];
    }
  }
  if (count == 0) {
    std::fprintf(err, "tvx-control: no request given\n");
    return -1;
  }
  // With one word, that word is the verb and the folder stays "."; with two, as in "/srv/x
  // status", the first is the folder. "pause pause" also works, since only the last word must be a
  // verb.
  args->verb = words[count - 1];
  if (count == 2) args->folder = words[0];
  if (!IsVerb(args->verb)) {
    std::fprintf(err, "tvx-control: unknown request '%s'\n",
                 StatusShown(args->verb).c_str());
    return -1;
  }
  if (args->json && std::strcmp(args->verb, "status") != 0) {
    std::fprintf(err, "tvx-control: --json goes with status only\n");
    return -1;
  }
  return 0;
}

void PrintFailure(ControlFailure failure, const Arguments& args, FILE* err) {
  const std::string folder = StatusShown(args.folder);
  switch (failure) {
    case ControlFailure::kNotRunning:
      std::fprintf(err,
                   "tvx-control: no client is running in %s (nothing answers on %s)\n",
                   folder.c_str(), CONTROL_SOCKET_NAME);
      break;
    case ControlFailure::kDenied:
      std::fprintf(err,
                   "tvx-control: permission denied: only the client's own user, root and, "
                   "where the folder is group-writable, members of its group may control "
                   "it\n");
      break;
    case ControlFailure::kNoAnswer:
      std::fprintf(err, "tvx-control: the client in %s did not answer\n", folder.c_str());
      break;
    case ControlFailure::kPathTooLong:
      std::fprintf(
          err,
          "tvx-control: the path of %s is too long for a socket; run tvx-control "
          "in that folder instead\n",
          folder.c_str());
      break;
    case ControlFailure::kOther:
      // This relies on errno still holding the exchange's error when the message is printed.
      std::fprintf(err, "tvx-control: cannot reach the client in %s: %s\n",
                   folder.c_str(), std::strerror(errno));
      break;
    case ControlFailure::kNone:
      break;
  }
}

// What the client does now, in words.
void PrintState(const ControlReply& reply, FILE* out) {
  // Reasons are listed only when paused is nonzero; a nonzero paused with no reasons prints empty
  // parentheses.
  if (reply.paused == 0) {
    std::fprintf(out, "Computing: running\n");
  } else {
    std::fprintf(out, "Computing: paused (");
    for (size_t i = 0; i < reply.reasons.size(); ++i) {
      std::fprintf(out, "%s%s", i == 0 ? "" : "; ",
                   StatusShown(reply.reasons[i].text).c_str());
    }
    std::fprintf(out, ")\n");
  }
  if (reply.finishing) {
    std::fprintf(
        out,
        "Finishing: no new work; the client ends once the units in its queue are "
        "done and their results returned\n");
  }
}

// The added members of status --json; reply is null when no client runs.
std::string JsonMembers(const ControlReply* reply) {
  if (reply == nullptr) {
    // Without a client, paused and finishing are null rather than false, so a reader can tell
    // "unknown" from "not paused".
    return ",\n \"running\": false, \"paused\": null, \"pauseReasons\": [], "
           "\"finishing\": null";
  }
  // The members begin with a comma so that they follow the members tvx-status's object already
  // has.
  std::string members = ",\n \"running\": true, \"paused\": ";
  members += reply->paused != 0 ? "true" : "false";
  members += ", \"pauseReasons\": [";
  for (size_t i = 0; i < reply->reasons.size(); ++i) {
    members += (i == 0 ? "" : ", ");
    members += "{\"key\": " + StatusJsonQuoted(reply->reasons[i].key) +
               ", \"text\": " + StatusJsonQuoted(reply->reasons[i].text) + "}";
  }
  members += "], \"finishing\": ";
  members += reply->finishing ? "true" : "false";
  return members;
}

// status: the folder as tvx-status shows it, and the client's state (reply
// is null when no client runs).
int PrintStatus(const Arguments& args, const ControlReply* reply, FILE* out, FILE* err) {
  StatusView view;
  // A folder that cannot be loaded fails status even when the client answered.
  if (StatusLoad(args.folder, &view) != 0) {
    std::fprintf(err, "tvx-control: %s\n", view.error.c_str());
    return kExitFailed;
  }
  if (args.json) {
    StatusPrintJson(view, out, JsonMembers(reply));
  } else {
    StatusPrintText(view, out);
    std::fprintf(out, "\n");
    if (reply == nullptr) {
      std::fprintf(out, "Client: not running\n");
    } else {
      PrintState(*reply, out);
    }
  }
  // The flush surfaces output errors, such as a closed pipe, as exit 1 instead of 0.
  return std::fflush(out) == 0 && !std::ferror(out) ? kExitDone : kExitFailed;
}

}  // namespace

int ControlCommand(int argc, const char* const* argv, FILE* out, FILE* err) {
  Arguments args;
  if (const int parsed = ParseArguments(argc, argv, &args, out, err); parsed != 0) {
    if (parsed < 0) PrintUsage(err);
    // --help makes parsing return 1 but the program exit 0; only errors print the usage again, on
    // err.
    return parsed > 0 ? kExitDone : kExitUsage;
  }
  const bool status = std::strcmp(args.verb, "status") == 0;
  std::string text;
  const ControlFailure failure = ControlExchange(args.folder, args.verb, &text);
  // Only status treats a missing client as a normal case; any other verb reports it and exits 1.
  if (failure == ControlFailure::kNotRunning && status) {
    return PrintStatus(args, nullptr, out, err);
  }
  if (failure != ControlFailure::kNone) {
    PrintFailure(failure, args, err);
    return kExitFailed;
  }
  ControlReply reply;
  if (ControlReplyParse(text, &reply) != 0) {
    std::fprintf(err, "tvx-control: the client's answer cannot be read\n");
    return kExitFailed;
  }
  if (!reply.ok) {
    std::fprintf(err, "tvx-control: the client refused: %s\n",
                 StatusShown(reply.error).c_str());
    return kExitFailed;
  }
  // Warnings go to err even on success and do not change the exit status.
  for (const std::string& warning : reply.warnings) {
    std::fprintf(err, "tvx-control: warning: %s\n", StatusShown(warning).c_str());
  }
  if (status) return PrintStatus(args, &reply, out, err);
  PrintState(reply, out);
  return std::fflush(out) == 0 && !std::ferror(out) ? kExitDone : kExitFailed;
}
