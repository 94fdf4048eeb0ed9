// The development project server: the two assignment servers, each also a
// work, result and core-download server, and optionally a result server of
// its own, all on 127.0.0.1.
//
// Every port answers every request by what the request is, not by where it
// arrives: a POST to "/" is read as a packet (assignment, user ID, work
// request or result upload) and a GET is a core bundle download from the
// cores folder by the last part of its path. The assignment reply names
// 127.0.0.1 as the work server, and the client then asks the port that
// answered, as it must.
//
// State lives in a folder and survives restarts: the user IDs issued
// ("userids.txt"), the units handed out and returned ("units.txt"), and the
// results taken ("results/", unless another folder is given). Each request
// is logged (see packet_log.h); each change of the control file is logged as
// a line starting "control".
#pragma once

#include <memory>
#include <string>
#include <vector>

struct ServerSetup {
  std::string stateFolder = "devserver-state";  // created when missing
  std::string resultsFolder;                    // "": <state>/results
  std::string unitsFolder;  // "": payloads made for the development core
  std::string coresFolder;  // "": no bundles to download
  std::string logPath;      // "": <state>/packets.log
  std::string rawFolder;    // "": request bodies are not kept
  std::string readyPath;    // "": no ready file
  std::string controlPath;  // "": no control file
  int assign1Port = 8080;   // 0: a free port
  int assign2Port = 8081;
  int resultPort = -1;                // -1: no result server of its own; 0: a free port
  bool quiet = false;                 // log lines not echoed to standard output
  std::vector<std::string> settings;  // "name=value" behaviour settings
};

class DevServer {
 public:
  explicit DevServer(ServerSetup setup);
  ~DevServer();  // stops first
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Loads the state, opens every port and, once all of them serve (or refuse,
  // as told), writes the ready file: "assign1=PORT", "assign2=PORT" and, with
  // a result server, "result=PORT", one a line. "" or the reason it cannot
  // start (then nothing is left open).
  std::string Start();

  // Ends stalled replies, closes every port and waits for the threads.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
