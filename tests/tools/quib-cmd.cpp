// quib-cmd: runs QuibOS commands by name against a portable root, for tests.
//
//   QUIBOS_HOME=<root> quib-cmd NAME ['JSON']   runs one command
//   QUIBOS_HOME=<root> quib-cmd                 runs each line "NAME JSON" of
//                                               standard input as it is read,
//                                               without waiting for the replies
//                                               of the lines before it (a line
//                                               that runs for more than 10 ms
//                                               lets the lines after it start)
//   quib-cmd --list                             prints the registry as JSON:
//                                               each command's name, run mode,
//                                               state use, application handle,
//                                               channel and argument keys and
//                                               types
//
// The core session opens on the root before any input is read; with
// QUIB_CMD_API_KEY set, that key is then held unlocked in the session's key
// state (as if from the vault; nothing is written to the vault, the keyring
// or the log). At the end of input every reply still owed is awaited, then
// the session ends the way the window's exit ends it; SIGTERM, SIGHUP and
// SIGINT end it as they end the program.
//
// QUIB_CMD_MOUNTINFO, when set, names the file the session reads as its
// mount table, for a drive this computer lacks.
//
// QUIB_CMD_RESTORE_CRASH=n ends the tool at the n-th journal record, rename
// or database step of a restore (counted from 1) with SIGKILL; with
// QUIB_CMD_RESTORE_SIGNAL=TERM it sends itself SIGTERM there instead, lets
// the session end as that signal ends it, and exits with status 143 with
// the restore still standing at that step, as the program's exit stops it
// (at a step that holds the database, the end waits for it: the tool then
// exits 5 s after the signal).
// Either way it first prints "quib-cmd: restore stopped at step n" on
// standard error.
//
// QUIB_CMD_DRIVE_WATCH=1 starts the session's drive watch (a check every
// 2 s, over that same mount table) as the desktop starts it; each drive
// event it sends is printed as a line {"drive":…}.
//
// A command with a channel whose JSON object leaves the channel's key out
// gets a channel of its own.
//
// A line "@op JSON" works on the session's kept desktop connection, the one
// a computer task uses (connecting it, as a task does, when none is kept),
// and is answered like a command: @connect {backend, label, capabilities,
// reused}, @windows, @focus {id}, @pointer, @scroll {dx, dy}, @keycode
// {keysym} → {keycode, shift}, @restore, @capture {ppm} (the screen as
// binary PPM → {width, height, scale, shotWidth, shotHeight}), @thumb {x?,
// y?, jpeg} (the latest capture's step thumbnail → {bytes}), @a11y (the
// accessibility probe), @readui {maxItems} (the listing). @scheme {window,
// method, uri} is the plugin file server's answer {status, headers, body64}. An op starts once every line
// before it has been answered, and the lines after it wait for it.
//
// @task {conversationId, commands, readUi?, geometry?: {scale, screen: [w,
// h], shot: [w, h]}} makes a new computer task context on the kept
// connection (letting up what the one before held); @act {action, input}
// runs one action in it → {content, thumb: its size in bytes or null}. An
// @act runs while the lines after it are read; @stop sets the task's stop
// flag at once and is answered at once, every other line waits for the
// running @act's answer.
//
// Arguments that are not one JSON text (a value that is not an object still
// is, and the command then finds no members in it) are a usage error; on
// standard input the lines before such a line have run and none after it
// runs.
//
// Standard output carries only JSON lines: {"event":…} for each channel
// event as it arrives, and {"ok":…} or {"err":"…"} for each reply, the
// replies in the order of their lines (a reply waits for those of the lines
// before it). Exit status: 0 when the last line's reply was ok, 1 when it
// was an error, 2 for a usage error; a command that asks the program to exit
// ends it once every reply owed is printed, with that status, also when the
// exit comes a while after the reply (shutdown); no line is started after
// that request.
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/launch.hpp"
#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "computer/agent.hpp"
#include "computer/atspi.hpp"
#include "computer/capture.hpp"
#include "computer/connection.hpp"
#include "computer/mod.hpp"
#include "harness.hpp"
#include "json/decode.hpp"
#include "key/key_state.hpp"
#include "key/secret.hpp"
#include "plugin_protocol.hpp"
#include "registry.hpp"
#include "session/drive_watch.hpp"
#include "session/portable.hpp"
#include "session/runtime.hpp"
#include "session/shutdown.hpp"
#include "session/signals.hpp"
#include "store/db.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: QUIBOS_HOME=<root> quib-cmd NAME ['JSON']\n"
    "       QUIBOS_HOME=<root> quib-cmd < lines of \"NAME JSON\"\n"
    "       quib-cmd --list\n";

