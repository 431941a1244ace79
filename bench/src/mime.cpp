// The MIME guess by name. "names" writes the benchmark's file names, made
// from a shared-mime-info globs2 file: every extension pattern (a quarter of
// them upper-cased) and every literal name, with unknown names among them,
// in a fixed shuffled order. "run" loads the database over the host's XDG data
// folders, then times guess_mime with each name alone, cycling through the
// names, as a file listing asks it (the type copied out), and prints the
// seconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mime/data_dirs.hpp"
#include "mime/database.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

int write_names(const char* globs_path, const char* out_path) {
  std::ifstream globs(globs_path);
  if (!globs) {
    std::fprintf(stderr, "cannot read %s\n", globs_path);
    return 1;
  }
  std::vector<std::string> names;
  std::string line;
  std::size_t k = 0;
  while (std::getline(globs, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string pattern = line.substr(second + 1);
    pattern = pattern.substr(0, pattern.find(':'));
    if (pattern.find_first_of("?[") != std::string::npos) continue;
    ++k;
    if (pattern.starts_with("*.") && pattern.find('*', 1) == std::string::npos) {
      std::string name = "report-" + std::to_string(k) + pattern.substr(1);
      names.push_back(k % 4 == 0 ? upper(name) : name);
    } else if (pattern.find('*') == std::string::npos) {
      names.push_back(pattern);
    } else {
      continue;
    }
    if (k % 5 == 0) names.push_back("notes-" + std::to_string(k) + ".qz" + std::to_string(k));
    if (k % 7 == 0) names.push_back("data" + std::to_string(k));
  }
  std::mt19937 random(20260101);
  std::shuffle(names.begin(), names.end(), random);
  std::ofstream out(out_path);
  for (const std::string& name : names) out << name << '\n';
  std::fprintf(stderr, "names=%zu\n", names.size());
  return out ? 0 : 1;
}

std::vector<std::string> read_names(const char* path) {
  std::vector<std::string> names;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) names.push_back(line);
  return names;
}

int run(const char* names_path, long guesses) {
  const std::vector<std::string> names = read_names(names_path);
  if (names.empty()) {
    std::fprintf(stderr, "no names in %s\n", names_path);
    return 1;
  }
  const quib::MimeDatabase db = quib::load_mime_database(quib::xdg_data_dirs());
  std::size_t known = 0, bytes = 0;
  const auto start = Clock::now();
  for (long i = 0; i < guesses; ++i) {
    const std::optional<std::string_view> type =
        quib::guess_mime(db, names[static_cast<std::size_t>(i) % names.size()]);
    if (!type) continue;
    const std::string copied(*type);
    ++known;
    bytes += copied.size();
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  std::fprintf(stderr, "known=%zu bytes=%zu\n", known, bytes);
  std::printf("%.6f\n", took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "names" && argc == 4) return write_names(argv[2], argv[3]);
  if (mode == "run" && argc == 4) return run(argv[2], std::strtol(argv[3], nullptr, 10));
  std::fprintf(stderr, "usage: %s names <globs2> <names file> | run <names file> <guesses>\n", argv[0]);
  return 2;
}
