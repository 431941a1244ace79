// How a command is declared: one row with its name, its run mode, its body
// and the members of its typed argument struct, each naming its JSON key once.
//
//   struct ActionLogArgs { std::uint32_t limit = 0; };
//   Result<JsonText> action_log(Session& session, ActionLogArgs& args);
//   command("action_log", RunMode::TaskWithPool, action_log, arg("limit", &ActionLogArgs::limit))
//
// The argument reader is derived from the row: each member's type says how
// its JSON value is read (see ArgKind below), `std::optional` members are
// optional arguments, and the application handle and a channel are members
// too. What the body takes first says how it uses the session's state:
//   Result<JsonText>(Session&, Args&)        the session; a failed start-up is
//                                            answered with its error text
//   void(Session&, Args&, Responder)         the same, replying itself later
//                                            (awaiting work in its task)
//   Result<JsonText>(StartOutcome&, Args&)   the session or the start-up error
//                                            text: the command's own rule
//   Result<JsonText>(Args&)                  no state at all
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "channel.hpp"
#include "chat/turn_overrides.hpp"
#include "reply.hpp"
#include "themes/theme.hpp"

namespace quib {
class Runtime;
}  // namespace quib

namespace quib::webview {
struct WindowOptions;
struct Monitor;
}  // namespace quib::webview

namespace quibos {

class AppState;

enum class RunMode : std::uint8_t {
  TaskWithPool,  // runs on the blocking pool (disk, database, processes)
  Task,          // a task that does its work (awaiting network or bus calls) itself
  Immediate,     // runs at once on the thread that received the call
};

enum class StateUse : std::uint8_t {
  None,      // takes no state
  Required,  // a failed start-up is answered with its error text
  OwnRule,   // gets the start-up error text and decides itself
};

enum class ChannelKind : std::uint8_t { None, OnEvent, OnProgress };

// The value types of JSON arguments, as the registry lists them.
enum class ArgKind : std::uint8_t {
  Text,
  Flag,
  U16,
  U32,
  U64,
  I64,
  Number,
  Any,
  Texts,
  Overrides,
  Choice,
  Theme
};

// "onEvent" or "onProgress"; empty for None.
std::string_view channel_key(ChannelKind kind);
// "text", "flag", "u16", "u32", "u64", "i64", "number", "any", "texts",
// "overrides", "choice", "theme".
std::string_view arg_kind_name(ArgKind kind);
std::string_view run_mode_name(RunMode mode);   // "pool", "task", "immediate"
std::string_view state_use_name(StateUse use);  // "none", "required", "own"

// One JSON argument as the registry lists it.
struct Param {
  std::string_view key;
  ArgKind kind;
  bool optional = false;                           // a missing key or `null` means absent
  std::span<const std::string_view> choices = {};  // the accepted texts of a Choice
};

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

  // The window services the computer task drives its windows with. Callable
  // from any thread; a handle without windows has none of them.
  // Opens a new window; the framework's error text when it cannot.
  virtual std::expected<void, std::string> create_window(const quib::webview::WindowOptions& options);
  // The inner size in logical pixels.
  virtual std::expected<void, std::string> set_size(std::string_view label, int width, int height);
  virtual bool show_inactive(std::string_view /*label*/) { return false; }  // shown, not focused
  virtual bool hide(std::string_view /*label*/) { return false; }
  virtual bool minimize(std::string_view /*label*/) { return false; }
  virtual bool present(std::string_view /*label*/) { return false; }  // unminimised, shown, focused
  // The monitor that shows the window, and the desktop's primary monitor.
  virtual std::optional<quib::webview::Monitor> monitor(std::string_view label) const;
  virtual std::optional<quib::webview::Monitor> primary_monitor() const;
  // Sends a window event with a JSON payload to the window with that label.
  virtual void emit(std::string_view /*label*/, std::string_view /*event*/, std::string_view /*json*/) {}
};

// The call's argument object: a JSON text, or a byte body.
struct Payload {
  bool bytes = false;
  std::string data;
  // The JSON text as a caller that had to read it anyway already parsed it:
  // the arguments are then read from it and the text is not parsed again.
  std::shared_ptr<const quib::json::Value> parsed;

  static Payload json(std::string text) { return {false, std::move(text), nullptr}; }
  // `parsed` is `text` read by quib::json::parse_keeping_duplicates.
  static Payload json(std::string text, std::shared_ptr<const quib::json::Value> parsed) {
    return {false, std::move(text), std::move(parsed)};
  }
  static Payload raw_bytes(std::string body) { return {true, std::move(body), nullptr}; }
};

// A command call as the framework delivers it.
struct CommandCall {
  std::string name;
  Payload payload;
  std::shared_ptr<AppHandle> app;  // the calling page's application
  ReplyFn reply;
  std::shared_ptr<const ChannelSink> channels;  // carries this call's channel events
};