std::mutex output_mutex;  // one line at a time on standard output

// Whether a command's arguments are one JSON text, as the command path reads them.
bool is_json_text(std::string_view text) {
  return quib::json::is_one_json_text(text);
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

// Writes whole lines, each ending in a line feed, at once.
void print_text(std::string_view lines) {
  std::lock_guard lock(output_mutex);
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
}

void print_line(const std::string& line) {
  print_text(line + '\n');
}

std::string event_line(std::string_view event) {
  // Channel events are JSON texts; anything else is carried as a string so
  // that every line stays JSON.
  if (nlohmann::json::accept(event)) return "{\"event\":" + std::string(event) + "}";
  return quib::dump_json(nlohmann::json{{"event", std::string(event)}});
}

// Appends the reply's line and its newline.
void append_reply_line(std::string& out, const quibos::Reply& reply) {
  if (reply.ok) {
    out.reserve(out.size() + reply.text.size() + 9);
    out += "{\"ok\":";
    out += reply.text;
    out += "}\n";
  } else {
    out += quib::dump_json(nlohmann::json{{"err", reply.text}});
    out += '\n';
  }
}

std::string reply_line(const quibos::Reply& reply) {
  std::string line;
  append_reply_line(line, reply);
  line.pop_back();
  return line;
}

// An exit asked for while no reply is owed ends the program at once; one
// asked for during calls ends it once the last reply owed is printed.
struct ExitGate {
  std::mutex mutex;
  std::condition_variable requested;
  int calls = 0;  // started, reply not yet printed
  std::optional<int> status;

  void request(int code) {
    std::lock_guard lock(mutex);
    if (!status) status = code;
    if (calls == 0) exit_now(code);
    requested.notify_all();
  }

  // False once an exit has been asked for: no call starts after it.
  bool begin_call() {
    std::lock_guard lock(mutex);
    if (status) return false;
    ++calls;
    return true;
  }

  // After a reply was printed.
  void end_call() {
    std::lock_guard lock(mutex);
    if (--calls == 0 && status) exit_now(*status);
  }

  // Waits, at most `limit`, for an exit that a command announced; one asked
  // for meanwhile ends the program there.
  void wait_for_request(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    requested.wait_for(lock, limit, [this] { return status.has_value(); });
  }

 private:
  [[noreturn]] static void exit_now(int code) {
    std::lock_guard out(output_mutex);
    std::fflush(stdout);
    std::_Exit(code);
  }
};

ExitGate exit_gate;

// Commands whose reply comes before the exit they ask for.
bool exits_after_reply(std::string_view name) {
  return name == "shutdown" || name == "drive_restart_elsewhere";
}

// The core session on the root that QUIBOS_HOME names, as the desktop start
// opens it (without a private cache folder).
quibos::AppState open_session() {
  quib::Result<quib::PortableRoot> root = quib::find_portable_root(quib::read_launch_env());
  if (!root) return quibos::AppState::failed(root.error().display());
  quib::StartOptions start;
  start.mounts = quib::test::session_mount_roots();
  quib::Result<std::unique_ptr<quib::Runtime>> runtime =
      quib::start_core(std::move(*root), std::nullopt, start);
  if (!runtime) return quibos::AppState::failed(runtime.error().display());
  return quibos::AppState::with_runtime(std::shared_ptr<quib::Runtime>(std::move(*runtime)));
}

// Takes the key QUIB_CMD_API_KEY names out of the environment (its text
// zeroed), before any thread starts, so that nothing started from here sees
// it.
std::optional<quib::Secret> take_key_from_environment() {
  char* value = std::getenv("QUIB_CMD_API_KEY");
  if (!value) return std::nullopt;
  quib::Secret key{std::string_view(value)};
  quib::secure_zero(value, std::strlen(value));
  ::unsetenv("QUIB_CMD_API_KEY");
  if (key.empty()) return std::nullopt;
  return key;
}

// Sets the restore's step hook when QUIB_CMD_RESTORE_CRASH names a step.
void crash_restore_if_asked(const std::shared_ptr<quib::Runtime>& runtime) {
  const char* at = std::getenv("QUIB_CMD_RESTORE_CRASH");
  if (!runtime || !at || !*at) return;
  const long step = std::strtol(at, nullptr, 10);
  const char* signal = std::getenv("QUIB_CMD_RESTORE_SIGNAL");
  const bool term = signal && std::string_view(signal) == "TERM";
  auto steps = std::make_shared<std::atomic<long>>(0);
  quib::Runtime* session = runtime.get();  // lives until the tool exits
  runtime->set_restore_step_hook([steps, step, term, session] {
    if (++*steps != step) return;
    std::fputs(("quib-cmd: restore stopped at step " + std::to_string(step) + "\n").c_str(), stderr);
    if (!term) ::raise(SIGKILL);
    ::kill(::getpid(), SIGTERM);
    while (!session->shutting_down()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)session->await_end(std::chrono::seconds(5));
    std::_Exit(128 + SIGTERM);
  });
}

// Starts the drive watch when QUIB_CMD_DRIVE_WATCH is 1; the watch holds
// the session only during a pass.
void start_drive_watch_if_asked(const std::shared_ptr<quib::Runtime>& runtime) {
  const char* asked = std::getenv("QUIB_CMD_DRIVE_WATCH");
  if (!runtime || !asked || std::string_view(asked) != "1") return;
  quib::DriveWatchEnv env;
  env.mounts = quib::test::session_mount_roots();
  auto started = quib::start_drive_watch(
      [weak = std::weak_ptr(runtime)] { return weak.lock(); }, std::move(env),
      [](const quib::DriveEvent& event) {
        print_line("{\"drive\":" + quib::dump_json(quib::serialize_drive_event(event)) + "}");
      });
  if (!started) std::fputs(("quib-cmd: " + started.error().display() + "\n").c_str(), stderr);
}

// The argument text with a channel of the call's own added where the
// command has a channel and the text leaves it out.
std::string with_own_channel(std::string_view name, std::string json, std::uint32_t id) {
  return quib::test::with_own_channel(*quibos::Registry::built_in(), name, std::move(json), id);
}

// The calls of the input lines: each starts as its line is read, and its
// reply is printed by the thread that delivers it, in the order of the
// lines: a reply that comes before those of earlier lines waits in its slot
// and is printed by the thread that delivers the last of those.
class Calls {
 public:
  explicit Calls(quib::test::CommandHarness& harness) : harness_(harness) {}
  ~Calls() { finish(); }

  // Starts a line's call; false when an exit was asked for first. `parsed`
  // is `json` as the line's reading parsed it.
  bool start(const std::string& name, std::string json, std::shared_ptr<const quib::json::Value> parsed) {
    if (!exit_gate.begin_call()) return false;
    const std::size_t given = json.size();
    json = with_own_channel(name, std::move(json), ++last_channel_);
    // A channel added to the text is not in what was parsed.
    if (json.size() != given) parsed = nullptr;
    std::uint64_t number = 0;
    {
      std::lock_guard lock(mutex_);
      number = started_++;
      waiting_.push_back({name, std::nullopt});
    }
    // An immediate command, and here a pool command too (it runs on this
    // thread), replies before this returns.
    harness_.start(name, quibos::Payload::json(std::move(json), std::move(parsed)),
                   [this, number](const quibos::Reply& reply) { deliver(number, reply); });
    return true;
  }

  // Waits until every reply owed is printed.
  void finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return printed_ == started_; });
  }

  // Waits until every line started so far has been answered, then runs
  // `body` (which prints its own reply) before any later line starts.
  // With `ends_call` false, `body` ends the call itself, after its reply.
  template <class F>
  bool run_alone(F body, bool ends_call = true) {
    if (!exit_gate.begin_call()) return false;
    finish();
    const bool ok = body();
    if (ends_call) {
      set_last_ok(ok);
      exit_gate.end_call();
    }
    return true;
  }

  bool last_ok() {
    std::lock_guard lock(mutex_);
    return last_ok_;
  }
  void set_last_ok(bool ok) {
    std::lock_guard lock(mutex_);
    last_ok_ = ok;
  }
  // A command whose exit comes a while after its reply answered ok.
  bool exit_coming() {
    std::lock_guard lock(mutex_);
    return exit_coming_;
  }

 private:
  struct Slot {
    std::string name;
    std::optional<quibos::Reply> reply;
  };

  // Keeps the reply of line `number` and prints every reply now due, in
  // line order; the lock keeps two delivering threads from interleaving.
  // The lines go out last, in one write: the next line of input can come as
  // soon as they are out, and its start then finds the lock free.
  void deliver(std::uint64_t number, const quibos::Reply& reply) {
    std::unique_lock lock(mutex_);
    std::string lines;
    std::size_t due = 0;
    const auto print = [&](const std::string& name, const quibos::Reply& due_reply) {
      append_reply_line(lines, due_reply);
      last_ok_ = due_reply.ok;
      exit_coming_ = exit_coming_ || (due_reply.ok && exits_after_reply(name));
      ++due;
    };
    // The reply owed first goes out as it is; a later one is kept until its
    // turn.
    if (number == printed_) {
      print(waiting_.front().name, reply);
      waiting_.pop_front();
    } else {
      waiting_[static_cast<std::size_t>(number - printed_)].reply = reply;
    }
    while (!waiting_.empty() && waiting_.front().reply) {
      print(waiting_.front().name, *waiting_.front().reply);
      waiting_.pop_front();
    }
    if (due == 0) return;
    printed_ += due;
    changed_.notify_all();
    print_text(lines);
    lock.unlock();
    for (std::size_t i = 0; i < due; ++i) exit_gate.end_call();
  }

  quib::test::CommandHarness& harness_;
  std::uint32_t last_channel_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Slot> waiting_;                 // the lines not yet printed, from printed_ on
  std::uint64_t started_ = 0, printed_ = 0;  // lines
  bool last_ok_ = true;
  bool exit_coming_ = false;
};

