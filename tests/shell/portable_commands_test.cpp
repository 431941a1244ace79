// portable_usage and open_portable_folder: the sizes of the data folders
// through the test tool quib-cmd on fixture roots (one as the unprivileged
// user), and the host opener through the dispatcher on a real session with
// fake openers first on the search path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/layout.hpp"
#include "harness.hpp"
#include "process.hpp"
#include "root_child.hpp"
#include "scoped_env.hpp"
#include "session/runtime.hpp"
#include "session_harness.hpp"
#include "store/activity.hpp"
#include "temp_dir.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quib::test::ProcessOptions;
using quib::test::run_process;
using quib::test::ScopedEnv;
using quib::test::TempDir;
using quib::test::write_file;

const std::string kQuibCmd = std::string(QUIB_BUILD_DIR) + "/quib-cmd";

const std::vector<std::string> kFolders = {"files",  "conversations", "config",  "data", "database",
                                           "themes", "plugins",       "backups", "logs", "cache"};

// The reply of one quib-cmd call on `root`, as JSON ({"ok": …} or {"err": …}).
nlohmann::ordered_json quib_cmd(const fs::path& root, const std::string& name,
                                std::vector<std::string> prefix = {}) {
  std::vector<std::string> argv = std::move(prefix);
  argv.push_back(kQuibCmd);
  argv.push_back(name);
  ProcessOptions options;
  options.env["QUIBOS_HOME"] = root.string();
  const auto result = run_process(argv, options);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  return nlohmann::ordered_json::parse(result.out, nullptr, false);
}

