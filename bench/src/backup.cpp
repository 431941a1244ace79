// Times backup_create of a root with a 20 MB database, 5,000 small texts,
// 300 MB of text-like files and 200 MB of JPEG-like ones, against the sqlite3
// shell's VACUUM INTO followed by `zip -r -6 -q -n` (the same 22 extensions
// stored) of the copy and My files and a sync of the archive, A B then B A,
// on the same disk. Prints the medians, size_ratio= (our archive over zip's)
// and ratio= last.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The list reaches zip's -n as one argument with colons between suffixes, so the first literal has
// to end in a colon to join the second.
constexpr const char* kStoredSuffixes =
    ".gz:.xz:.7z:.jpg:.png:.gif:.zip:.zst:.bz2:.mp3:.mp4:.mkv:.ogg:.pdf:.jpeg:.webp:.webm:.docx:.xlsx:.pptx:"
    ".appimage:.quibplugin";

// Text of words drawn from a small vocabulary with numbers among them:
// about 3:1 under deflate.
std::string text_like(std::mt19937& random, std::size_t bytes) {
  // Built once from a generator of its own, so the 500 words of 3 to 10 letters are the same
  // whichever caller comes first, and making them draws nothing from `random`.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> made;
    std::mt19937 seed(11);
    for (int i = 0; i < 500; ++i) {
      std::string word;
      const int length = 3 + static_cast<int>(seed() % 8);
      for (int c = 0; c < length; ++c) word.push_back(static_cast<char>('a' + seed() % 26));
      made.push_back(word);
    }
    return made;
  }();
  std::string text;
  // A pass adds at most 16 bytes, a 10-letter word and five digits with a newline, so the 64 spare
  // bytes cover the overshoot that the final resize cuts off.
  text.reserve(bytes + 64);
  while (text.size() < bytes) {
    text += words[random() % words.size()];
    text += random() % 9 == 0 ? std::to_string(random() % 100000) + "\n" : " ";
  }
  text.resize(bytes);
  return text;
}

// Bytes deflate cannot shrink, four from each draw with the lowest first: 0x11223344 gives 44 33
// 22 11. A size that is no multiple of four leaves its last one to three bytes zero; the 2,000,000
// used here divides evenly.
std::string noise(std::mt19937& random, std::size_t bytes) {
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
    const auto value = random();
    for (int b = 0; b < 4; ++b) data[i + b] = static_cast<char>(value >> (8 * b));
  }
  return data;
}