// The session as a command body holds it: a shared reference of its own to
// the Runtime, released when the body's work ends, and the run time.
class Session {
 public:
  Session(std::shared_ptr<quib::Runtime> runtime, quib::TaskRuntime& tasks)
      : runtime_(std::move(runtime)), tasks_(&tasks) {}

  quib::Runtime* operator->() const { return runtime_.get(); }
  quib::Runtime& operator*() const { return *runtime_; }
  // Another reference, for work that outlives the body.
  const std::shared_ptr<quib::Runtime>& share() const { return runtime_; }
  quib::TaskRuntime& tasks() const { return *tasks_; }
  // Drops this body's reference early.
  void release() { runtime_.reset(); }

 private:
  std::shared_ptr<quib::Runtime> runtime_;
  quib::TaskRuntime* tasks_;
};

// What a command with its own start-up rule gets: the session when it
// started, else the start-up error text.
struct StartOutcome {
  std::optional<Session> session;
  std::string error;
};

// A command with no JSON arguments.
struct NoArgs {};

// The members of an argument struct, as a row declares them.
namespace field {

template <class S, class T>
struct Arg {
  using Struct = S;
  std::string_view key;
  T S::*member;
  std::span<const std::string_view> choices = {};
};

template <class S>
struct Chan {
  using Struct = S;
  ChannelKind kind;
  Channel S::*member;
};

template <class S>
struct App {
  using Struct = S;
  std::shared_ptr<AppHandle> S::*member;
};

}  // namespace field

// A JSON argument read by the type of its member.
template <class S, class T>
constexpr field::Arg<S, T> arg(std::string_view key, T S::*member) {
  return {key, member};
}
// A text that must be one of `accepted` (required or optional).
template <class S, class T>
requires std::same_as<T, std::string> || std::same_as<T, std::optional<std::string>>
constexpr field::Arg<S, T> choice(std::string_view key, T S::*member,
                                  std::span<const std::string_view> accepted) {
  return {key, member, accepted};
}
// The channel `onEvent` or `onProgress`, read after the JSON arguments.
template <class S>
constexpr field::Chan<S> on_event(Channel S::*member) {
  return {ChannelKind::OnEvent, member};
}
template <class S>
constexpr field::Chan<S> on_progress(Channel S::*member) {
  return {ChannelKind::OnProgress, member};
}
// The framework's application handle.
template <class S>
constexpr field::App<S> app_handle(std::shared_ptr<AppHandle> S::*member) {
  return {member};
}

// How each member type is read from its JSON value.
template <class T>
struct ArgType;
template <>
struct ArgType<std::string> {
  static constexpr ArgKind kind = ArgKind::Text;
  static quib::json::Decoded<std::string> read(const quib::json::Value& v) {
    return quib::json::read_text(v);
  }
};
template <>
struct ArgType<bool> {
  static constexpr ArgKind kind = ArgKind::Flag;
  static quib::json::Decoded<bool> read(const quib::json::Value& v) { return quib::json::read_flag(v); }
};
template <>
struct ArgType<std::uint16_t> {
  static constexpr ArgKind kind = ArgKind::U16;
  static quib::json::Decoded<std::uint16_t> read(const quib::json::Value& v) {
    return quib::json::read_u16(v);
  }
};
template <>
struct ArgType<std::uint32_t> {
  static constexpr ArgKind kind = ArgKind::U32;
  static quib::json::Decoded<std::uint32_t> read(const quib::json::Value& v) {
    return quib::json::read_u32(v);
  }
};
template <>
struct ArgType<std::uint64_t> {
  static constexpr ArgKind kind = ArgKind::U64;
  static quib::json::Decoded<std::uint64_t> read(const quib::json::Value& v) {
    return quib::json::read_u64(v);
  }
};
template <>
struct ArgType<std::int64_t> {
  static constexpr ArgKind kind = ArgKind::I64;
  static quib::json::Decoded<std::int64_t> read(const quib::json::Value& v) {
    return quib::json::read_i64(v);
  }
};
template <>
struct ArgType<double> {
  static constexpr ArgKind kind = ArgKind::Number;
  static quib::json::Decoded<double> read(const quib::json::Value& v) { return quib::json::read_f64(v); }
};
// Any JSON value, `null` included, with its keys sorted.
template <>
struct ArgType<nlohmann::json> {
  static constexpr ArgKind kind = ArgKind::Any;
  static quib::json::Decoded<nlohmann::json> read(const quib::json::Value& v) {
    return quib::json::to_free_value(v);
  }
};
template <>
struct ArgType<std::vector<std::string>> {
  static constexpr ArgKind kind = ArgKind::Texts;
  static quib::json::Decoded<std::vector<std::string>> read(const quib::json::Value& v) {
    return quib::json::read_texts(v);
  }
};
template <>
struct ArgType<quib::TurnOverrides> {
  static constexpr ArgKind kind = ArgKind::Overrides;
  static quib::json::Decoded<quib::TurnOverrides> read(const quib::json::Value& v) {
    return quib::read_turn_overrides(v);
  }
};
template <>
struct ArgType<quib::Theme> {
  static constexpr ArgKind kind = ArgKind::Theme;
  static quib::json::Decoded<quib::Theme> read(const quib::json::Value& v) { return quib::read_theme(v); }
};

