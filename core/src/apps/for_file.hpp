// Which installed applications can open a file: those whose desktop entries
// declare the file's type or one of its ancestors, best match first, and the
// host desktop's own default application for the type (asked of xdg-mime).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/catalog.hpp"
#include "base/error.hpp"

namespace quib {

class FilesService;

struct AppsForFile {
  std::optional<std::string> mime;
  std::vector<std::string> app_ids;
  std::optional<std::string> default_app;
};

// {"mime","appIds","defaultApp"}.
nlohmann::ordered_json to_json(const AppsForFile& apps);

// The longest xdg-mime may take, its output included.
inline constexpr std::chrono::milliseconds kDefaultAppLimit{3000};

// A type xdg-mime is asked about: not empty, only ASCII letters, digits and
// "/", "+", "-", "." and "_".
bool is_plain_mime_type(std::string_view type);

// The host's default application for the type: the trimmed output of
// "xdg-mime query default {type}" when it ends in ".desktop", holds no "/"
// and is the id of an application of `catalogue`. xdg-mime runs in a process
// group of its own; when it and its output have not both ended within
// `limit`, the group is killed and the answer is none, as for a type that is
// not plain, a missing or failing xdg-mime or output that is not UTF-8.
std::optional<std::string> query_default_app(std::string_view type, const std::vector<AppInfo>& catalogue,
                                             std::chrono::milliseconds limit = kDefaultAppLimit);

// The applications for the file at `path` (which need not exist): its type
// by name, the catalogue's applications for the type and then for each of
// its ancestors in catalogue order, each once, and the host's default. Only
// the path check fails.
Result<AppsForFile> apps_for_file(FilesService& files, AppsService& apps, std::string_view path,
                                  std::chrono::milliseconds limit = kDefaultAppLimit);

}  // namespace quib
