// The reference for bench/mime: GIO's g_content_type_guess with each name
// alone (no data), on the same names in the same order. The first guess,
// which loads GIO's MIME data, is made before the timed span. Prints the
// seconds.
#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <names file> <guesses>\n", argv[0]);
    return 2;
  }
  std::vector<std::string> names;
  std::ifstream in(argv[1]);
  std::string line;
  while (std::getline(in, line)) names.push_back(line);
  if (names.empty()) {
    std::fprintf(stderr, "no names in %s\n", argv[1]);
    return 1;
  }
  const long guesses = std::strtol(argv[2], nullptr, 10);
  g_free(g_content_type_guess("warm-up.txt", nullptr, 0, nullptr));
  std::size_t known = 0, bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < guesses; ++i) {
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(names[static_cast<std::size_t>(i) % names.size()].c_str(), nullptr, 0,
                                       &uncertain);
    if (!uncertain) ++known;
    bytes += std::strlen(type);
    g_free(type);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "known=%zu bytes=%zu\n", known, bytes);
  std::printf("%.6f\n", took.count());
  return 0;
}