// The bytes `find <folder> -type f -printf '%s\n'` adds up.
std::uint64_t find_bytes(const fs::path& folder) {
  const auto result = run_process({"/usr/bin/find", folder.string(), "-type", "f", "-printf", "%s\n"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::uint64_t total = 0;
  std::istringstream lines(result.out);
  for (std::uint64_t size = 0; lines >> size;) total += size;
  return total;
}

// Files of a few sizes in nested folders.
void nested_files(const fs::path& folder, int seed) {
  write_file(folder / "top.bin", std::string(100 + seed, 'x'));
  write_file(folder / "a/b/c/deep.bin", std::string(3000 * seed, 'y'));
  write_file(folder / "a/empty.bin", "");
  fs::create_directories(folder / "a/empty-folder");
}

TEST(PortableCommands, UsageCountsRegularFilesOfEachDataFolderInLayoutOrder) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "QuibOS";
  for (const auto& name : kFolders) fs::create_directories(root / name);
  nested_files(root / "conversations", 1);
  nested_files(root / "themes", 2);
  nested_files(root / "plugins", 3);
  nested_files(root / "backups", 4);
  // A link to a large file elsewhere, and a link that loops back, add nothing.
  const fs::path large = dir / "large.bin";
  { std::ofstream(large).close(); }
  fs::resize_file(large, 50 * 1024 * 1024);
  fs::create_symlink(large, root / "backups/large-link");
  fs::create_directory_symlink(root, root / "plugins/loop");
  // A FIFO that nobody writes adds nothing and holds up nothing.
  ASSERT_EQ(::mkfifo((root / "cache/pipe").c_str(), 0600), 0);
  // One entry more than a folder's walk reads: one-byte files, made as hard
  // links of two files outside the root (quick to make and to remove; a file
  // takes at most 65,000 names on some file systems).
  for (const char* source : {"one-a", "one-b"}) write_file(dir / source, "x");
  for (int i = 0; i < 100001; ++i)
    fs::create_hard_link(dir / (i % 2 ? "one-a" : "one-b"), root / "files" / std::to_string(i));

  const nlohmann::ordered_json reply = quib_cmd(root, "portable_usage");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const nlohmann::ordered_json& usage = reply["ok"];
  ASSERT_EQ(usage.size(), kFolders.size()) << usage.dump();
  for (std::size_t i = 0; i < kFolders.size(); ++i) {
    SCOPED_TRACE(kFolders[i]);
    EXPECT_EQ(usage[i]["name"], kFolders[i]);
    EXPECT_EQ(usage[i].size(), 3u) << usage[i].dump();  // name, bytes, truncated: nothing else
  }
  EXPECT_EQ(usage[0].dump(), R"({"name":"files","bytes":100000,"truncated":true})");
  // The folders the session does not write to, against find.
  for (const std::size_t i : {1u, 5u, 6u, 7u}) {
    SCOPED_TRACE(kFolders[i]);
    EXPECT_EQ(usage[i]["bytes"], find_bytes(root / kFolders[i]));
    EXPECT_EQ(usage[i]["truncated"], false);
  }
  EXPECT_EQ(usage[7]["bytes"], 100 + 4 + 3000 * 4);  // not a byte of the linked 50 MB
  EXPECT_EQ(usage[9]["truncated"], false);
}

TEST(PortableCommands, AFolderTheSessionCannotReadCountsZeroAndTheOthersAreMeasured) {
  TempDir dir;
  quib::test::make_traversable(dir.path());
  const fs::path root = fs::canonical(dir.path()) / "QuibOS";
  for (const auto& name : kFolders) fs::create_directories(root / name);
  write_file(root / "themes/a.json", std::string(700, 't'));
  write_file(root / "backups/old.zip", std::string(900, 'z'));
  for (const auto& entry : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  // backups stays root's own, closed to everybody else.
  ASSERT_EQ(::chown((root / "backups").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((root / "backups").c_str(), 0700), 0);

  const nlohmann::ordered_json reply = quib_cmd(
      root, "portable_usage", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"][7].dump(), R"({"name":"backups","bytes":0,"truncated":false})");
  EXPECT_EQ(reply["ok"][5].dump(), R"({"name":"themes","bytes":700,"truncated":false})");
}

// A fake opener that records its arguments, working folder, standard
// streams and process id in `record`, written whole once it is done.
std::string recording_opener(const fs::path& record) {
  return "#!/bin/sh\n"
         "fd0=$(/usr/bin/readlink /proc/$$/fd/0) fd1=$(/usr/bin/readlink /proc/$$/fd/1) "
         "fd2=$(/usr/bin/readlink /proc/$$/fd/2)\n"
         "{ printf 'argv'; for a in \"$@\"; do printf ' <%s>' \"$a\"; done; printf '\\n'\n"
         "  printf 'cwd %s\\n' \"$(pwd)\"\n"
         "  printf 'stdio %s %s %s\\n' \"$fd0\" \"$fd1\" \"$fd2\"\n"
         "  printf 'pid %s\\n' $$\n"
         "} > '" +
         record.string() + ".tmp' && /bin/mv '" + record.string() + ".tmp' '" + record.string() + "'\n";
}

void install(const fs::path& program, const std::string& text) {
  write_file(program, text);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
}

// The record of an opener once it is there, waiting at most ten seconds.
std::vector<std::string> record_lines(const fs::path& record) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> lines;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PortableCommands, OpenFolderStartsTheHostOpenerOnTheExactFolder) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path home = base / "home";
  fs::create_directories(home);
  const fs::path record = base / "record";
  // One folder per host: xdg-open and gio, only gio, neither, and an
  // xdg-open whose interpreter is missing.
  install(base / "both/xdg-open", recording_opener(record));
  install(base / "both/gio", "#!/bin/sh\nexit 3\n");
  install(base / "gio-only/gio", recording_opener(record));
  fs::create_directories(base / "neither");
  install(base / "broken/xdg-open", "#!/no/such/interpreter\n");
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv path_env("PATH", (base / "both").string());

  quib::test::SessionRoot session;
  auto harness = quib::test::session_harness(session);
  ASSERT_TRUE(harness);
  const fs::path root = harness->runtime()->layout().root();
  const std::string stdio = "stdio /dev/null /dev/null /dev/null";
  const std::string missing_interpreter = quib::CoreError::io_errno(ENOENT).display();

  struct Case {
    std::string path;  // the host's search path
    std::string args;
    Reply reply;
    std::string argv;  // what the opener was started with; empty when none ran
  };
  const Case cases[] = {
      {"both", R"({"sub":"backups"})", Reply::value("null"), "argv <" + (root / "backups").string() + ">"},
      {"both", "{}", Reply::value("null"), "argv <" + root.string() + ">"},
      {"both", R"({"sub":null})", Reply::value("null"), "argv <" + root.string() + ">"},
      {"both", R"({"sub":"Files"})", Reply::error("unknown folder Files"), ""},
      {"both", R"({"sub":""})", Reply::error("unknown folder "), ""},
      {"both", R"({"sub":"../x"})", Reply::error("unknown folder ../x"), ""},
      {"gio-only", R"({"sub":"files"})", Reply::value("null"),
       "argv <open> <" + (root / "files").string() + ">"},
      {"neither", "{}", Reply::error("Not available on this system: no file manager opener (xdg-open) found"),
       ""},
      {"broken", "{}", Reply::error(missing_interpreter), ""},
  };
  std::vector<std::string> opened;  // folder.open details, oldest first
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.args);
    fs::remove(record);
    ScopedEnv host_path("PATH", (base / c.path).string());
    EXPECT_EQ(harness->call("open_portable_folder", c.args).reply, c.reply);
    if (c.argv.empty()) continue;
    const std::vector<std::string> lines = record_lines(record);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], c.argv);
    EXPECT_EQ(lines[1], "cwd " + home.string());
    EXPECT_EQ(lines[2], stdio);
    opened.push_back(c.argv.substr(c.argv.rfind('<') + 1, c.argv.size() - c.argv.rfind('<') - 2));
    // The opener has ended and been waited for: no zombie is left behind.
    EXPECT_TRUE(harness->runtime()->reaper().wait_idle(std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists("/proc/" + lines[3].substr(4)));
  }

  auto entries = quib::action_log(harness->runtime()->db(), 100);
  ASSERT_TRUE(entries) << entries.error().display();
  std::vector<std::string> details;
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (it->action != "folder.open") continue;
    EXPECT_EQ(it->actor, "user");
    EXPECT_EQ(it->outcome, "ok");
    details.push_back(it->detail);
  }
  EXPECT_EQ(details, opened);
}

}  // namespace
}  // namespace quibos