// Adds 20,000 rows of 1,000 bytes, about 20 MB, in a single transaction, which spares a commit for
// each row. After a failed step `ok` skips the rest, and closing the connection rolls back what
// was not committed.
bool fill_database(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  std::mt19937 random(3);
  bool ok = sqlite3_exec(db, "CREATE TABLE bench_notes(id INTEGER PRIMARY KEY, body TEXT); BEGIN;", nullptr,
                         nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  ok = ok &&
       sqlite3_prepare_v2(db, "INSERT INTO bench_notes(body) VALUES (?1)", -1, &insert, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < 20000; ++i) {
    const std::string body = text_like(random, 1000);
    // SQLite must take its own copy, because `body` is gone after this pass while the reset
    // statement keeps its binding.
    sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  // Has to come before the close, which refuses while a statement is open; a null statement from a
  // failed prepare is accepted.
  sqlite3_finalize(insert);
  ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

bool make_files(const fs::path& files) {
  std::mt19937 random(5);
  for (int i = 0; i < 5000; ++i) {
    const fs::path folder = files / "Notes" / std::to_string(i / 500);
    // Ten folders of 500 notes: note-499 goes into 0, and note-500 makes folder 1.
    if (i % 500 == 0) fs::create_directories(folder);
    quib::test::write_file(folder / ("note-" + std::to_string(i) + ".txt"),
                           text_like(random, 200 + random() % 4000));
  }
  fs::create_directories(files / "Documents");
  for (int i = 0; i < 30; ++i)
    quib::test::write_file(files / "Documents" / ("report-" + std::to_string(i) + ".txt"),
                           text_like(random, 10'000'000));
  fs::create_directories(files / "Photos");
  for (int i = 0; i < 100; ++i)
    quib::test::write_file(files / "Photos" / ("IMG_" + std::to_string(1000 + i) + ".jpg"),
                           noise(random, 2'000'000));
  // Flushes the file system now, so that writing back the 500 MB just made does not fall into the
  // first timed run.
  return quib::bench::time_program({"sync", "-f", files.string()}) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
  bool done = false;
  {
    // The inner scope ends the session before main returns, which is why `done` is declared
    // outside it.
    quib::bench::BenchSession session;
    if (!session.harness) return 1;
    const fs::path root = session.root.root;
    const fs::path work = session.root.base / "reference";
    fs::create_directories(work);
    if (!fill_database(root / "database/quibos.db") || !make_files(root / "files")) {
      std::fprintf(stderr, "could not make the fixture\n");
      return 1;
    }
    const std::string args =
        R"({"include":{"conversations":false,"themes":false,"plugins":false,"keyVault":false,"files":true},)"
        R"("note":"","onProgress":{"__channel__":1}})";
    // $1 is the work folder, $2 the root and $3 the suffixes. VACUUM INTO needs a target that is
    // not already filled, hence the fresh ref; rm drops the old files link without following it,
    // while zip does follow it and packs the real files.
    const std::string script =
        "set -e; cd \"$1\"; rm -rf ref; mkdir -p ref/database; "
        "sqlite3 \"$2/database/quibos.db\" \"VACUUM INTO 'ref/database/quibos.db'\"; "
        "ln -s \"$2/files\" ref/files; cd ref; zip -r -6 -q -n \"$3\" ../ref.zip database files; sync "
        "../ref.zip";
    std::uintmax_t ours_size = 0, reference_size = 0;
    std::printf("database=%.1f MB rounds=%d\n",
                static_cast<double>(fs::file_size(root / "database/quibos.db")) / 1e6, rounds);
    const auto ours = [&] {
      // Cleared before the clock starts, so an earlier round's archive is neither timed nor
      // measured.
      fs::remove_all(root / "backups");
      const double seconds = quib::bench::time_call(*session.harness, "backup_create", args);
      for (const auto& entry : fs::directory_iterator(root / "backups"))
        ours_size = fs::file_size(entry.path());
      return seconds;
    };
    const auto reference = [&] {
      // zip would update an existing archive instead of making a new one.
      fs::remove(work / "ref.zip");
      const double seconds = quib::bench::time_program(
          {"sh", "-c", script, "sh", work.string(), root.string(), kStoredSuffixes});
      std::error_code ec;
      // With `ec` a missing archive does not throw, and the negative time of the failed run still
      // reaches the loop.
      reference_size = fs::file_size(work / "ref.zip", ec);
      return seconds;
    };
    std::vector<double> a, b;
    done = true;
    for (int round = 0; round < rounds && done; ++round) {
      const bool ours_first = round % 2 == 0;
      const double first = ours_first ? ours() : reference();
      const double second = ours_first ? reference() : ours();
      // Puts the times back under their owners: in the second round the reference ran first, so
      // `ta` is `second`.
      const double ta = ours_first ? first : second, tb = ours_first ? second : first;
      done = ta >= 0 && tb >= 0;
      if (!done) break;
      std::printf("round %d: ours %.1f ms, vacuum+zip %.1f ms\n", round + 1, ta * 1e3, tb * 1e3);
      std::fflush(stdout);
      a.push_back(ta);
      b.push_back(tb);
    }
    if (done) {
      const double ma = quib::bench::median_of(a), mb = quib::bench::median_of(b);
      std::printf("ours_median=%.1f ms\nvacuum+zip_median=%.1f ms\n", ma * 1e3, mb * 1e3);
      std::printf("ours_bytes=%ju zip_bytes=%ju\n", ours_size, reference_size);
      std::printf("size_ratio=%.3f\n", static_cast<double>(ours_size) / static_cast<double>(reference_size));
      std::printf("ratio=%.3f\n", ma / mb);
    }
    fs::remove_all(root / "backups");
    fs::remove_all(root / "files");
    fs::remove_all(work);
  }
  return done ? 0 : 1;
}
