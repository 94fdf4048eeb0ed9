/*
 * Starts and stops the development server. Start opens the state folders, the files, the log and
 * the behaviour, then the listeners, and publishes their ports in the ready file. Only after that
 * does it start a watcher thread. The watcher polls the control file under the shared lock and
 * switches the primary listener's refusing on or off to match. Each listener's logger takes that
 * same lock for requests the handlers never saw. Stop signals stop, joins the watcher and closes
 * every listener that was made; it runs from the destructor and after a failed Start.
 */
#include "tools/devserver/server.h"

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "tools/devserver/server_internal.h"
#include "serverwire/state_file.h"

namespace {

// Whether this thread's current request was answered and logged by the
// server's own handlers; the library runs a request's handler and its logger
// on the same thread.
thread_local bool answeredHere = false;

// How often the watcher looks at the control file.
constexpr auto kWatchInterval = std::chrono::milliseconds(50);

std::string MakeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return ec ? "cannot create " + path + ": " + ec.message() : "";
}

}  // namespace

DevServer::DevServer(ServerSetup setup) : state_(std::make_unique<State>()) {
  state_->setup = std::move(setup);
}

DevServer::~DevServer() {
  Stop();
}

std::string DevServer::Start() {
  State& s = *state_;
  // Each step runs only if all earlier ones succeeded, and on the first error Stop closes whatever
  // was already opened.
  std::string error = s.OpenState();
  if (error.empty()) error = s.OpenListeners();
  if (error.empty()) {
    std::lock_guard<std::mutex> hold(s.lock);
    // The primary's refusing state at start is shown with no error.
    s.ShowRefusing(s.primary->refusing(), "");
  }
  if (error.empty()) error = s.WriteReady();
  if (!error.empty()) {
    Stop();
    return error;
  }
  // s is captured by reference; State outlives the thread because Stop, also run by the
  // destructor, joins it first.
  s.watcher = std::thread([&s] { s.Watch(); });
  return "";
}

void DevServer::Stop() {
  State& s = *state_;
  // Signalling first wakes the watcher from its wait so the join returns promptly.
  s.stop->Stop();
  if (s.watcher.joinable()) s.watcher.join();
  // Listeners never made, such as an absent result listener, are skipped.
  for (std::unique_ptr<Listener>* l : {&s.primary, &s.secondary, &s.result}) {
    if (*l) (*l)->Close();
  }
}

std::string DevServer::State::OpenState() {
  const std::string& folder = setup.stateFolder;
  if (folder.empty()) return "no state folder given";
  // Example: state folder "st" with no results folder given puts results in "st/results".
  const std::string results =
      setup.resultsFolder.empty() ? folder + "/results" : setup.resultsFolder;
  std::string error = MakeFolder(folder);
  if (error.empty()) error = MakeFolder(results);
  if (error.empty()) error = ids.Open(folder + "/userids.txt");
  if (error.empty()) error = book.Open(folder + "/units.txt", results);
  if (error.empty()) {
    error = log.Open(setup.logPath.empty() ? folder + "/packets.log" : setup.logPath,
                     setup.rawFolder, setup.quiet);
  }
  if (!error.empty()) return error;
  payloads =
      setup.unitsFolder.empty() ? DevcorePayloads() : FolderPayloads(setup.unitsFolder);
  for (const std::string& setting : setup.settings) {
    error = fromCommandLine.Add(setting);
    if (!error.empty()) return error;
  }
  behaviour = fromCommandLine;
  wantRefusing = BehaviourRefuses();
  if (!setup.controlPath.empty())
    control = std::make_unique<ControlFile>(setup.controlPath);
  // PollControl runs once here, before any listener opens.
  PollControl();
  return "";
}

std::string DevServer::State::OpenListeners() {
  auto make = [this](const char* name) {
    return std::make_unique<Listener>(name, Handlers(name));
  };
  primary = make("assign1");
  secondary = make("assign2");
  // Only the primary may open refusing; the secondary and result listeners start serving.
  std::string error = primary->Open(setup.assign1Port, wantRefusing);
  if (error.empty()) error = secondary->Open(setup.assign2Port, false);
  // A negative resultPort means no result listener, and WriteReady then leaves out its line.
  if (error.empty() && setup.resultPort >= 0) {
    result = make("result");
    error = result->Open(setup.resultPort, false);
  }
  return error;
}

Listener::Install DevServer::State::Handlers(const std::string& where) {
  // Each listener's handlers keep their own where, so log lines name the port that took the
  // request.
  return [this, where](httplib::Server& server, std::shared_ptr<StopSignal> closing) {
    server.Post(".*", [this, where, closing](const httplib::Request& req,
                                             httplib::Response& res) {
      Post(where, closing, req, res);
      // Set after the handler so the logger, run next on this thread, skips this request.
      answeredHere = true;
    });
    server.Get(".*", [this, where, closing](const httplib::Request& req,
                                            httplib::Response& res) {
      Get(where, closing, req, res);
      answeredHere = true;
    });
    // Requests that never reach the handlers above (another method, a body
    // too large to take) are answered by the library; they are logged too.
    server.set_logger(
        [this, where](const httplib::Request& req, const httplib::Response& res) {
          if (!answeredHere) {
            std::lock_guard<std::mutex> hold(lock);
            log.Line("seq=" + std::to_string(log.Next()) + " port=" + where +
                     " role=none method=" + LogEscape(req.method) + " path=" +
                     LogEscape(req.path) + " reply=http-" + std::to_string(res.status));
          }
          // Cleared every time so the flag never carries over to the thread's next request.
          answeredHere = false;
        });
  };
}

std::string DevServer::State::WriteReady() const {
  if (setup.readyPath.empty()) return "";
  // The ports are read after every listener has opened, so the file carries the ports being
  // listened on.
  std::string text = "assign1=" + std::to_string(primary->port()) + "\n" +
                     "assign2=" + std::to_string(secondary->port()) + "\n";
  if (result) text += "result=" + std::to_string(result->port()) + "\n";
  return WriteWholeFile(setup.readyPath, text);
}

void DevServer::State::Watch() {
  // WaitFor returning true means stop was signalled and ends the loop; otherwise the loop runs
  // every 50 ms.
  while (!stop->WaitFor(kWatchInterval)) {
    bool want = false;
    {
      std::lock_guard<std::mutex> hold(lock);
      PollControl();
      want = wantRefusing;
    }
    // SetRefusing runs outside the lock so requests do not wait on the switch; the outcome is
    // shown under the lock again.
    if (primary->refusing() == want) continue;
    std::string error = primary->SetRefusing(want);
    std::lock_guard<std::mutex> hold(lock);
    ShowRefusing(primary->refusing(), error);
  }
}
