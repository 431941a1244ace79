// The command dispatcher: the one handler the web-view layer calls for every
// command call of every window. It matches the name against the registry,
// reads the arguments, takes the application state and runs the command's
// body in the way its run mode says; every call gets exactly one reply, a
// JSON value or an error text, never an exception.
//
// It knows nothing of GTK or WebKit: a call is a name, the argument text, a
// reply callback and a sink for the call's channel events.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app_state.hpp"
#include "base/error.hpp"
#include "channel.hpp"
#include "json/decode.hpp"
#include "registry.hpp"

namespace quib {
class TaskRuntime;
}  // namespace quib

namespace quibos {

// The framework's handle to the running application, as the commands that
// take it see it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Ends the event loop; the program then exits with `status`.
  virtual void exit(int status) = 0;
  // Whether a window with this label is open.
  virtual bool has_window(std::string_view /*label*/) const { return false; }
  // Sets the zoom factor of that window's web view (1 is normal size); the
  // framework's error text when it cannot.
  virtual std::expected<void, std::string> set_zoom(std::string_view label, double /*factor*/) {
    return std::unexpected("no window labelled " + std::string(label));
  }
};

// A reply value, already written as JSON text.
struct JsonText {
  std::string text;
};
JsonText json_null();
// Writes a value (records in declared order, free values with sorted keys);
// text that is not UTF-8 is written with U+FFFD in its place.
JsonText json_text(const nlohmann::json& value);
JsonText json_text(const nlohmann::ordered_json& value);

// The one answer of a call.
struct Reply {
  bool ok = false;
  std::string text;  // the JSON text of the value, or the error text

  static Reply value(std::string json) { return {true, std::move(json)}; }
  static Reply error(std::string text) { return {false, std::move(text)}; }
  friend bool operator==(const Reply&, const Reply&) = default;
};

// Delivers the reply to the calling page; may be called from any thread.
using ReplyFn = std::move_only_function<void(Reply)>;

// Sends a call's reply exactly once. A responder dropped without replying
// (a body that forgot, or one that threw) answers with the internal-fault
// text, so that no call stays unanswered.
class Responder {
 public:
  Responder() = default;
  Responder(std::string_view command, ReplyFn reply) : command_(command), reply_(std::move(reply)) {}
  Responder(Responder&& other) noexcept { *this = std::move(other); }
  Responder& operator=(Responder&& other) noexcept;
  ~Responder();

  void send(Reply reply);
  void value(JsonText value) { send(Reply::value(std::move(value.text))); }
  void error(std::string text) { send(Reply::error(std::move(text))); }
  // A success becomes the value, a CoreError its display text.
  void result(quib::Result<JsonText> result);
  // True while the reply is still owed.
  bool pending() const { return static_cast<bool>(reply_); }

 private:
  std::string_view command_;
  ReplyFn reply_;
};

// The call's argument object: a JSON text, or a byte body.
struct Payload {
  bool bytes = false;
  std::string data;

  static Payload json(std::string text) { return {false, std::move(text)}; }
  static Payload raw_bytes(std::string body) { return {true, std::move(body)}; }
};

struct CommandCall {
  std::string name;
  Payload payload;
  std::shared_ptr<AppHandle> app;  // the calling page's application
  ReplyFn reply;
  std::shared_ptr<const ChannelSink> channels;  // carries this call's channel events
};

// The decoded JSON arguments of one call, by key. Asking for a key the
// command does not declare, or with another type than it declares, is a
// fault of the program and throws std::logic_error (answered as an internal
// fault).
class Args {
 public:
  using Value = std::variant<std::monostate,  // an optional argument that is absent
                             bool, std::uint64_t, std::int64_t, double, std::string, std::vector<std::string>,
                             quib::json::TurnOverrides, std::shared_ptr<const nlohmann::json>>;

  // Flag: bool; U16/U32/U64: std::uint64_t; I64: std::int64_t; Number:
  // double; Text and Choice: std::string; Texts: std::vector<std::string>;
  // Overrides: quib::json::TurnOverrides.
  template <class T>
  const T& get(std::string_view key) const {
    if (const T* v = std::get_if<T>(&find(key))) return *v;
    throw std::logic_error("argument " + std::string(key) + " read with the wrong type or absent");
  }
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const Value& v = find(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return get<T>(key);
  }
  // An argument of type Any.
  const nlohmann::json& json(std::string_view key) const;

  void add(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }

 private:
  const Value& find(std::string_view key) const;

  std::vector<std::pair<std::string_view, Value>> values_;
};

// Everything a command body gets, owned by it for the length of its work.
struct Invocation {
  const CommandEntry* entry = nullptr;
  Args args;
  std::optional<Channel> channel;
  // Set for a command that takes the state when the session started.
  std::shared_ptr<quib::Runtime> runtime;
  // Set for a command with its own start-up rule when the session did not.
  std::optional<std::string> startup_error;
  std::shared_ptr<AppHandle> app;
  quib::TaskRuntime* tasks = nullptr;
  // Owned by a replying body; empty for a body that returns its result.
  Responder respond;
};

// A body that returns its result: run on the blocking pool (task with
// blocking pool), in the task (task) or inline (immediate); the dispatcher
// replies with the result.
using ResultBody = std::function<quib::Result<JsonText>(Invocation&)>;
// A body that replies itself through `respond` when its work is done, from
// any thread: the commands that await network or bus calls in their task,
// and `plugin_call`. An immediate replying body must reply before it returns.
using ReplyingBody = std::function<void(Invocation)>;

struct Handler {
  ResultBody result;
  ReplyingBody replying;
  explicit operator bool() const { return result || replying; }
};

// The bodies of the commands, by registry entry; an entry without one
// answers "Command {name} not found" like an unknown name.
class HandlerTable {
 public:
  // The bodies built into this program.
  static HandlerTable built_in();

  // Throws std::logic_error for a name that is not registered or whose
  // arguments are not declared: both are faults of the program's build.
  void set(std::string_view name, ResultBody body);
  void set(std::string_view name, ReplyingBody body);
  const Handler& of(const CommandEntry& entry) const { return handlers_[command_index(entry)]; }

 private:
  std::size_t slot(std::string_view name) const;

  std::array<Handler, kCommandCount> handlers_;
};

class Dispatcher {
 public:
  // `tasks` must outlive every call started here.
  Dispatcher(AppState state, quib::TaskRuntime& tasks, HandlerTable handlers);

  // Matches the name exactly and starts or runs the command. Returns true
  // when the name belongs to a command with a body: an immediate command has
  // replied when this returns, a task command replies later from a worker.
  // Otherwise the call has been answered "Command {name} not found" and
  // false is returned.
  bool dispatch(CommandCall call) const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace quibos
