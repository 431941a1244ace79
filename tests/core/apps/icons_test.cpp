// Finding an application's icon in staged icon-theme folders and sending it
// as a data address that a real image decoder reads.
#include "apps/icons.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "glib/handles.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Stages icon-theme folders on disk and checks which folders are searched, which file an icon name
// leads to and what data address that file becomes. IconTree lays out home, local and share under
// one temporary root, while png_of and this SVG supply real pictures with unequal sides, so a
// swapped width and height would show. decoded() turns an address back into a type and size
// through GdkPixbuf. The last test goes through app_icon and an AppsService instead, and deletes
// the file between calls to see whether an answer was kept.
constexpr const char* kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="12"><rect width="16" height="12"/></svg>)";

std::string png_of(int width, int height) {
  glib::Ref<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
  // gdk_pixbuf_new leaves the pixels uninitialised, so they are filled before saving; the tests
  // don't look at the colour.
  gdk_pixbuf_fill(pixbuf.get(), 0x3366aaff);
  gchar* buffer = nullptr;
  gsize length = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &length, "png", nullptr, nullptr));
  // PNG data contains zero bytes, so the string is built from the length and not up to the first
  // zero. The copy has to be made before g_free.
  std::string out(buffer, length);
  g_free(buffer);
  return out;
}

// "{type} {width}x{height}" of a data address as the image decoder reads it.
std::string decoded(const std::string& url) {
  const auto comma = url.find(',');
  if (!url.starts_with("data:") || comma == std::string::npos) return "not a data address";
  // The type starts after the five characters of "data:" and ends before the first semicolon, so
  // "data:image/png;base64,..." gives image/png.
  const std::string type = url.substr(5, url.find(';') - 5);
  gsize length = 0;
  const glib::String raw(reinterpret_cast<gchar*>(g_base64_decode(url.c_str() + comma + 1, &length)));
  // By the address's own type: guessing it would read the host's MIME
  // database, which a test with staged data folders hides.
  glib::Ref<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_mime_type(type.c_str(), nullptr));
  if (!loader) return type + " has no decoder";
  // Closing tells the loader that no more bytes will come, and a truncated picture may be reported
  // only then, so both calls have to succeed before the pixbuf is asked for.
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(raw.get()), length, nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr))
    return type + " undecodable";
  // The loader owns this pixbuf, so it isn't wrapped in a Ref and may be used only while the
  // loader lives.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  return type + " " + std::to_string(gdk_pixbuf_get_width(pixbuf)) + "x" +
         std::to_string(gdk_pixbuf_get_height(pixbuf));
}

struct IconTree {
  test::TempDir dir{"quib-icons"};
  // Symbolic links in the temporary path are resolved once here, and the folders below build on
  // the result. Each initialiser uses a member above it, so the order of declaration must stay.
  fs::path root = fs::canonical(dir.path());
  fs::path home = root / "home";
  fs::path local = root / "local";
  fs::path share = root / "share";

  void put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    write_file(file, bytes);
  }
};

TEST(AppIcons, TheFirstFolderHoldingTheIconWinsAndWithinOneTheSvg) {
  IconTree tree;
  const fs::path share48 = tree.share / "icons/hicolor/48x48/apps";
  tree.put(share48 / "org.example.App.png", png_of(48, 48));
  tree.put(share48 / "org.example.App.svg", kSvg);
  // The icon named big is a PNG under home and an SVG under local. The PNG is expected, so the
  // order of folders counts before the preference for SVG.
  tree.put(tree.home / ".icons/hicolor/256x256/apps/big.png", png_of(256, 256));
  tree.put(tree.local / "icons/hicolor/scalable/apps/big.svg", kSvg);
  tree.put(tree.local / "icons/Papirus/apps/48/themed.png", png_of(48, 48));
  tree.put(tree.local / "icons/Unlisted/48x48/apps/other.png", png_of(48, 48));
  tree.put(tree.root / "opt/icon.png", png_of(20, 10));
  tree.put(tree.root / "opt/icon.PNG", png_of(20, 10));
  // A folder whose name ends like a picture's, to show that an existing path isn't enough.
  fs::create_directories(tree.root / "opt/folder.png");

  // The folder that doesn't exist adds nothing to the list, and home comes first in the result
  // although it is passed last.
  const auto folders = find_icon_folders({tree.local, tree.share, tree.root / "missing"}, tree.home);
  // Both layouts are found: size before apps, as in hicolor/48x48/apps, and apps before size, as
  // in Papirus/apps/48. The pixmaps folder closes the list without having been passed in.
  const std::vector<fs::path> expected_folders = {
      tree.home / ".icons/hicolor/256x256/apps", tree.local / "icons/hicolor/scalable/apps",
      tree.local / "icons/Papirus/apps/48", share48, "/usr/share/pixmaps"};
  EXPECT_EQ(folders, expected_folders);

  struct Case {
    std::optional<std::string> icon;
    std::optional<fs::path> file;
  };
  // Picture endings are taken off a name repeatedly: org.example.App.svg.png loses .png, then
  // .svg, and the folder's SVG is chosen after all. An absolute path must name an existing regular
  // file with a lower-case ending, and a relative path with a slash finds nothing.
  const Case cases[] = {
      {"org.example.App", share48 / "org.example.App.svg"},
      {"org.example.App.png", share48 / "org.example.App.svg"},
      {"org.example.App.svg.png", share48 / "org.example.App.svg"},
      {"big", tree.home / ".icons/hicolor/256x256/apps/big.png"},
      {"themed", tree.local / "icons/Papirus/apps/48/themed.png"},
      {"other", std::nullopt},  // a theme outside the list
      {(tree.root / "opt/icon.png").string(), tree.root / "opt/icon.png"},
      {(tree.root / "opt/icon.PNG").string(), std::nullopt},
      {(tree.root / "opt/folder.png").string(), std::nullopt},
      {(tree.root / "opt/none.png").string(), std::nullopt},
      {"icons/app", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.icon.value_or("no icon"));
    EXPECT_EQ(resolve_icon(c.icon, folders), c.file);
  }
}

