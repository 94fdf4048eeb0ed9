/*
 * Serves payloads from a folder's regular files in rotation. Each Make lists the folder afresh,
 * sorts the paths, and picks one by unit number. Payloads are opaque, so ClaimedUnit never finds a
 * unit.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "tools/devserver/payloads.h"
#include "serverwire/state_file.h"

namespace {

namespace fs = std::filesystem;

class FolderSource : public PayloadSource {
 public:
  explicit FolderSource(std::string folder) : folder_(std::move(folder)) {}

  std::string Make(uint64_t unit, const UnitShape&, std::string* payload,
                   std::string* name) override {
    payload->clear();
    name->clear();
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    // An error while listing or checking an entry ends the walk and is reported instead of a
    // partial list.
    if (ec) return "cannot list " + folder_ + ": " + ec.message();
    if (files.empty()) return "no payload files in " + folder_;
    std::sort(files.begin(), files.end());
    // Example: with three files, unit 1 takes the first, unit 3 the last and unit 4 the first
    // again.
    const fs::path& chosen = files[(unit - 1) % files.size()];
    std::string error = ReadWholeFile(chosen.string(), payload, false);
    if (error.empty()) *name = chosen.filename().string();
    return error;
  }

  std::optional<uint64_t> ClaimedUnit(std::string_view) const override {
    return std::nullopt;
  }

 private:
  std::string folder_;
};

}  // namespace

std::unique_ptr<PayloadSource> FolderPayloads(std::string folder) {
  return std::make_unique<FolderSource>(std::move(folder));
}