class Command;

namespace detail {

template <class T>
struct Optional : std::false_type {
  using Value = T;
};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using Value = T;
};

template <class S, class T>
Param describe(const field::Arg<S, T>& f) {
  using V = typename Optional<T>::Value;
  const ArgKind kind = f.choices.empty() ? ArgType<V>::kind : ArgKind::Choice;
  return Param{f.key, kind, Optional<T>::value, f.choices};
}

// Reads one member; false after the failure has been answered.
template <class S, class T>
bool read_field(const field::Arg<S, T>& f, S& args, const ArgReader& reader, const CommandCall&,
                Responder& respond) {
  using V = typename Optional<T>::Value;
  constexpr bool optional = Optional<T>::value;
  auto found = optional ? reader.optional(f.key) : reader.required(f.key);
  if (!found) {
    respond.error(std::move(found).error());
    return false;
  }
  if (*found == nullptr) return true;  // optional and absent
  quib::json::Decoded<V> decoded = [&]() -> quib::json::Decoded<V> {
    if constexpr (std::same_as<V, std::string>) {
      if (!f.choices.empty()) return quib::json::read_choice(**found, f.choices);
    }
    return ArgType<V>::read(**found);
  }();
  if (!decoded) {
    respond.error(reader.fail(f.key, decoded.error()));
    return false;
  }
  args.*f.member = std::move(*decoded);
  return true;
}

template <class S>
bool read_field(const field::Chan<S>& f, S& args, const ArgReader& reader, const CommandCall& call,
                Responder& respond) {
  const std::string_view key = channel_key(f.kind);
  auto found = reader.required(key);
  if (!found) {
    respond.error(std::move(found).error());
    return false;
  }
  auto channel = read_channel(**found, call.channels);
  if (!channel) {
    respond.error(reader.fail(key, channel.error()));
    return false;
  }
  args.*f.member = std::move(*channel);
  return true;
}

template <class S>
bool read_field(const field::App<S>& f, S& args, const ArgReader&, const CommandCall& call, Responder&) {
  args.*f.member = call.app;
  return true;
}

template <class F>
struct IsArg : std::false_type {};
template <class S, class T>
struct IsArg<field::Arg<S, T>> : std::true_type {};
template <class F>
struct IsChan : std::false_type {};
template <class S>
struct IsChan<field::Chan<S>> : std::true_type {};
template <class F>
struct IsApp : std::false_type {};
template <class S>
struct IsApp<field::App<S>> : std::true_type {};

template <class... Fields>
struct StructOf {
  using Type = NoArgs;
};
template <class First, class... Rest>
struct StructOf<First, Rest...> {
  using Type = typename First::Struct;
  static_assert((std::same_as<Type, typename Rest::Struct> && ...),
                "every member of a row belongs to one argument struct");
};

// What the body takes first tells its state use.
template <class F, class S>
constexpr StateUse state_use_of() {
  if constexpr (std::is_invocable_r_v<quib::Result<JsonText>, F&, Session&, S&> ||
                std::is_invocable_r_v<void, F&, Session&, S&, Responder>)
    return StateUse::Required;
  else if constexpr (std::is_invocable_r_v<quib::Result<JsonText>, F&, StartOutcome&, S&>)
    return StateUse::OwnRule;
  else
    return StateUse::None;
}

template <class F, class S>
constexpr bool replies_itself() {
  return std::is_invocable_r_v<void, F&, Session&, S&, Responder> &&
         !std::is_invocable_r_v<quib::Result<JsonText>, F&, Session&, S&>;
}

// Where a call runs after the match: its state, the run time, the row.
struct RunContext {
  const AppState& state;
  quib::TaskRuntime& tasks;
  const Command& command;
};

// Takes the state after the arguments; false after the start-up error has
// been answered.
bool take_state(const RunContext& ctx, StateUse use, std::optional<Session>& session, StartOutcome& startup,
                Responder& respond);

// Answers a body that threw.
void answer_fault(Responder& respond, std::string_view command, const char* what);

template <class S, class F, class... Fields>
void run_row(const RunContext& ctx, CommandCall call, const F& body, const std::tuple<Fields...>& fields);

}  // namespace detail