// Runs one command to its reply; true when it was ok.
bool run_one(quib::test::CommandHarness& harness, std::string_view name, std::string json) {
  if (!exit_gate.begin_call()) return false;
  const quib::test::CallResult result =
      harness.start(name, quibos::Payload::json(with_own_channel(name, std::move(json), 1)))
          .wait(std::nullopt);
  print_line(reply_line(result.reply));
  exit_gate.end_call();
  return result.reply.ok;
}

// The desktop ops: a small test seam over the kept desktop connection.
namespace desktop_ops {

using nlohmann::json;
using nlohmann::ordered_json;

quib::Result<std::shared_ptr<quib::DesktopConnection>> kept(quib::Runtime& runtime, bool* reused = nullptr) {
  quib::Db& db = runtime.db();
  const quib::ComputerAgent::Desktop desktop = TRY(runtime.computer().desktop(
      quib::saved_portal_token(db),
      [&db](const std::optional<std::string>& token) { quib::save_portal_token(db, token); }));
  if (reused) *reused = desktop.reused;
  return desktop.connection;
}

quib::CoreError unsupported(const quib::DesktopConnection& connection) {
  return quib::CoreError::unavailable(std::string(quib::backend_label(connection)) + " can't do this");
}

// The task context the ops share, as one computer task would: a capture
// sets its geometry and latest screenshot for @thumb and @readui.
quib::ComputerContext& context() {
  static quib::ComputerContext shared;
  return shared;
}

quib::Result<void> write_bytes(const std::string& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return quib::fail(quib::CoreError::io_errno(errno));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return quib::fail(quib::CoreError::io(quib::IoError::custom("short write")));
  return {};
}

quib::Result<ordered_json> run(quib::Runtime& runtime, std::string_view op, const json& args) {
  if (op == "@a11y") return ordered_json(quib::connect_accessibility_bus());
  if (op == "@readui") {
    json input = json::object();
    if (args.contains("maxItems")) input["max_items"] = args["maxItems"];
    return ordered_json(TRY(quib::read_ui_listing(context(), input)));
  }
  if (op == "@thumb") {
    std::optional<std::pair<std::int32_t, std::int32_t>> point;
    if (args.contains("x") && args.contains("y"))
      point = {{args["x"].get<std::int32_t>(), args["y"].get<std::int32_t>()}};
    const auto jpeg = quib::make_action_thumbnail(context().last_screenshot.get(), point);
    if (!jpeg) return ordered_json(nullptr);
    if (args.contains("jpeg"))
      TRY(write_bytes(args["jpeg"].get<std::string>(),
                      std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size())));
    return ordered_json{{"bytes", jpeg->size()}};
  }
  bool reused = false;
  const std::shared_ptr<quib::DesktopConnection> connection = TRY(kept(runtime, &reused));
  if (op == "@task") {
    quib::release_held_input(context());
    quib::ComputerContext task;
    task.connection = connection;
    task.conversation_id = args.value("conversationId", "");
    task.conversations = runtime.layout().conversations();
    task.settings.commands_allowed = args.value("commands", false);
    task.settings.read_ui_allowed = args.value("readUi", true);
    task.launcher = [&runtime](std::string_view name) {
      return quib::launch_app_by_name(runtime.apps(), runtime.db(), name);
    };
    if (args.contains("geometry")) {
      const json& g = args["geometry"];
      task.scale = g.value("scale", 1.0);
      task.screen_width = g["screen"][0].get<std::uint32_t>();
      task.screen_height = g["screen"][1].get<std::uint32_t>();
      task.shot_width = g["shot"][0].get<std::uint32_t>();
      task.shot_height = g["shot"][1].get<std::uint32_t>();
    }
    context() = std::move(task);
    return ordered_json(nullptr);
  }
  if (op == "@act") {
    quib::ComputerContext& task = context();
    if (!task.connection) task.connection = connection;
    const json input = args.contains("input") ? args["input"] : json::object();
    const quib::ActionResult result = quib::execute_computer_action(task, args.value("action", ""), input);
    if (const auto* error = std::get_if<std::string>(&result))
      return quib::fail(quib::CoreError::plain(*error));
    const quib::ActionOutput& out = std::get<quib::ActionOutput>(result);
    ordered_json answer;
    answer["content"] = ordered_json(json(out.content));
    answer["thumb"] = out.thumb ? ordered_json(out.thumb->size()) : ordered_json(nullptr);
    return answer;
  }
  quib::X11Backend* x11 = connection->x11();
  quib::WlrootsTools* wlroots = connection->wlroots();
  if (op == "@connect") {
    const quib::BackendCapabilities c = quib::backend_capabilities(*connection);
    ordered_json out;
    out["backend"] = quib::control_backend_word(connection->kind());
    out["label"] = quib::backend_label(*connection);
    out["capabilities"] = {{"pointer", c.pointer},
                           {"keyboard", c.keyboard},
                           {"windows", c.windows},
                           {"pointerPosition", c.pointer_position},
                           {"pressHold", c.press_hold}};
    out["reused"] = reused;
    return out;
  }
  if (op == "@capture") {
    quib::ComputerContext& task = context();
    task.connection = connection;
    const quib::Capture capture = TRY(quib::capture_screenshot(task));
    if (args.contains("ppm")) {
      std::string ppm =
          "P6\n" + std::to_string(capture.width) + " " + std::to_string(capture.height) + "\n255\n";
      ppm.append(reinterpret_cast<const char*>(capture.image->bytes.data()), capture.image->bytes.size());
      TRY(write_bytes(args["ppm"].get<std::string>(), ppm));
    }
    ordered_json out;
    out["width"] = capture.width;
    out["height"] = capture.height;
    out["scale"] = task.scale;
    out["shotWidth"] = task.shot_width;
    out["shotHeight"] = task.shot_height;
    return out;
  }
  if (op == "@windows") {
    std::vector<quib::WindowInfo> windows;
    if (x11)
      windows = TRY(quib::x11_list_windows(*x11));
    else if (wlroots)
      windows = TRY(quib::wlr_list_windows(*wlroots));
    else
      return quib::fail(unsupported(*connection));
    return ordered_json(windows);
  }
  if (op == "@focus") {
    const std::string id = args.value("id", "");
    if (x11)
      TRY(quib::x11_focus_window(*x11, id));
    else if (wlroots)
      TRY(quib::wlr_focus_window(*wlroots, id));
    else
      return quib::fail(unsupported(*connection));
    return ordered_json(nullptr);
  }
  if (op == "@scroll") {
    const auto dx = args.value("dx", 0), dy = args.value("dy", 0);
    if (x11)
      TRY(quib::x11_scroll(*x11, dx, dy));
    else if (wlroots)
      TRY(quib::wlr_scroll(*wlroots, dx, dy));
    else
      return quib::fail(unsupported(*connection));
    return ordered_json(nullptr);
  }
  if (!x11) return quib::fail(unsupported(*connection));
  if (op == "@pointer") {
    const auto point = quib::query_pointer(*x11);
    return point ? ordered_json{{"x", point->first}, {"y", point->second}} : ordered_json(nullptr);
  }
  if (op == "@keycode") {
    const auto [keycode, shift] = TRY(quib::keycode_for_keysym(*x11, args.value("keysym", 0u)));
    return ordered_json{{"keycode", keycode}, {"shift", shift}};
  }
  if (op == "@restore") {
    quib::restore_spare_keycode(*x11);
    return ordered_json(nullptr);
  }
  return quib::fail(quib::CoreError::plain("unknown op " + std::string(op)));
}

