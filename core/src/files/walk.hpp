// A depth-first walk below a folder that follows no symbolic link: every
// folder is opened beneath the descriptor of the one holding it, by its own
// name, without following a link in its place, so a link swapped in for a
// folder during the walk leads nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quib {

struct WalkEntry {
  enum class Kind : std::uint8_t {
    Folder,
    Other,    // a file, a link (never followed), a device...
    Unknown,  // its own metadata could not be read
  };
  std::string_view name;    // the entry's name as the folder holds it
  std::string_view folder;  // the holding folder's path below the top, "/"-joined; "" at the top
  Kind kind;
};

enum class WalkStep : std::uint8_t {
  Next,  // go on; a folder is entered later
  Skip,  // go on; a folder is not entered
  Stop,  // end the whole walk
};

// Visits the entries below the folder open as `top_fd` (which stays the
// caller's), in the order each folder delivers them. Folders wait on a
// stack: the last one put there is read next. The kind comes from the
// folder listing, and from the entry's own metadata (links not followed)
// only where the listing leaves it open. A folder that cannot be opened or
// read is passed over.
void walk_beneath(int top_fd, const std::function<WalkStep(const WalkEntry&)>& visit);

}  // namespace quib