// A command name: fixed text of 8 to 24 characters, lower-case letters and
// underscores. A malformed name in a row does not compile.
class CommandName {
 public:
  consteval CommandName(const char* text) : text_(text) {  // NOLINT: rows write plain names
    if (text_.size() < 8 || text_.size() > 24) throw "a command name has 8 to 24 characters";
    for (const char c : text_)
      if (c != '_' && (c < 'a' || c > 'z')) throw "a command name has only a-z and _";
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// One row of the registry.
class Command {
 public:
  using Run = std::function<void(const detail::RunContext&, CommandCall)>;

  Command(std::string_view name, RunMode mode, StateUse state, ChannelKind channel, bool app_handle,
          std::vector<Param> params, Run run)
      : name_(name),
        mode_(mode),
        state_(state),
        channel_(channel),
        app_handle_(app_handle),
        params_(std::move(params)),
        run_(std::move(run)) {}

  std::string_view name() const { return name_; }
  RunMode mode() const { return mode_; }
  StateUse state() const { return state_; }
  ChannelKind channel() const { return channel_; }
  bool app_handle() const { return app_handle_; }
  // The JSON arguments in the order they are read; the channel comes after.
  std::span<const Param> params() const { return params_; }

  // Everything of a call after the match, on the calling thread (for
  // TaskWithPool a thread that may block): reads the arguments, takes the
  // state, runs the body and replies.
  void run(const detail::RunContext& ctx, CommandCall call) const { run_(ctx, std::move(call)); }

 private:
  std::string_view name_;
  RunMode mode_;
  StateUse state_;
  ChannelKind channel_;
  bool app_handle_;
  std::vector<Param> params_;
  Run run_;
};

// A row: the name, the run mode, the body and the argument struct's members
// in the order they are read.
template <class F, class... Fields>
Command command(CommandName name, RunMode mode, F body, Fields... fields) {
  using S = typename detail::StructOf<Fields...>::Type;
  constexpr StateUse state = detail::state_use_of<F, S>();
  if constexpr (state == StateUse::None)
    static_assert(std::is_invocable_r_v<quib::Result<JsonText>, F&, S&>,
                  "a body takes (Session&, Args&), (Session&, Args&, "
                  "Responder), (StartOutcome&, Args&) or (Args&)");
  static_assert((0 + ... + detail::IsChan<Fields>::value) <= 1, "a command has at most one channel");

  ChannelKind channel = ChannelKind::None;
  bool app = false;
  std::vector<Param> params;
  (
      [&](const auto& f) {
        using Field = std::remove_cvref_t<decltype(f)>;
        if constexpr (detail::IsArg<Field>::value) params.push_back(detail::describe(f));
        if constexpr (detail::IsChan<Field>::value) channel = f.kind;
        if constexpr (detail::IsApp<Field>::value) app = true;
      }(fields),
      ...);
  auto run = [body = std::move(body), fields = std::tuple<Fields...>(fields...)](
                 const detail::RunContext& ctx, CommandCall call) {
    detail::run_row<S>(ctx, std::move(call), body, fields);
  };
  return Command(name.text(), mode, state, channel, app, std::move(params), std::move(run));
}

namespace detail {

template <class S, class F, class... Fields>
void run_row(const RunContext& ctx, CommandCall call, const F& body, const std::tuple<Fields...>& fields) {
  const Command& row = ctx.command;
  Responder respond(row.name(), std::move(call.reply));
  try {
    S args{};
    const ArgPayload payload = call.payload.bytes    ? ArgPayload::from_bytes()
                               : call.payload.parsed ? ArgPayload::from_parsed(std::move(call.payload.parsed))
                                                     : ArgPayload::from_json_text(call.payload.data);
    const ArgReader reader(row.name(), payload);
    // The members in declared order; the first failure is the reply and the
    // ones after it are not read. The state comes after them.
    const bool read = std::apply(
        [&](const auto&... f) { return (read_field(f, args, reader, call, respond) && ...); }, fields);
    if (!read) return;

    constexpr StateUse state = state_use_of<F, S>();
    std::optional<Session> session;
    StartOutcome startup;
    if (!take_state(ctx, state, session, startup, respond)) return;

    // A TaskWithPool row is already on a thread that may block here (the
    // dispatcher put it on the blocking pool, or its caller's thread may
    // block), so its body runs in place, as the others do: once started it
    // runs to its end even if nobody waits for it any more.
    if constexpr (replies_itself<F, S>()) {
      body(*session, args, std::move(respond));
    } else {
      if constexpr (state == StateUse::Required)
        respond.result(body(*session, args));
      else if constexpr (state == StateUse::OwnRule)
        respond.result(body(startup, args));
      else
        respond.result(body(args));
    }
  } catch (const std::exception& e) {
    answer_fault(respond, row.name(), e.what());
  } catch (...) {
    answer_fault(respond, row.name(), "unknown exception");
  }
}

}  // namespace detail

}  // namespace quibos
