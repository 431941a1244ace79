// The XDG data folders that the MIME database, the application catalogue and
// the icon lookup walk.
#pragma once

#include <filesystem>
#include <vector>

namespace quib {

// In order: XDG_DATA_HOME of this program's environment when it is absolute,
// else the home folder's ".local/share"; the absolute pieces of the host's
// XDG_DATA_DIRS ("/usr/local/share:/usr/share" when it is unset, empty or not
// UTF-8); the home folder's Flatpak exports; "/var/lib/flatpak/exports/share";
// "/var/lib/snapd/desktop". A folder listed twice (compared component by
// component) keeps its first place. Reads the environment afresh at every
// call; the folders are not checked for existence.
std::vector<std::filesystem::path> xdg_data_dirs();

}  // namespace quib
