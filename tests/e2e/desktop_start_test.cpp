// The real desktop start end to end: the page's first answer, the session's
// threads and private cache folder, the pages' bridge inside the program,
// the interface scale, exit_app, and a start whose portable root is unusable.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "desktop_run.hpp"
#include "process.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

constexpr const char* kRelativeHomeText =
    "QuibOS could not determine its portable folder. QUIBOS_HOME must be an absolute path (got "
    "\"relative/root\").";

bool has_thread(const DesktopRun& run, const std::string& name) {
  const auto names = run.thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

int session_end_rows(const std::filesystem::path& root) {
  sqlite3* db = nullptr;
  int count = -1;
  const std::string path = (root / "database" / "quibos.db").string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM action_log WHERE action = 'session.end'", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The pages' own bridge check, built from web/tests/e2e into the build folder.
std::string bridge_check_script() {
  const std::string out = std::string(QUIB_BUILD_DIR) + "/e2e/web";
  ProcessOptions options;
  options.cwd = std::string(QUIB_SOURCE_DIR) + "/web";
  options.env = {{"QUIB_E2E_OUT", out}};
  const ProcessResult built =
      run_process({"/usr/bin/env", "npx", "vite", "build", "--config", "tests/e2e/vite.config.ts"}, options);
  EXPECT_EQ(built.status, 0) << built.err;
  std::ifstream in(out + "/bridge-check.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(DesktopStart, OpensTheSessionAnswersThePagesAndExitAppEndsItOnce) {
  QUIB_REQUIRE_E2E_TOOLS();
  auto run = DesktopRun::start(/*window_manager=*/false);
  ASSERT_NE(run, nullptr);
  ASSERT_FALSE(run->open_error()) << *run->open_error();
  WebDriver& d = run->driver();

  // The page boots on the real boot_status answer, through to the desktop.
  ASSERT_TRUE(d.wait_for("return document.querySelector('.desktop .dock') !== null", true))
      << d.execute("return document.body.innerText").dump() << run->stderr_text();
  const json status = run->invoke("boot_status");
  EXPECT_EQ(status["ok"]["ok"], true) << status.dump();
  EXPECT_EQ(status["ok"]["report"]["source"], "envOverride");
  EXPECT_EQ(run->stderr_text().find("QuibOS: "), std::string::npos) << run->stderr_text();

  const auto pid = run->pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(wait_until([&] { return has_thread(*run, "quib-drive") && has_thread(*run, "quib-signals"); }))
      << json(run->thread_names()).dump();
  const std::filesystem::path cache = run->runtime_dir() / ("quibos-cache-" + std::to_string(*pid));
  EXPECT_TRUE(std::filesystem::is_directory(cache));
  EXPECT_EQ(mode_of(cache), 0700u);

  // The pages' bridge inside the program: a known command resolves, a
  // misspelt one rejects with the dispatcher's text, shown in the page.
  const std::string check = bridge_check_script();
  ASSERT_FALSE(check.empty());
  const json result =
      d.execute_async(check + "\n;window.__quibosBridgeCheck().then(arguments[arguments.length - 1]);");
  EXPECT_EQ(result, json({{"inside", true}, {"settings", "ok"}, {"unknown", "Command files_lis not found"}}));
  EXPECT_EQ(d.execute("return document.getElementById('bridge-check').textContent"),
            "inside: true\nsettings_get_all: ok\nfiles_lis: Command files_lis not found");

  // Requests on the quibos scheme are answered on the blocking pool, not on
  // threads of their own.
  d.execute_async(R"(
    const done = arguments[arguments.length - 1];
    const frame = document.createElement('iframe');
    frame.addEventListener('load', () => { frame.remove(); done(null); }, { once: true });
    frame.src = 'quibos://localhost/plugin/e2e-thread/index.html';
    document.body.appendChild(frame);)");
  EXPECT_EQ(run->scheme_requests(), std::vector<std::string>{"quib-blocking /plugin/e2e-thread/index.html"});

  // The interface scale: out of range refused, 1.25 zooms the page.
  EXPECT_EQ(run->invoke("set_interface_scale", {{"scale", 1.76}}),
            json({{"error", "scale must be between 75% and 175%"}}));
  EXPECT_EQ(d.execute("return window.innerWidth"), 1440);
  EXPECT_EQ(run->invoke("set_interface_scale", {{"scale", 1.25}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(d.wait_for("return window.innerWidth", 1152)) << d.execute("return window.innerWidth").dump();

  // exit_app: the session ends once, the program exits 0, the cache folder goes.
  d.execute("window.__quibos.invoke('exit_app', {}); return 1;");
  EXPECT_EQ(run->exit_status(std::chrono::seconds(20)), 0) << run->stderr_text();
  EXPECT_EQ(session_end_rows(run->root()), 1);
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(cache); })) << cache;
}

TEST(DesktopStart, AnUnusableRootIsPrintedAndTheWindowAnswersWithItsText) {
  QUIB_REQUIRE_E2E_TOOLS();
  auto run = DesktopRun::start(/*window_manager=*/false, "relative/root");
  ASSERT_NE(run, nullptr);
  ASSERT_FALSE(run->open_error()) << *run->open_error();
  WebDriver& d = run->driver();
  // The failure screen shows the start-up error.
  ASSERT_TRUE(
      d.wait_for("const e = document.querySelector('.boot-failure__error');"
                 "return e === null ? null : e.textContent;",
                 kRelativeHomeText));
  // The line comes first, before anything the web engine prints.
  EXPECT_EQ(run->stderr_text().substr(0, run->stderr_text().find('\n') + 1),
            std::string("QuibOS: ") + kRelativeHomeText + "\n");
  EXPECT_EQ(run->invoke("boot_status"),
            json({{"ok", {{"ok", false}, {"error", kRelativeHomeText}, {"report", nullptr}}}}));
  for (const char* name : {"settings_get_all", "terminal_ack", "files_search_cancel"}) {
    SCOPED_TRACE(name);
    const json args = std::string(name) == "terminal_ack" ? json({{"id", 1}, {"bytes", 1}}) : json::object();
    EXPECT_EQ(run->invoke(name, args), json({{"error", kRelativeHomeText}}));
  }
  EXPECT_EQ(run->invoke("set_interface_scale", {{"scale", 1.25}}), json({{"ok", nullptr}}));
  // quib-drive was started too, but without a session it has nothing to
  // watch and ends after its first interval.
  EXPECT_TRUE(wait_until([&] { return has_thread(*run, "quib-signals"); }));
  // No root, so no private cache folder.
  for (const auto& entry : std::filesystem::directory_iterator(run->runtime_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("quibos-cache-")) << entry.path();

  d.execute("window.__quibos.invoke('exit_app', {}); return 1;");
  EXPECT_EQ(run->exit_status(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace quib::test
