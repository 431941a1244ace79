// Staged host applications: a home folder and an XDG data folder of desktop
// entries in a temporary folder, and recorder programs that write down how
// they were started (working folder, arguments, standard streams, process
// group, QUIBOS_HOME) before they end.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quib::test {

// What a recorder wrote.
struct Record {
  std::string cwd;
  std::vector<std::string> args;
  std::string quibos_home;  // "unset" when the variable was not there
  std::string streams;      // "null null null" when all three are the null device
  long pid = 0;
  long pgid = 0;
};

class AppFixture {
 public:
  AppFixture()
      : dir_("quib-apps"),
        root_(std::filesystem::canonical(dir_.path())),
        home_(root_ / "home"),
        data_(root_ / "data"),
        bin_(root_ / "bin"),
        records_(root_ / "records") {
    for (const auto& folder : {home_, data_ / "applications", bin_, records_, root_ / "nothing"})
      std::filesystem::create_directories(folder);
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& bin() const { return bin_; }

  // Points HOME and the XDG data folders of this process at the fixture.
  void use_as_host() {
    env_.emplace_back(std::make_unique<ScopedEnv>("HOME", home_.string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", data_.string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_DIRS", (root_ / "nothing").string()));
  }

  // Writes applications/{id} with these lines after "[Desktop Entry]".
  std::filesystem::path entry(const std::string& id, const std::string& lines) {
    const auto path = data_ / "applications" / id;
    write_file(path, "[Desktop Entry]\nType=Application\n" + lines);
    return path;
  }

  // A program `name` in bin/ that records its start to records/{name}; one
  // made with `hold` then waits until release(name) before it ends. Only
  // shell built-ins are used, so it runs with any PATH (but `hold` needs
  // "sleep").
  void recorder(const std::string& name, bool hold = false) {
    const std::string out = (records_ / name).string();
    std::string script =
        "#!/bin/sh\n"
        "s=''\n"
        "for n in 0 1 2; do if [ /proc/$$/fd/$n -ef /dev/null ]; then s=\"$s null\"; else s=\"$s other\"; "
        "fi; done\n"
        "{\n"
        "  printf 'cwd=%s\\n' \"$PWD\"\n"
        "  for a; do printf 'arg=%s\\n' \"$a\"; done\n"
        "  printf 'quibos_home=%s\\n' \"${QUIBOS_HOME-unset}\"\n"
        "  printf 'streams=%s\\n' \"${s# }\"\n"
        "  read -r stat < /proc/$$/stat; set -- $stat; printf 'pid=%s\\npgid=%s\\n' \"$$\" \"$5\"\n"
        "  printf 'end\\n'\n"
        "} > '" +
        out + "'\n";
    if (hold) script += "while [ ! -e '" + out + ".go' ]; do sleep 0.02; done\n";
    write_file(bin_ / name, script);
    ::chmod((bin_ / name).c_str(), 0755);
  }

  void release(const std::string& name) { write_file(records_ / (name + ".go"), ""); }

  // The record of the last start of `name`, once it is complete; none when
  // nothing was recorded within `limit`.
  std::optional<Record> record(const std::string& name,
                               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto done = read_record(records_ / name)) return done;
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Forgets the record of `name`, so the next start writes a new one.
  void forget(const std::string& name) {
    std::error_code ec;
    std::filesystem::remove(records_ / name, ec);
  }

 private:
  static std::optional<Record> read_record(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    std::istringstream in(read_file(file));
    Record record;
    bool ended = false;
    for (std::string line; std::getline(in, line);) {
      if (line == "end") ended = true;
      auto value = [&](std::string_view key) { return line.substr(key.size()); };
      if (line.starts_with("cwd=")) record.cwd = value("cwd=");
      if (line.starts_with("arg=")) record.args.push_back(value("arg="));
      if (line.starts_with("quibos_home=")) record.quibos_home = value("quibos_home=");
      if (line.starts_with("streams=")) record.streams = value("streams=");
      if (line.starts_with("pid=")) record.pid = std::stol(value("pid="));
      if (line.starts_with("pgid=")) record.pgid = std::stol(value("pgid="));
    }
    if (!ended) return std::nullopt;
    return record;
  }

  TempDir dir_;
  std::filesystem::path root_, home_, data_, bin_, records_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace quib::test
