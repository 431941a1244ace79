// Feeds random command names and argument payloads to the dispatcher. Every
// call must get exactly one reply, in time: an ok reply that is JSON text, or
// a non-empty error text; an immediate command must have replied when the
// dispatcher returns. A missing, late or second reply aborts the run.
//
// Input: byte 0 chooses the set-up (bits 0-1), a byte payload (bit 2) and
// whether byte 1 picks a registered name by its index (bit 3); otherwise the
// name runs up to the first newline. The rest is the payload.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/tasks.hpp"
#include "dispatcher.hpp"
#include "json/decode.hpp"

namespace {

using namespace quibos;

// Reads every declared argument with its declared type, as a real body
// would, and sends one event on the channel.
quib::Result<JsonText> read_all(Invocation& inv) {
  for (const Param& p : *inv.entry->params) {
    const Args& a = inv.args;
    switch (p.type) {
      case ArgType::Text:
      case ArgType::Choice:
        (void)a.optional<std::string>(p.key);
        break;
      case ArgType::Flag:
        (void)a.optional<bool>(p.key);
        break;
      case ArgType::U16:
      case ArgType::U32:
      case ArgType::U64:
        (void)a.optional<std::uint64_t>(p.key);
        break;
      case ArgType::I64:
        (void)a.optional<std::int64_t>(p.key);
        break;
      case ArgType::Number:
        (void)a.optional<double>(p.key);
        break;
      case ArgType::Texts:
        (void)a.optional<std::vector<std::string>>(p.key);
        break;
      case ArgType::Any:
        (void)a.json(p.key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        break;
      case ArgType::Overrides:
        (void)a.get<quib::json::TurnOverrides>(p.key);
        break;
    }
  }
  if (inv.channel) inv.channel->send(nlohmann::json{{"ping", true}});
  if (inv.startup_error) return quib::fail(quib::CoreError::plain(*inv.startup_error));
  return json_null();
}

HandlerTable reading_everything() {
  HandlerTable table;
  for (const auto& entry : command_table())
    if (entry.params) table.set(entry.name, ResultBody(read_all));
  return table;
}

AppState stand_in_session() {
  // Never dereferenced: the bodies here do not use the Runtime.
  static int stand_in = 0;
  return AppState::with_runtime(
      std::shared_ptr<quib::Runtime>(std::make_shared<int>(0), reinterpret_cast<quib::Runtime*>(&stand_in)));
}

struct World {
  quib::TaskRuntime tasks{quib::TaskRuntime::Sizes{.task_threads = 2, .blocking_threads = 2}};
  Dispatcher built_in{AppState::failed("not started"), tasks, HandlerTable::built_in()};
  Dispatcher failed{AppState::failed("not started"), tasks, reading_everything()};
  Dispatcher started{stand_in_session(), tasks, reading_everything()};
};

World& world() {
  static World* w = new World();  // lives for the whole run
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

  std::string name;
  if ((selector & 8) && !rest.empty()) {
    name = command_table()[static_cast<std::uint8_t>(rest[0]) % kCommandCount].name;
    rest.remove_prefix(1);
  } else {
    const std::size_t newline = rest.find('\n');
    name = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
  }

  // Direct decoders on the same text.
  if (auto value = quib::json::parse_keeping_duplicates(rest)) {
    (void)quib::json::read_turn_overrides(*value);
    (void)quib::json::to_free_value(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  World& w = world();
  const Dispatcher& dispatcher = (selector & 3) == 0   ? w.built_in
                                 : (selector & 3) == 1 ? w.failed
                                                       : w.started;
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
  const CommandEntry* entry = find_command(name);
  dispatcher.dispatch(std::move(call));

  std::unique_lock lock(answer->mutex);
  if (entry && entry->mode == RunMode::Immediate && answer->replies == 0)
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