quibos::Reply answer(const std::shared_ptr<quib::Runtime>& runtime, std::string_view op,
                     std::string_view text) {
  if (!runtime) return quibos::Reply::error("the session didn't start");
  const json args = json::parse(text, nullptr, false);
  if (!args.is_object())
    return quibos::Reply::error("the arguments of " + std::string(op) + " are not an object");
  const quib::Result<ordered_json> result = run(*runtime, op, args);
  if (!result) return quibos::Reply::error(result.error().display());
  return quibos::Reply::value(result->dump());
}

}  // namespace desktop_ops

// "@scheme {window, method, uri}": the plugin file server's answer to that
// request, as the desktop's scheme handler would pass it on: {status,
// headers (name and value pairs, in order), body64}.
namespace scheme_op {

using nlohmann::json;
using nlohmann::ordered_json;

quibos::Reply answer(const std::shared_ptr<quib::Runtime>& runtime, std::string_view text) {
  const json args = json::parse(text, nullptr, false);
  const auto member = [&args](const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                           : std::string();
  };
  quib::webview::SchemeRequest request;
  request.window = member("window");
  request.method = member("method");
  request.uri = member("uri");
  const std::size_t scheme_end = request.uri.find("://");
  const std::size_t path_start =
      scheme_end == std::string::npos ? std::string::npos : request.uri.find('/', scheme_end + 3);
  request.path = path_start == std::string::npos ? std::string("/") : request.uri.substr(path_start);
  const quibos::AppState state = runtime ? quibos::AppState::with_runtime(runtime)
                                         : quibos::AppState::failed("the session didn't start");
  const quib::webview::SchemeResponse response =
      quibos::plugin_file_response(&state, request.window == "main", request);
  ordered_json headers = ordered_json::array();
  for (const auto& [name, value] : response.headers) headers.push_back(ordered_json::array({name, value}));
  std::string body64;
  quib::append_base64(body64, response.body);
  ordered_json out;
  out["status"] = response.status;
  out["headers"] = std::move(headers);
  out["body64"] = std::move(body64);
  return quibos::Reply::value(out.dump());
}

}  // namespace scheme_op

