// The real desktop start (quibos-e2e) on a private X display, driven through
// WebKitWebDriver, on a portable root and a runtime folder of its own. The
// driver starts a small wrapper that records the program's process id, its
// standard error and its exit status in the run's folder.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "temp_dir.hpp"
#include "webdriver.hpp"

namespace quib::test {

class DesktopRun {
 public:
  // `home` replaces the portable root (QUIBOS_HOME) when given.
  static std::unique_ptr<DesktopRun> start(bool window_manager,
                                           std::optional<std::string> home = std::nullopt, Env extra = {}) {
    auto run = std::unique_ptr<DesktopRun>(new DesktopRun());
    std::filesystem::create_directories(run->runtime_dir());
    ::chmod(run->runtime_dir().c_str(), 0700);
    const std::filesystem::path wrapper = run->dir_.path() / "quibos-e2e.sh";
    write_file(wrapper,
               "#!/bin/sh\n"
               "\"$QUIB_E2E_PROGRAM\" \"$@\" 2>>\"$QUIB_E2E_DIR/stderr\" &\n"
               "echo $! > \"$QUIB_E2E_DIR/pid.tmp\" && mv \"$QUIB_E2E_DIR/pid.tmp\" \"$QUIB_E2E_DIR/pid\"\n"
               "wait $!\n"
               "echo $? > \"$QUIB_E2E_DIR/status.tmp\" && mv \"$QUIB_E2E_DIR/status.tmp\" "
               "\"$QUIB_E2E_DIR/status\"\n");
    ::chmod(wrapper.c_str(), 0755);
    run->x_ = XSession::start(window_manager);
    if (!run->x_) return nullptr;
    Env env = {{"QUIB_E2E_PROGRAM", QUIBOS_E2E_BIN},
               {"QUIB_E2E_DIR", run->dir_.path().string()},
               {"QUIBOS_HOME", home.value_or(run->root().string())},
               {"XDG_RUNTIME_DIR", run->runtime_dir().string()},
               {"QUIBOS_E2E_CALLS", (run->dir_.path() / "calls.txt").string()},
               {"QUIBOS_E2E_SCHEME", (run->dir_.path() / "scheme.txt").string()}};
    for (auto& [k, v] : extra) env[k] = v;
    run->driver_ = WebDriver::start(*run->x_, env);
    if (!run->driver_) return nullptr;
    if (auto error = run->driver_->open(wrapper.string())) {
      run->open_error_ = *error;
      return run;
    }
    return run;
  }

  XSession& x() { return *x_; }
  WebDriver& driver() { return *driver_; }
  const std::optional<std::string>& open_error() const { return open_error_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path root() const { return dir_.path() / "root"; }
  std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }

  std::optional<pid_t> pid() const {
    std::ifstream in(dir_.path() / "pid");
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    return std::nullopt;
  }
  // The program's exit status once it ended, waiting at most `limit`.
  std::optional<int> exit_status(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir_.path() / "status");
      int status = 0;
      if (in >> status) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  std::string stderr_text() const {
    std::ifstream in(dir_.path() / "stderr");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::string> calls() const {
    std::ifstream in(dir_.path() / "calls.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The requests on the quibos scheme so far, each as the name of the thread
  // that answered it, a blank and the request's path.
  std::vector<std::string> scheme_requests() const {
    std::ifstream in(dir_.path() / "scheme.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The names of the program's threads.
  std::vector<std::string> thread_names() const {
    std::vector<std::string> names;
    const auto p = pid();
    if (!p) return names;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(*p) + "/task", ec)) {
      std::ifstream in(task.path() / "comm");
      std::string name;
      if (std::getline(in, name)) names.push_back(name);
    }
    return names;
  }

  // Runs a command through the page's bridge: {"ok": value} or {"error": text}.
  nlohmann::json invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return driver_->execute_async(
        "const [name, args, done] = arguments;"
        "window.__quibos.invoke(name, args).then((v) => done({ok: v}), (e) => done({error: e.message}));",
        {name, args});
  }

  // Installs the test plugin tests/e2e/plugins/<id> as the user does: its
  // review from the folder, then its install allowing `granted`. Gives
  // {"ok": the installed plugin's record} or {"error": text}.
  nlohmann::json install_plugin(const std::string& id, const nlohmann::json& granted) {
    const nlohmann::json review =
        invoke("plugin_review",
               {{"path", (std::filesystem::path(QUIB_SOURCE_DIR) / "tests/e2e/plugins" / id).string()}});
    if (!review.contains("ok")) return review;
    return invoke("plugin_install", {{"token", review["ok"]["token"]}, {"granted", granted}});
  }

  ~DesktopRun() {
    driver_.reset();
    x_.reset();
  }

 private:
  DesktopRun() = default;
  TempDir dir_{"quib-desktop-e2e"};
  std::unique_ptr<XSession> x_;
  std::unique_ptr<WebDriver> driver_;
  std::optional<std::string> open_error_;
};

}  // namespace quib::test