TEST(AppIcons, DataAddressesDecodeAndLargeOrOtherFilesGiveNone) {
  IconTree tree;
  const fs::path png = tree.root / "a.png";
  const fs::path svg = tree.root / "a.svg";
  tree.put(png, png_of(24, 16));
  tree.put(svg, kSvg);
  // The content is no picture at all, and an address is still made: the type comes from the file's
  // ending, and a size equal to the limit is allowed.
  tree.put(tree.root / "limit.png", std::string(kMaxIconBytes, 'x'));
  tree.put(tree.root / "over.png", std::string(kMaxIconBytes + 1, 'x'));
  tree.put(tree.root / "a.xpm", "/* XPM */");

  const auto png_url = icon_data_url(png);
  ASSERT_TRUE(png_url);
  EXPECT_EQ(decoded(*png_url), "image/png 24x16");
  const auto svg_url = icon_data_url(svg);
  ASSERT_TRUE(svg_url);
  EXPECT_TRUE(svg_url->starts_with("data:image/svg+xml;base64,"));
  EXPECT_EQ(decoded(*svg_url), "image/svg+xml 16x12");

  const auto limit = icon_data_url(tree.root / "limit.png");
  ASSERT_TRUE(limit);
  // Base64 writes four characters for every three bytes and pads the last group. Adding 2 before
  // the integer division rounds up, so 4 bytes make 2 groups and 8 characters.
  EXPECT_EQ(limit->size(), std::string("data:image/png;base64,").size() + (kMaxIconBytes + 2) / 3 * 4);
  EXPECT_EQ(icon_data_url(tree.root / "over.png"), std::nullopt);
  EXPECT_EQ(icon_data_url(tree.root / "a.xpm"), std::nullopt);
  EXPECT_EQ(icon_data_url(tree.root / "gone.png"), std::nullopt);
}

TEST(AppIcons, EachAnswerIsKeptUntilARescanAndAnUnknownIdIsAnError) {
  IconTree tree;
  const fs::path file = tree.local / "icons/hicolor/48x48/apps/org.example.App.png";
  tree.put(file, png_of(48, 48));
  // app_icon is given no folders, so the staged tree reaches it through these three variables.
  test::ScopedEnv home("HOME", tree.home.string());
  test::ScopedEnv data_home("XDG_DATA_HOME", tree.local.string());
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", tree.share.string());
  AppInfo with_icon;
  with_icon.id = "org.example.App.desktop";
  with_icon.icon = "org.example.App";
  AppInfo without = with_icon;
  without.id = "plain.desktop";
  without.icon.reset();
  // Gives the same two applications at every call, so the rebuild below changes nothing in the
  // catalogue itself, and a different icon answer can come only from looking again.
  const auto catalogue = [&] { return std::vector<AppInfo>{with_icon, without}; };
  AppsService apps;
  (void)apps.catalogue(catalogue);

  const auto first = app_icon(apps, with_icon.id);
  // The outer value says that the application is known, the inner one that it has an icon. Both
  // are needed before the double dereference.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(decoded(**first), "image/png 48x48");
  fs::remove(file);
  EXPECT_EQ(app_icon(apps, with_icon.id).value(), *first);  // kept
  EXPECT_EQ(app_icon(apps, without.id).value(), std::nullopt);

  (void)apps.rebuild(catalogue);
  EXPECT_EQ(app_icon(apps, with_icon.id).value(), std::nullopt);  // looked for again

  // Asked twice, so that an unknown id is seen to stay an error and not turn into a kept empty
  // answer.
  for (int call = 0; call < 2; ++call) {
    const auto unknown = app_icon(apps, "nope.desktop");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "Not found: application nope.desktop");
  }
}

}  // namespace
}  // namespace quib
