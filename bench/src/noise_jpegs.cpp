// Writes the image viewer benchmark's pictures: COUNT JPEGs of WIDTH×HEIGHT
// pixels of random noise (which hardly compresses, so each is several MB),
// named 1.jpg, 2.jpg, … in FOLDER. Prints each file's size.
// Usage: bench-noise_jpegs FOLDER [COUNT WIDTH HEIGHT QUALITY]
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-noise_jpegs FOLDER [COUNT WIDTH HEIGHT QUALITY]\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 5;
  const int width = argc > 3 ? std::atoi(argv[3]) : 3000;
  const int height = argc > 4 ? std::atoi(argv[4]) : 2000;
  const std::string quality = argc > 5 ? argv[5] : "93";
  std::filesystem::create_directories(folder);
  std::mt19937 random(20260);
  for (int n = 1; n <= count; ++n) {
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (!picture) return 1;
    guchar* pixels = gdk_pixbuf_get_pixels(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    for (int y = 0; y < height; ++y) {
      guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < width * 3; x += 4) {
        const std::uint32_t bits = random();
        for (int k = 0; k < 4 && x + k < width * 3; ++k) row[x + k] = static_cast<guchar>(bits >> (8 * k));
      }
    }
    const std::string path = (folder / (std::to_string(n) + ".jpg")).string();
    GError* error = nullptr;
    if (!gdk_pixbuf_save(picture, path.c_str(), "jpeg", &error, "quality", quality.c_str(), nullptr)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error ? error->message : "not written");
      g_clear_error(&error);
      g_object_unref(picture);
      return 1;
    }
    g_object_unref(picture);
    std::printf("%s %ju\n", path.c_str(), static_cast<std::uintmax_t>(std::filesystem::file_size(path)));
  }
  return 0;
}
