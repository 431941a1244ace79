/*
 * Copies plugin files embedded in the program into a new staging folder and turns that folder into
 * a review. The table of plugins is built once from the embedded bytes; staging looks an id up in
 * it and writes the files one after another, and the bulk call repeats this for plugins whose
 * folder is missing. The table holds views, so the ids and names given to it must live as long as
 * the program, as the literals here do. A failed write removes its own folder, and a failed bulk
 * call discards the earlier reviews.
 */
#include "plugins/examples.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "plugins/context.hpp"
#include "plugins/example_files.hpp"
#include "posix/fd.hpp"

#include <fcntl.h>

namespace quib {

namespace fs = std::filesystem;

namespace {

// The embedded bytes of "<id>/<name>"; empty when the build embedded no
// such file (the tests compare every file with the source tree).
std::string_view embedded(std::string_view id, std::string_view name) {
  const std::string path = std::string(id) + "/" + std::string(name);
  const std::span<const ExampleFileBytes> files(kExampleFileBytes, kExampleFileByteCount);
  // The binary search relies on the array's order by path. It gives the first path not less than
  // the wanted one, which may be a different file, so equality is still checked below.
  const auto it =
      std::ranges::lower_bound(files, std::string_view(path), std::less<>{}, &ExampleFileBytes::path);
  if (it == files.end() || it->path != path) return {};
  return it->bytes;
}

ExamplePlugin example(std::string_view id, std::initializer_list<std::string_view> names) {
  ExamplePlugin plugin{id, {}};
  for (const std::string_view name : names) plugin.files.push_back({name, embedded(id, name)});
  return plugin;
}

Result<void> write_whole(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW refuses a link as the last part of the path, and an existing file is emptied first.
  // The close is checked as well, because some file systems report a failed write only then.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(CoreError::io_errno(errno));
  if (const int error = write_all(fd.get(), bytes)) return fail(CoreError::io_errno(error));
  if (const int error = fd.close_now()) return fail(CoreError::io_errno(error));
  return {};
}

}  // namespace

std::span<const ExamplePlugin> example_plugins() {
  // Built on the first call and kept for good, so the returned span stays valid.
  static const std::vector<ExamplePlugin> table = {
      example("quick-notes", {"manifest.json", "icon.svg", "index.html", "notes.js", "background.html",
                              "background.js", "style.css"}),
      example("text-tools", {"manifest.json", "icon.svg", "index.html", "text-tools.js", "style.css"}),
      example("focus-timer", {"manifest.json", "icon.svg", "index.html", "timer.js", "style.css"}),
      example("linux-toolbox", {"manifest.json", "icon.svg", "index.html", "toolbox.js"}),
  };
  return table;
}

Result<PluginReview> stage_bundled_plugin(PluginsService& plugins, Db& db, std::string_view id) {
  const auto plugins_table = example_plugins();
  const auto found = std::ranges::find(plugins_table, id, &ExamplePlugin::id);
  if (found == plugins_table.end()) return fail(CoreError::not_found("bundled plugin " + std::string(id)));
  auto [token, staging] = TRY(create_plugin_staging_dir(plugins));
  for (const ExampleFile& file : found->files) {
    const fs::path target = staging / std::string(file.name);
    std::error_code ec;
    // For a flat name the parent is the staging folder itself; a name with a slash gets its
    // subfolder here.
    fs::create_directories(target.parent_path(), ec);
    Result<void> written =
        ec ? Result<void>(fail(CoreError::io_errno(ec.value()))) : write_whole(target, file.bytes);
    if (!written) {
      // Nothing refers to a half-written staging folder; it goes at once.
      fs::remove_all(staging, ec);
      return fail(written.error());
    }
  }
  return stage_plugin_review(plugins, db, token, staging);
}

Result<std::vector<PluginReview>> plugins_available(PluginsService& plugins, Db& db) {
  std::vector<PluginReview> reviews;
  for (const ExamplePlugin& plugin : example_plugins()) {
    struct stat st {};
    // Only existence counts: an entry already there is skipped whatever it holds.
    if (::stat((plugins.plugins_dir() / std::string(plugin.id)).c_str(), &st) == 0) continue;
    auto review = stage_bundled_plugin(plugins, db, plugin.id);
    if (!review) {
      // Tokens that are never handed out would keep their folders for the
      // rest of the session.
      for (const PluginReview& staged : reviews) plugin_discard(plugins, staged.token);
      return fail(review.error());
    }
    reviews.push_back(std::move(*review));
  }
  return reviews;
}

}  // namespace quib