// Standard input, read line by line. The thread that reads a line runs its
// command itself, a pool command's body too (this thread may block: it is
// not a window's main loop), so that a quick call costs no hand-off between
// threads. When a line runs longer than kTakeOver, a thread of the watch's
// goes on reading the lines after it, so that those still start about as
// they are read; the thread of the long line stops reading once it is done.
class InputLoop {
 public:
  // How the reading ended: at the end of input, at an exit asked for, or at
  // a line whose arguments are not JSON (a usage error).
  struct End {
    std::optional<std::string> bad_name;
    std::size_t bad_line = 0;
  };

  InputLoop(const std::shared_ptr<quib::Runtime>& runtime, Calls& calls) : runtime_(runtime), calls_(calls) {}

  // Reads to the end; every thread of the loop has ended when this returns,
  // and so has the running @act.
  End run() {
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    std::thread watch;
    if (timer_ >= 0) watch = std::thread([this] { watch_lines(); });
    read_lines(0);
    std::unique_lock lock(mutex_);
    ended_changed_.wait(lock, [this] { return end_.has_value(); });
    stopping_ = true;
    std::vector<std::thread> readers = std::move(readers_);
    lock.unlock();
    if (watch.joinable()) {
      set_timer(std::chrono::nanoseconds(1), {});
      watch.join();
    }
    // A reader that handed its reading on ends once its line has replied.
    for (auto& reader : readers) reader.join();
    if (acting_.joinable()) acting_.join();
    if (timer_ >= 0) ::close(timer_);
    return *end_;
  }

