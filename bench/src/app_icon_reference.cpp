// The reference of bench/app_icon: GTK's icon theme doing the icon job of
// app_icon for every name of a file, one name a line: a new theme over the
// given icon folder, gtk_icon_theme_lookup_icon at 48 pixels, the file read
// and Base64-encoded into a data address. Exits 1 when a name is not found.
#include <glib.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ICON_FOLDER NAMES\n", argv[0]);
    return 2;
  }
  std::ifstream names(argv[2]);
  GtkIconTheme* theme = gtk_icon_theme_new();
  const gchar* search[] = {argv[1]};
  gtk_icon_theme_set_search_path(theme, search, 1);
  int missing = 0;
  std::size_t bytes = 0;
  for (std::string name; std::getline(names, name);) {
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), 48, GtkIconLookupFlags(0));
    if (!info) {
      ++missing;
      continue;
    }
    gchar* contents = nullptr;
    gsize length = 0;
    if (g_file_get_contents(gtk_icon_info_get_filename(info), &contents, &length, nullptr)) {
      std::string url = "data:image/png;base64,";
      gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(contents), length);
      url += encoded;
      bytes += url.size();
      g_free(encoded);
      g_free(contents);
    } else {
      ++missing;
    }
    g_object_unref(info);
  }
  g_object_unref(theme);
  std::printf("%zu\n", bytes);
  return missing == 0 ? 0 : 1;
}
