// The control file: settings that change the server's behaviour while it
// runs, one "name=value" a line as on the command line without "--".
// Blank lines and lines starting with "#" are skipped; blanks around a line
// are ignored.
//
// A change is seen by the file's identity (device, inode, size, change
// time), so a writer should replace the file whole (write a temporary, then
// rename it over the control file): each replacement counts as a new file,
// even with the same text, and arms its use counts afresh.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

class ControlFile {
 public:
  explicit ControlFile(std::string path) : path_(std::move(path)) {}

  // True when the file appeared, vanished or was replaced since the last
  // call; *lines then holds its settings (none when it vanished). On a read
  // failure *error says why and the change is reported with no lines.
  bool Changed(std::vector<std::string>* lines, std::string* error);

  const std::string& path() const { return path_; }

 private:
  struct Identity {
    bool exists;
    dev_t device;
    ino_t inode;
    off_t size;
    timespec changed;
    bool operator==(const Identity& o) const;
  };

  std::string path_;
  Identity seen_{};
};

// The settings of a control file's text.
std::vector<std::string> ControlLines(const std::string& text);