 private:
  static constexpr std::chrono::milliseconds kTakeOver{10};
  // While lines run, the watch looks at the running one this often; after
  // kIdleTicks looks without a line it stops until the next line, so that
  // a line in a busy session costs no call of the timer.
  static constexpr std::chrono::milliseconds kTick{5};
  static constexpr int kIdleTicks = 20;

  static timespec as_timespec(std::chrono::nanoseconds span) {
    return {static_cast<time_t>(span.count() / 1'000'000'000),
            static_cast<long>(span.count() % 1'000'000'000)};
  }
  void set_timer(std::chrono::nanoseconds after, std::chrono::nanoseconds every) {
    const itimerspec spec{as_timespec(every), as_timespec(after)};
    (void)::timerfd_settime(timer_, 0, &spec, nullptr);
  }

  void finish_reading(End end) {
    std::lock_guard lock(mutex_);
    if (!end_) end_ = std::move(end);
    ended_changed_.notify_all();
  }

  // The reading of one thread, from its turn on: until the end of input, or
  // until a line of its own ran so long that the watch gave the reading to
  // another thread.
  void read_lines(std::uint64_t turn) {
    std::string line;
    while (std::getline(std::cin, line)) {
      ++number_;
      if (line.empty()) continue;
      const std::size_t space = line.find(' ');
      const std::string name = line.substr(0, space);
      std::string json = space == std::string::npos ? std::string() : line.substr(space + 1);
      if (json.find_first_not_of(" \t") == std::string::npos) json = "{}";
      // Parsed once: a command's arguments are read from this.
      std::optional<quib::json::Value> parsed = quib::json::parse_keeping_duplicates(json);
      if (!parsed) return finish_reading({name, number_});
      if (name == "@stop") {
        desktop_ops::context().stop->store(true);
        print_line(reply_line(quibos::Reply::value("null")));
        continue;
      }
      if (acting_.joinable()) acting_.join();
      if (name == "@act") {
        const auto op = [&] {
          acting_ = std::thread([this, json] {
            const quibos::Reply reply = desktop_ops::answer(runtime_, "@act", json);
            print_line(reply_line(reply));
            calls_.set_last_ok(reply.ok);
            exit_gate.end_call();
          });
          return true;
        };
        if (!calls_.run_alone(op, false)) break;
        continue;
      }
      if (name.starts_with('@')) {
        const auto op = [&] {
          const quibos::Reply reply = name == "@scheme" ? scheme_op::answer(runtime_, json)
                                                        : desktop_ops::answer(runtime_, name, json);
          print_line(reply_line(reply));
          return reply.ok;
        };
        if (!calls_.run_alone(op)) break;
        continue;
      }
      start_timing_line();
      const bool started =
          calls_.start(name, std::move(json), std::make_shared<const quib::json::Value>(std::move(*parsed)));
      if (!end_timing_line(turn)) return;  // another thread reads on
      if (!started) break;
    }
    finish_reading({});
  }

  void start_timing_line() {
    std::lock_guard lock(mutex_);
    line_running_ = true;
    line_started_ = std::chrono::steady_clock::now();
    if (timer_ >= 0 && !ticking_) {
      set_timer(kTick, kTick);
      ticking_ = true;
    }
  }

  // False when the reading went to another thread meanwhile.
  bool end_timing_line(std::uint64_t turn) {
    std::lock_guard lock(mutex_);
    if (turn_ != turn) return false;
    line_running_ = false;
    return true;
  }

  // Looks at the running line at each tick; when it has run for kTakeOver,
  // starts the next reader.
  void watch_lines() {
    int idle = 0;
    for (;;) {
      std::uint64_t expired = 0;
      if (::read(timer_, &expired, sizeof expired) < 0 && errno != EINTR) return;
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (!line_running_) {
        if (++idle >= kIdleTicks) {
          set_timer({}, {});
          ticking_ = false;
          idle = 0;
        }
        continue;
      }
      idle = 0;
      if (std::chrono::steady_clock::now() - line_started_ < kTakeOver) continue;
      line_running_ = false;
      const std::uint64_t turn = ++turn_;
      try {
        readers_.emplace_back([this, turn] { read_lines(turn); });
      } catch (const std::system_error&) {
        --turn_;  // the long line's thread reads on after it
      }
    }
  }

  const std::shared_ptr<quib::Runtime>& runtime_;
  Calls& calls_;
  int timer_ = -1;
  // The reader's own, handed on with the reading.
  std::size_t number_ = 0;
  std::thread acting_;  // the running @act

  std::mutex mutex_;
  std::condition_variable ended_changed_;
  std::optional<End> end_;
  bool stopping_ = false;
  std::uint64_t turn_ = 0;  // the reading's turns, one more each time it is handed on
  bool line_running_ = false;
  bool ticking_ = false;  // the timer runs
  std::chrono::steady_clock::time_point line_started_;
  std::vector<std::thread> readers_;
};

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
  quib::configure_engine();  // before any thread starts

  std::optional<quib::Secret> key = take_key_from_environment();
  quib::test::CommandHarness::Options options;
  options.temp_root = false;
  if (const char* home = std::getenv("QUIBOS_HOME"); home && *home) options.root = home;
  options.on_event = [](std::string_view event) { print_line(event_line(event)); };
  options.on_exit = [](int status) { exit_gate.request(status); };
  // Standard input's lines run their pool commands on the reading thread.
  options.pool_bodies = quibos::Dispatcher::PoolBodies::OnThisThread;
  // The session opens before any input is read.
  options.state = open_session();
  quib::test::CommandHarness harness(std::move(options));
  const std::shared_ptr<quib::Runtime> runtime = harness.runtime();
  // Held as if unlocked from the vault; the vault and keyring stay as they are.
  if (runtime && key) quib::set_unlocked_key(runtime->keys(), std::move(*key), quib::KeySource::Vault);
  quib::wipe_secret(key);
  start_drive_watch_if_asked(runtime);
  crash_restore_if_asked(runtime);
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
    const bool ok = run_one(harness, argv[1], argc == 3 ? argv[2] : "{}");
    exit_coming = ok && exits_after_reply(argv[1]);
    finish();
    return ok ? 0 : 1;
  }

  Calls calls(harness);
  // Standard input is read only by the loop: its own buffer, not one C stdio
  // call a character.
  std::ios::sync_with_stdio(false);
  const InputLoop::End end = InputLoop(runtime, calls).run();
  calls.finish();
  exit_coming = calls.exit_coming();
  finish();
  if (end.bad_name) return refuse_arguments(*end.bad_name, end.bad_line);
  return calls.last_ok() ? 0 : 1;
}
