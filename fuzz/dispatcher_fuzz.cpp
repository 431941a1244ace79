// Feeds random command names and argument payloads to the dispatcher. Every
// call must get exactly one reply, in time: an ok reply that is JSON text, or
// a non-empty error text; an immediate command must have replied when the
// dispatcher returns. A missing, late or second reply aborts the run.
//
// Four set-ups: the built-in commands over a failed start, the fuzz rows
// below over a failed start and over a stand-in session, and the built-in
// commands over a real session started on a temporary root (see
// RealSession), so that the real bodies run on the real stores.
//
// Input: byte 0 chooses the set-up (bits 0-1), a byte payload (bit 2) and
// whether byte 1 picks a registered name by its index (bit 3); otherwise the
// name runs up to the first newline. The rest is the payload.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json_text.hpp"
#include "base/tasks.hpp"
#include "chat/turn_overrides.hpp"
#include "dispatcher.hpp"
#include "json/decode.hpp"
#include "session/portable.hpp"
#include "session/runtime.hpp"

namespace {

using namespace quibos;

// Rows with every kind of argument, optional ones, a choice, a channel and
// each run mode; their bodies send one event on the channel.
struct Everything {
  std::shared_ptr<AppHandle> app;
  std::string text;
  bool flag = false;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double number = 0;
  nlohmann::json any;
  std::vector<std::string> texts;
  quib::TurnOverrides overrides;
  std::string choice;
  std::optional<std::string> maybe_text;
  std::optional<std::int64_t> maybe_i64;
  Channel events;
};

constexpr std::string_view kChoices[] = {"allow", "allowTask", "deny", "stop"};

quib::Result<JsonText> answer_everything(Everything& a) {
  a.events.send(nlohmann::json{{"ping", true}});
  (void)quib::dump_json(a.any);
  return json_null();
}

Command everything_row(CommandName name, RunMode mode) {
  return command(
      name, mode, [](Session&, Everything& a) { return answer_everything(a); }, app_handle(&Everything::app),
      arg("text", &Everything::text), arg("flag", &Everything::flag), arg("u16", &Everything::u16),
      arg("u32", &Everything::u32), arg("u64", &Everything::u64), arg("i64", &Everything::i64),
      arg("number", &Everything::number), arg("any", &Everything::any), arg("texts", &Everything::texts),
      arg("overrides", &Everything::overrides), choice("choice", &Everything::choice, kChoices),
      arg("maybeText", &Everything::maybe_text), arg("maybeI64", &Everything::maybe_i64),
      on_event(&Everything::events));
}

struct OptionalOnly {
  std::optional<std::string> sub;
};

std::shared_ptr<const Registry> fuzz_registry() {
  static const std::vector<Command> rows = {
      everything_row("fuzz_pool_command", RunMode::TaskWithPool),
      everything_row("fuzz_task_command", RunMode::Task),
      command(
          "fuzz_at_once", RunMode::Immediate,
          [](Session&, OptionalOnly&) { return quib::Result<JsonText>(json_null()); },
          arg("sub", &OptionalOnly::sub)),
      command("fuzz_own_rule", RunMode::Immediate,
              [](StartOutcome& s, NoArgs&) -> quib::Result<JsonText> {
                if (!s.session) return quib::fail(quib::CoreError::plain(s.error));
                return json_null();
              }),
      command("fuzz_no_state", RunMode::Immediate,
              [](NoArgs&) { return quib::Result<JsonText>(json_null()); }),
  };
  return std::make_shared<const Registry>(Registry{CommandTable(rows)});
}

AppState stand_in_session() {
  // Never dereferenced: the bodies here do not use the Runtime.
  static int stand_in = 0;
  return AppState::with_runtime(
      std::shared_ptr<quib::Runtime>(std::make_shared<int>(0), reinterpret_cast<quib::Runtime*>(&stand_in)));
}

// Commands left out of the real session: each ends the session or the
// program, and every later input would then only meet "the session is
// ending" answers (or, for drive_restart_elsewhere, start the program again
// from a copy on this computer). Their argument reading is the same code as
// every other row's, which the fuzz rows cover.
constexpr std::string_view kEndingCommands[] = {"shutdown", "exit_app", "drive_restart_elsewhere"};

bool ends_the_session(std::string_view name) {
  for (const std::string_view ending : kEndingCommands)
    if (name == ending) return true;
  return false;
}

// Every built-in row but the ones that end the session.
std::shared_ptr<const Registry> real_session_registry() {
  static const std::vector<Command> rows = [] {
    std::vector<Command> kept;
    for (const Command& row : Registry::built_in()->rows())
      if (!ends_the_session(row.name())) kept.push_back(row);
    return kept;
  }();
  return std::make_shared<const Registry>(Registry{CommandTable(rows)});
}

[[noreturn]] void fail_to_set_up(std::string_view what) {
  std::fprintf(stderr, "the real session did not start: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// A session started on a new root in a temporary folder, kept apart from the
// host as the tests' session roots are: the runtime folder (where stale
// per-run cache folders are swept) is a private one, the mount table is empty
// and /proc is an empty folder. The folder is removed when the run ends.
class RealSession {
 public:
  RealSession() {
    std::string base_name = (std::filesystem::temp_directory_path() / "quib-fuzz-XXXXXX").native();
    if (!::mkdtemp(base_name.data())) fail_to_set_up("no temporary folder");
    base_ = base_name;
    const std::filesystem::path run_dir = base_ / "run";
    const std::filesystem::path proc = base_ / "proc";
    std::filesystem::create_directories(run_dir);
    std::filesystem::create_directories(proc);
    std::ofstream(base_ / "no-mounts").flush();
    ::setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);

    quib::StartOptions options;
    options.mounts.mount_table = base_ / "no-mounts";
    options.proc = proc;
    auto runtime =
        quib::start_core(quib::PortableRoot{base_ / "QuibOS", std::nullopt, quib::RootSource::EnvOverride},
                         std::nullopt, options);
    if (!runtime) fail_to_set_up(runtime.error().display());
    runtime_ = std::shared_ptr<quib::Runtime>(std::move(*runtime));
  }

  AppState state() const { return AppState::with_runtime(runtime_); }
  const std::filesystem::path& base() const { return base_; }

 private:
  std::filesystem::path base_;
  std::shared_ptr<quib::Runtime> runtime_;
};

struct World {
  quib::TaskRuntime tasks{quib::TaskRuntime::Sizes{.task_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<const Registry> registry = fuzz_registry();
  std::shared_ptr<const Registry> real_registry = real_session_registry();
  RealSession session;
  Dispatcher built_in{AppState::failed("not started"), tasks};
  Dispatcher failed{AppState::failed("not started"), tasks, registry};
  Dispatcher started{stand_in_session(), tasks, registry};
  Dispatcher real{session.state(), tasks, real_registry};
};

World& world() {
  // Lives for the whole run; only the temporary root is removed at the end.
  static World* w = [] {
    auto* made = new World();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(world().session.base(), ignored);
    });
    return made;
  }();
  return *w;
}

struct Answer {
  std::mutex mutex;
  std::condition_variable changed;
  int replies = 0;
  Reply reply;
};

[[noreturn]] void die(const char* what, std::string_view name) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  World& w = world();
  const int setup = selector & 3;
  const std::shared_ptr<const Registry> registry = setup == 0   ? Registry::built_in()
                                                   : setup == 3 ? w.real_registry
                                                                : w.registry;

  std::string name;
  if ((selector & 8) && !rest.empty()) {
    const auto rows = registry->rows();
    name = rows[static_cast<std::uint8_t>(rest[0]) % rows.size()].name();
    rest.remove_prefix(1);
  } else {
    const std::size_t newline = rest.find('\n');
    name = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
  }

  // Direct decoders on the same text.
  if (auto value = quib::json::parse_keeping_duplicates(rest)) {
    (void)quib::read_turn_overrides(*value);
    (void)quib::dump_json(quib::json::to_free_value(*value));
  }

  const Dispatcher& dispatcher = setup == 0   ? w.built_in
                                 : setup == 1 ? w.failed
                                 : setup == 2 ? w.started
                                              : w.real;
  auto answer = std::make_shared<Answer>();
  auto sink = std::make_shared<const ChannelSink>([](std::uint32_t, std::string_view event) {
    if (!nlohmann::json::accept(event)) die("an event that is not JSON", event);
    return true;
  });
  CommandCall call{
      name,
      (selector & 4) ? Payload::raw_bytes(std::string(rest)) : Payload::json(std::string(rest)),
      nullptr,
      [answer](Reply reply) {
        std::lock_guard lock(answer->mutex);
        ++answer->replies;
        answer->reply = std::move(reply);
        answer->changed.notify_all();
      },
      sink,
  };
  const Command* entry = registry->find(name);
  dispatcher.dispatch(std::move(call));

  std::unique_lock lock(answer->mutex);
  if (entry && entry->mode() == RunMode::Immediate && answer->replies == 0)
    die("an immediate command returned before it replied", name);
  if (!answer->changed.wait_for(lock, std::chrono::seconds(10), [&] { return answer->replies > 0; }))
    die("no reply", name);
  if (answer->reply.ok && !nlohmann::json::accept(answer->reply.text))
    die("an ok reply that is not JSON", name);
  if (!answer->reply.ok && answer->reply.text.empty()) die("an empty error", name);
  // A second reply would come from the same task right after the first.
  lock.unlock();
  std::this_thread::yield();
  lock.lock();
  if (answer->replies != 1) die("more than one reply", name);
  return 0;
}
