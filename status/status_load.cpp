/*
 * Builds a StatusView from one descriptor of the client folder and reads each file relative to it:
 * first the queue, then the current slot's progress record in the work subfolder, then the end of
 * the log. A queue that cannot be read or decoded ends the load through Fail, which empties the
 * slots and the log. A missing progress record or log only leaves that part blank.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "status/status_internal.h"

namespace {

constexpr const char* kLogName = "TVXlog.txt";
// Enough of the log's end for its last lines, however long the log grew.
constexpr uint64_t kLogTailBytes = 16384;
// The oldest queue version that the client still converts.
constexpr uint32_t kOldestConvertible = 300;

// A slash is added only when the folder lacks one, so "dir" and "dir/" give the same path.
std::string Where(const StatusView& view, const char* name) {
  return view.folder + (view.folder.ends_with('/') ? "" : "/") + name;
}

int Fail(StatusView* view, int status, std::string message) {
  view->slots.clear();
  view->logTail.clear();
  view->error = std::move(message);
  return status;
}

int LoadQueue(int dirFd, StatusView* view, WorkQueue* queue) {
  std::string image;
  uint64_t size = 0;
  if (ReadFolderFile(dirFd, QUEUE_FILE_NAME, QUEUE_FILE_SIZE, false, &image, &size) !=
      0) {
    // errno is saved first, because building the message may change it.
    const int error = errno;
    std::string message = "cannot read the work queue " + Where(*view, QUEUE_FILE_NAME) +
                          ": " + std::strerror(error);
    if (error == ENOENT) message += " (has the client run in this folder?)";
    return Fail(view, STATUS_NO_QUEUE, message);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  switch (QueueFromImage(bytes, image.size(), queue)) {
    case 0:
      return 0;
    case QUEUE_IMAGE_OLD:
      // The first little-endian word is taken as the version. A queue that the reader calls old
      // gets the conversion hint when that word is at least 300, as 324 is. Below 300, as 7 is,
      // the file is called damaged.
      if (LoadLE32(bytes) >= kOldestConvertible) {
        return Fail(view, STATUS_BAD_QUEUE,
                    "the work queue " + Where(*view, QUEUE_FILE_NAME) +
                        " was written by an older client; run the client once to "
                        "convert it");
      }
      return Fail(view, STATUS_BAD_QUEUE,
                  "the work queue " + Where(*view, QUEUE_FILE_NAME) +
                      " is damaged: it holds no known queue version");
    // Any other decoder status is reported as a wrong size. size is the whole size of the file
    // from ReadFolderFile, not the number of bytes read, so a file that is too long shows its true
    // length.
    default:
      return Fail(view, STATUS_BAD_QUEUE,
                  "the work queue " + Where(*view, QUEUE_FILE_NAME) + " is damaged: " +
                      std::to_string(size) + " bytes, where a whole queue has " +
                      std::to_string(QUEUE_FILE_SIZE));
  }
}

StatusSlot SlotOf(const WorkQueue& queue, uint32_t index) {
  const QueueSlot& stored = queue.slots[index];
  StatusSlot slot = {};
  slot.index = index;
  slot.stateValue = stored.state;
  slot.coreNumber = WorkHeaderGet32(&stored, WORK_HEADER_CORE_NUMBER);
  const auto* name =
      reinterpret_cast<const char*>(stored.workHeader + WORK_HEADER_CORE_NAME);
  slot.coreName.assign(name, strnlen(name, WORK_HEADER_CORE_NAME_SIZE));
  slot.received = stored.receivedTime;
  slot.hasDeadline = stored.hasDeadline == 1;
  slot.deadline = stored.deadlineTime;
  slot.completed = stored.completedTime;
  return slot;
}

std::vector<std::string> LoadLogTail(int dirFd) {
  std::string text;
  uint64_t size = 0;
  if (ReadFolderFile(dirFd, kLogName, kLogTailBytes, true, &text, &size) != 0) return {};
  // A tail that starts inside the file starts inside a line: drop that part.
  if (size > text.size()) {
    const size_t newline = text.find('\n');
    text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
  }
  return LastLines(text, STATUS_LOG_LINES);
}

}  // namespace

int StatusLoad(const char* folder, StatusView* view) {
  *view = StatusView{};
  view->folder = folder;
  // The folder itself is opened following links; only the files inside it are opened without
  // following.
  const int dirFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    return Fail(view, STATUS_NO_QUEUE,
                "cannot open the folder " + view->folder + ": " + std::strerror(errno));
  }
  WorkQueue queue;
  const int status = LoadQueue(dirFd, view, &queue);
  if (status != 0) {
    close(dirFd);
    return status;
  }
  view->currentSlot = queue.currentSlot;
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) view->slots.push_back(SlotOf(queue, i));

  // The work folder is opened only when a slot is current, and progress is read only for a READY
  // or ACTIVE slot. Without a work folder the slot stays as stored.
  if (queue.currentSlot < QUEUE_SLOT_COUNT) {
    StatusSlot& current = view->slots[queue.currentSlot];
    const int workFd = OpenSubfolder(dirFd, "work");
    if (workFd >= 0 && (current.stateValue == READY || current.stateValue == ACTIVE)) {
      current.progress = ReadProgress(workFd, current.index);
      // A READY slot becomes active only once a whole progress record was read.
      current.active = current.stateValue == ACTIVE || current.progress.present;
    }
    if (workFd >= 0) close(workFd);
  }
  view->logTail = LoadLogTail(dirFd);
  close(dirFd);
  return 0;
}

const char* StatusStateName(const StatusSlot& slot) {
  // active is checked first, so a READY slot with progress is named "active".
  if (slot.active) return "active";
  switch (slot.stateValue) {
    case EMPTY:
      return "empty";
    case READY:
      return "ready";
    case DONE:
      return "done";
    case ACTIVE:
      return "active";
    case FETCHING:
      return "fetching";
    default:
      return "unknown";
  }
}
