/*
 * Takes in a changed control file and tracks whether the primary listener yet refuses or serves as
 * the behaviour wants. Both functions run with the lock held. They share controlNote: PollControl
 * logs its "applied" line at once when the primary already matches, and otherwise ShowRefusing
 * logs it, with the primary's state, once the listener has switched.
 */
#include <cstdio>

#include "tools/devserver/server_internal.h"

void DevServer::State::PollControl() {
  std::vector<std::string> lines;
  std::string error;
  if (!control || !control->Changed(&lines, &error)) return;
  // The generation counts every change seen, rejected ones included.
  const std::string head = "control generation=" + std::to_string(++controlGeneration);
  // Each file is applied on top of the command line's settings, not the previous file's, so a
  // setting removed from the file stops applying.
  Behaviour next = fromCommandLine;
  // Parsing stops at the first bad line.
  for (size_t i = 0; i < lines.size() && error.empty(); ++i) error = next.Add(lines[i]);
  if (!error.empty()) {
    // A control file that cannot be read whole changes nothing.
    log.Line(head + " rejected reason=" + LogEscape(error));
    std::fprintf(stderr, "tvx-devserver: %s: %s\n", control->path().c_str(),
                 error.c_str());
    return;
  }
  behaviour = std::move(next);
  wantRefusing =
      behaviour.Peek(Key::RefusePrimary, Role::Assign).value_or(Setting{}).number != 0;
  // The count covers only what Changed returned; a comment line in the file is not counted.
  controlNote = head + " applied settings=" + std::to_string(lines.size());
  // Once the primary is as the file wants it, the note says the file is in force.
  if (wantRefusing == refusingNow) {
    log.Line(controlNote);
    controlNote.clear();
  }
}

// The same test PollControl uses, read with Peek so that asking does not spend the setting.
bool DevServer::State::BehaviourRefuses() const {
  return behaviour.Peek(Key::RefusePrimary, Role::Assign).value_or(Setting{}).number != 0;
}

// refusingNow follows the call even when an error is given, and a pending control note is logged
// with the primary's state appended.
void DevServer::State::ShowRefusing(bool refusing, const std::string& error) {
  refusingNow = refusing;
  if (!error.empty()) {
    log.Line("control error reason=" + LogEscape(error));
    std::fprintf(stderr, "tvx-devserver: %s\n", error.c_str());
  }
  if (!controlNote.empty()) {
    log.Line(controlNote + (refusing ? " primary=refusing" : " primary=serving"));
    controlNote.clear();
  }
}
