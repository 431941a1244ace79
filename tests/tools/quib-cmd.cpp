// quib-cmd: runs QuibOS commands by name against a portable root, for tests.
//
//   QUIBOS_HOME=<root> quib-cmd NAME ['JSON']   runs one command
//   QUIBOS_HOME=<root> quib-cmd                 runs each line "NAME JSON" of
//                                               standard input as it is read
//   quib-cmd --list                             prints the registry as JSON:
//                                               each command's name, run mode,
//                                               state use, application handle,
//                                               channel and argument keys and
//                                               types
//
// The core session opens on the root before any input is read; at the end of
// input it ends the way the window's exit ends it, and SIGTERM, SIGHUP and
// SIGINT end it as they end the program.
//
// Arguments that are not one JSON text (a value that is not an object still
// is, and the command then finds no members in it) are a usage error; on
// standard input the lines before such a line have run and none after it
// runs.
//
// Standard output carries only JSON lines: {"event":…} for each channel
// event, then {"ok":…} or {"err":"…"} for each reply. Exit status: 0 when the
// last reply was ok, 1 when it was an error, 2 for a usage error; a command
// that asks the program to exit ends it after its reply, with that status,
// also when the exit comes a while after the reply (shutdown).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "harness.hpp"
#include "json/decode.hpp"
#include "registry.hpp"
#include "session/portable.hpp"
#include "session/runtime.hpp"
#include "session/shutdown.hpp"
#include "session/signals.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: QUIBOS_HOME=<root> quib-cmd NAME ['JSON']\n"
    "       QUIBOS_HOME=<root> quib-cmd < lines of \"NAME JSON\"\n"
    "       quib-cmd --list\n";

std::mutex output_mutex;  // one line at a time on standard output

// Whether a command's arguments are one JSON text, as the command path reads them.
bool is_json_text(std::string_view text) {
  return quib::json::parse_keeping_duplicates(text).has_value();
}

// A usage error about a command's arguments; `line` is 0 for the command line.
int refuse_arguments(std::string_view name, std::size_t line) {
  const std::string where = line == 0 ? std::string() : "line " + std::to_string(line) + ": ";
  const std::string message =
      "quib-cmd: " + where + "the arguments of " + std::string(name) + " are not JSON\n";
  std::fputs(message.c_str(), stderr);
  std::fputs(kUsage.data(), stderr);
  return 2;
}

void print_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string event_line(std::string_view event) {
  // Channel events are JSON texts; anything else is carried as a string so
  // that every line stays JSON.
  if (nlohmann::json::accept(event)) return "{\"event\":" + std::string(event) + "}";
  return quib::dump_json(nlohmann::json{{"event", std::string(event)}});
}

std::string reply_line(const quibos::Reply& reply) {
  if (reply.ok) return "{\"ok\":" + reply.text + "}";
  return quib::dump_json(nlohmann::json{{"err", reply.text}});
}

// An exit asked for while no reply is owed ends the program at once; one
// asked for during a call ends it after that call's reply is printed.
struct ExitGate {
  std::mutex mutex;
  std::condition_variable requested;
  bool in_call = false;
  std::optional<int> status;

  void request(int code) {
    std::lock_guard lock(mutex);
    if (!status) status = code;
    if (!in_call) {
      std::lock_guard out(output_mutex);
      std::fflush(stdout);
      std::_Exit(code);
    }
    requested.notify_all();
  }

  // Waits, at most `limit`, for an exit that a command announced; one asked
  // for meanwhile ends the program there.
  void wait_for_request(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    requested.wait_for(lock, limit, [this] { return status.has_value(); });
  }
};

ExitGate exit_gate;

struct Outcome {
  bool ok = false;
  std::optional<int> exit_status;
};

// Commands whose reply comes before the exit they ask for.
bool exits_after_reply(std::string_view name) {
  return name == "shutdown" || name == "drive_restart_elsewhere";
}

// The core session on the root that QUIBOS_HOME names, as the desktop start
// opens it (without a private cache folder).
quibos::AppState open_session() {
  quib::Result<quib::PortableRoot> root = quib::find_portable_root(quib::read_launch_env());
  if (!root) return quibos::AppState::failed(root.error().display());
  quib::Result<std::unique_ptr<quib::Runtime>> runtime = quib::start_core(std::move(*root), std::nullopt);
  if (!runtime) return quibos::AppState::failed(runtime.error().display());
  return quibos::AppState::with_runtime(std::shared_ptr<quib::Runtime>(std::move(*runtime)));
}

Outcome run_one(quib::test::CommandHarness& harness, std::string_view name, std::string_view json) {
  {
    std::lock_guard lock(exit_gate.mutex);
    exit_gate.in_call = true;
  }
  const quib::test::CallResult result =
      harness.start(name, quibos::Payload::json(std::string(json))).wait(std::nullopt);
  print_line(reply_line(result.reply));
  std::lock_guard lock(exit_gate.mutex);
  exit_gate.in_call = false;
  return {result.reply.ok, exit_gate.status};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    print_line(quibos::Registry::built_in()->listing().dump(2));
    return 0;
  }
  if (argc == 3 && !is_json_text(argv[2])) return refuse_arguments(argv[1], 0);

  quib::test::CommandHarness::Options options;
  options.temp_root = false;
  if (const char* home = std::getenv("QUIBOS_HOME"); home && *home) options.root = home;
  options.on_event = [](std::string_view event) { print_line(event_line(event)); };
  options.on_exit = [](int status) { exit_gate.request(status); };
  // The session opens before any input is read.
  options.state = open_session();
  quib::test::CommandHarness harness(std::move(options));
  const std::shared_ptr<quib::Runtime> runtime = harness.runtime();
  // Without the listener the commands still run; a signal then ends the tool
  // at once, as it ends any program, and the tool prints only JSON lines.
  (void)quib::start_signal_thread({[runtime] {
                                     if (runtime) runtime->end_before_exit();
                                   },
                                   [] { exit_gate.request(0); }});

  // Ends the session as the window's exit does, after an exit a command
  // announced had its time.
  bool exit_coming = false;
  auto finish = [&] {
    if (exit_coming) exit_gate.wait_for_request(std::chrono::seconds(30));
    harness.end_session();
  };

  if (argc >= 2) {
    const Outcome outcome = run_one(harness, argv[1], argc == 3 ? argv[2] : "{}");
    exit_coming = outcome.ok && exits_after_reply(argv[1]);
    if (!outcome.exit_status) finish();
    if (outcome.exit_status) return *outcome.exit_status;
    return outcome.ok ? 0 : 1;
  }

  bool last_ok = true;
  std::string line;
  for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    std::string json = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (json.find_first_not_of(" \t") == std::string::npos) json = "{}";
    if (!is_json_text(json)) {
      finish();
      return refuse_arguments(name, number);
    }
    const Outcome outcome = run_one(harness, name, json);
    last_ok = outcome.ok;
    exit_coming = exit_coming || (outcome.ok && exits_after_reply(name));
    if (outcome.exit_status) {
      harness.end_session();
      return *outcome.exit_status;
    }
  }
  finish();
  return last_ok ? 0 : 1;
}
