// quib-cmd: runs QuibOS commands by name against a portable root, for tests.
//
//   QUIBOS_HOME=<root> quib-cmd NAME ['JSON']   runs one command
//   QUIBOS_HOME=<root> quib-cmd                 runs each line "NAME JSON" of
//                                               standard input as it is read
//
// Standard output carries only JSON lines: {"event":…} for each channel
// event, then {"ok":…} or {"err":"…"} for each reply. Exit status: 0 when the
// last reply was ok, 1 when it was an error, 2 for a usage error; a command
// that asks the program to exit ends it after its reply, with that status.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "harness.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: QUIBOS_HOME=<root> quib-cmd NAME ['JSON']\n"
    "       QUIBOS_HOME=<root> quib-cmd < lines of \"NAME JSON\"\n";

std::mutex output_mutex;  // one line at a time on standard output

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
  return nlohmann::json{{"event", std::string(event)}}.dump(-1, ' ', false,
                                                            nlohmann::json::error_handler_t::replace);
}

std::string reply_line(const quibos::Reply& reply) {
  if (reply.ok) return "{\"ok\":" + reply.text + "}";
  return nlohmann::json{{"err", reply.text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An exit asked for while no reply is owed ends the program at once; one
// asked for during a call ends it after that call's reply is printed.
struct ExitGate {
  std::mutex mutex;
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
  }
};

ExitGate exit_gate;

struct Outcome {
  bool ok = false;
  std::optional<int> exit_status;
};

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

  quib::test::CommandHarness::Options options;
  options.temp_root = false;
  if (const char* home = std::getenv("QUIBOS_HOME"); home && *home) options.root = home;
  options.on_event = [](std::string_view event) { print_line(event_line(event)); };
  options.on_exit = [](int status) { exit_gate.request(status); };
  // The session opens before any input is read.
  quib::test::CommandHarness harness(std::move(options));

  if (argc >= 2) {
    const Outcome outcome = run_one(harness, argv[1], argc == 3 ? argv[2] : "{}");
    harness.end_session();
    if (outcome.exit_status) return *outcome.exit_status;
    return outcome.ok ? 0 : 1;
  }

  bool last_ok = true;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    std::string json = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (json.find_first_not_of(" \t") == std::string::npos) json = "{}";
    const Outcome outcome = run_one(harness, name, json);
    last_ok = outcome.ok;
    if (outcome.exit_status) {
      harness.end_session();
      return *outcome.exit_status;
    }
  }
  harness.end_session();
  return last_ok ? 0 : 1;
}
