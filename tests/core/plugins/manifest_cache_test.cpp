#include "plugins/manifest_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;

std::string manifest_text(const std::string& name) {
  return R"({"manifestVersion": 1, "id": "notes", "name": ")" + name +
         R"(", "version": "1.0.0", "icon": "icon.svg", "background": "bg.html",)"
         R"( "panels": [{"id": "main", "title": "Main", "entry": "pages/main.html"}]})";
}

// A plugins folder holding the plugin "notes" with an icon, a panel page in
// a subfolder and a background page.
void make_plugin(const fs::path& folder, const std::string& name) {
  write_file(folder / "manifest.json", manifest_text(name));
  for (const char* file : {"icon.svg", "pages/main.html", "bg.html"}) write_file(folder / file, "x");
}

// The cache's clock an hour ahead, so that files just written count as
// settled and are kept.
std::int64_t hour_ahead() {
  const auto now = std::chrono::system_clock::now() + std::chrono::hours(1);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

// What the cache answers: the plugin's name or the error's text.
std::string answer(const PluginManifestCache& cache, const fs::path& plugins) {
  const auto manifest = cache.installed(plugins, "notes");
  return manifest ? (*manifest)->name : "error: " + manifest.error().display();
}

TEST(PluginManifestCache, EveryChangeOfWhatTheManifestWasReadFromCountsOnTheNextCall) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"manifest rewritten in place",
       [](const fs::path& f) { write_file(f / "manifest.json", manifest_text("Longer name")); },
       "Longer name"},
      {"manifest replaced by a rename",
       [](const fs::path& f) {
         write_file(f / "next.json", manifest_text("Other"));
         fs::rename(f / "next.json", f / "manifest.json");
       },
       "Other"},
      {"folder replaced by another",
       [](const fs::path& f) {
         const fs::path next = f.parent_path() / ".next";
         make_plugin(next, "Fresh");
         fs::remove_all(f);
         fs::rename(next, f);
       },
       "Fresh"},
      {"folder removed", [](const fs::path& f) { fs::remove_all(f); }, "error: Not found: plugin notes"},
      {"panel page in the subfolder removed", [](const fs::path& f) { fs::remove(f / "pages/main.html"); },
       "error: panel “main”: its page “pages/main.html” is missing"},
      {"panel page swapped for a link to a file inside",
       [](const fs::path& f) {
         fs::remove(f / "pages/main.html");
         fs::create_symlink(f / "bg.html", f / "pages/main.html");
       },
       "error: panel “main”: its page “pages/main.html” is missing"},
      {"subfolder of the panel page replaced by an empty one",
       [](const fs::path& f) {
         fs::create_directory(f / ".pages");
         fs::remove_all(f / "pages");
         fs::rename(f / ".pages", f / "pages");
       },
       "error: panel “main”: its page “pages/main.html” is missing"},
      {"icon removed", [](const fs::path& f) { fs::remove(f / "icon.svg"); },
       "error: the icon “icon.svg” is missing or isn't an SVG, PNG, JPEG or WebP image"},
      {"background page turned into a folder",
       [](const fs::path& f) {
         fs::remove(f / "bg.html");
         fs::create_directory(f / "bg.html");
       },
       "error: the background page “bg.html” is missing"},
  };
  // Told by change events, and by looking at the files where there are none.
  for (const auto events : {PluginManifestCache::Events::Yes, PluginManifestCache::Events::No}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (events == PluginManifestCache::Events::Yes ? ", events" : ", facts"));
      TempDir plugins("quib-manifest-cache");
      make_plugin(plugins / "notes", "Notes");
      const PluginManifestCache cache(hour_ahead, events);
      ASSERT_EQ(answer(cache, plugins.path()), "Notes");
      ASSERT_EQ(answer(cache, plugins.path()), "Notes");
      c.change(plugins / "notes");
      EXPECT_EQ(answer(cache, plugins.path()), c.expected);
      // Put back, it counts again.
      fs::remove_all(plugins / "notes");
      make_plugin(plugins / "notes", "Notes");
      EXPECT_EQ(answer(cache, plugins.path()), "Notes");
    }
  }
}

TEST(PluginManifestCache, AManifestJustWrittenIsReadAgainEvenWhenItsFactsLookTheSame) {
  // On the real clock the manifest is younger than a clock tick or two: a
  // rewrite of the same size in the same tick has the same facts, so it must
  // not have been kept.
  TempDir plugins("quib-manifest-cache");
  make_plugin(plugins / "notes", "Notes");
  const PluginManifestCache cache;
  ASSERT_EQ(answer(cache, plugins.path()), "Notes");
  write_file(plugins / "notes" / "manifest.json", manifest_text("Other"));
  EXPECT_EQ(answer(cache, plugins.path()), "Other");
}

TEST(PluginManifestCache, AnInvalidManifestIsNotKept) {
  TempDir plugins("quib-manifest-cache");
  make_plugin(plugins / "notes", "Notes");
  fs::remove(plugins / "notes" / "bg.html");
  const PluginManifestCache cache(hour_ahead);
  EXPECT_EQ(answer(cache, plugins.path()), "error: the background page “bg.html” is missing");
  write_file(plugins / "notes" / "bg.html", "x");
  EXPECT_EQ(answer(cache, plugins.path()), "Notes");
}

}  // namespace
}  // namespace quib::test
