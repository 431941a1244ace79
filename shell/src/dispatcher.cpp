#include "dispatcher.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "base/tasks.hpp"

namespace quibos {

namespace {

constexpr std::string_view kTarget = "quibos_lib::dispatcher";

}  // namespace

JsonText json_null() {
  return JsonText{"null"};
}

JsonText json_text(const nlohmann::json& value) {
  return JsonText{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

JsonText json_text(const nlohmann::ordered_json& value) {
  return JsonText{value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (reply_) error(quib::internal_fault(fmt::format("{} was answered twice", command_)));
    command_ = other.command_;
    reply_ = std::move(other.reply_);
    other.reply_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (reply_) {
    quib::log::error(kTarget, "command {} ended without a reply", command_);
    error(quib::internal_fault(fmt::format("{} ended without a reply", command_)));
  }
}

void Responder::send(Reply reply) {
  if (!reply_) return;  // answered already: a second answer goes nowhere
  ReplyFn deliver = std::move(reply_);
  reply_ = nullptr;
  try {
    deliver(std::move(reply));
  } catch (...) {
    quib::log::error(kTarget, "the reply of {} could not be delivered", command_);
  }
}

void Responder::result(quib::Result<JsonText> result) {
  if (result)
    value(std::move(*result));
  else
    error(result.error().display());
}

const Args::Value& Args::find(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return v;
  throw std::logic_error("argument " + std::string(key) + " is not declared");
}

const nlohmann::json& Args::json(std::string_view key) const {
  return *get<std::shared_ptr<const nlohmann::json>>(key);
}

void HandlerTable::set(std::string_view name, ResultBody body) {
  handlers_[slot(name)] = Handler{std::move(body), nullptr};
}

void HandlerTable::set(std::string_view name, ReplyingBody body) {
  handlers_[slot(name)] = Handler{nullptr, std::move(body)};
}

std::size_t HandlerTable::slot(std::string_view name) const {
  const CommandEntry* entry = find_command(name);
  if (!entry) throw std::logic_error("no command " + std::string(name) + " is registered");
  if (!entry->params) throw std::logic_error("the arguments of " + std::string(name) + " are not declared");
  return command_index(*entry);
}

struct Dispatcher::Shared {
  AppState state;
  quib::TaskRuntime& tasks;
  HandlerTable handlers;
};

namespace {

using quib::json::ArgReader;

// Reads one declared argument.
std::expected<Args::Value, std::string> read_param(const ArgReader& reader, const Param& param) {
  namespace qj = quib::json;
  const auto looked_up = param.optional ? reader.optional(param.key) : reader.required(param.key);
  if (!looked_up) return std::unexpected(looked_up.error());
  const qj::Value* value = *looked_up;
  if (!value) return Args::Value();  // optional and absent
  auto convert = [&](auto decoded) -> std::expected<Args::Value, std::string> {
    if (!decoded) return std::unexpected(reader.fail(param.key, decoded.error()));
    return Args::Value(std::move(*decoded));
  };
  auto widen = [](auto decoded) -> quib::json::Decoded<std::uint64_t> {
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return static_cast<std::uint64_t>(*decoded);
  };
  switch (param.type) {
    case ArgType::Text:
      return convert(qj::read_text(*value));
    case ArgType::Flag:
      return convert(qj::read_flag(*value));
    case ArgType::U16:
      return convert(widen(qj::read_u16(*value)));
    case ArgType::U32:
      return convert(widen(qj::read_u32(*value)));
    case ArgType::U64:
      return convert(qj::read_u64(*value));
    case ArgType::I64:
      return convert(qj::read_i64(*value));
    case ArgType::Number:
      return convert(qj::read_f64(*value));
    case ArgType::Any:
      return Args::Value(std::make_shared<const nlohmann::json>(qj::to_free_value(*value)));
    case ArgType::Texts:
      return convert(qj::read_texts(*value));
    case ArgType::Overrides:
      return convert(qj::read_turn_overrides(*value));
    case ArgType::Choice:
      return convert(qj::read_choice(*value, param.choices));
  }
  return std::unexpected(reader.fail(param.key, "unknown argument type"));
}

// Steps of every command before its body, in the declared order: the JSON
// arguments, the channel, then the state. The first failure is the reply
// and ends the call.
std::optional<Invocation> prepare(const AppState& state, quib::TaskRuntime& tasks, const CommandEntry& entry,
                                  CommandCall& call, Responder& respond) {
  Invocation inv;
  inv.entry = &entry;
  inv.app = std::move(call.app);
  inv.tasks = &tasks;

  const auto payload = call.payload.bytes ? quib::json::ArgPayload::from_bytes()
                                          : quib::json::ArgPayload::from_json_text(call.payload.data);
  const ArgReader reader(entry.name, payload);
  for (const Param& param : *entry.params) {
    auto value = read_param(reader, param);
    if (!value) {
      respond.error(std::move(value).error());
      return std::nullopt;
    }
    inv.args.add(param.key, std::move(*value));
  }
  if (entry.channel != ChannelKind::None) {
    const std::string_view key = channel_key(entry.channel);
    auto value = reader.required(key);
    if (!value) {
      respond.error(std::move(value).error());
      return std::nullopt;
    }
    auto channel = read_channel(**value, call.channels);
    if (!channel) {
      respond.error(reader.fail(key, channel.error()));
      return std::nullopt;
    }
    inv.channel = std::move(*channel);
  }

  if (entry.state != StateUse::None) {
    AppState::Core core = state.core();
    if (auto* runtime = std::get_if<std::shared_ptr<quib::Runtime>>(&core)) {
      inv.runtime = std::move(*runtime);
    } else if (entry.state == StateUse::Required) {
      respond.error(std::get<std::string>(std::move(core)));
      return std::nullopt;
    } else {
      inv.startup_error = std::get<std::string>(std::move(core));
    }
  }
  return inv;
}

void answer_fault(Responder& respond, const CommandEntry& entry, const char* what) {
  quib::log::error(kTarget, "command {} failed inside: {}", entry.name, what);
  respond.error(quib::internal_fault(what));
}

// Runs a result body here and replies with its outcome.
void run_here(const ResultBody& body, Invocation& inv, Responder& respond) {
  try {
    respond.result(body(inv));
  } catch (const std::exception& e) {
    answer_fault(respond, *inv.entry, e.what());
  } catch (...) {
    answer_fault(respond, *inv.entry, "unknown exception");
  }
}

// Everything of a call after the match, on the thread that runs it.
void run_call(const AppState& state, quib::TaskRuntime& tasks, const CommandEntry& entry,
              const Handler& handler, CommandCall call) {
  Responder respond(entry.name, std::move(call.reply));
  std::optional<Invocation> inv;
  try {
    inv = prepare(state, tasks, entry, call, respond);
  } catch (const std::exception& e) {
    answer_fault(respond, entry, e.what());
  } catch (...) {
    answer_fault(respond, entry, "unknown exception");
  }
  if (!inv) return;

  if (handler.replying) {
    inv->respond = std::move(respond);
    try {
      handler.replying(std::move(*inv));
    } catch (const std::exception& e) {
      // A body that threw after taking its invocation has been answered by
      // the dropped responder.
      quib::log::error(kTarget, "command {} failed inside: {}", entry.name, e.what());
    } catch (...) {
      quib::log::error(kTarget, "command {} failed inside", entry.name);
    }
    return;
  }
  if (entry.mode != RunMode::TaskWithPool) {
    run_here(handler.result, *inv, respond);
    return;
  }
  auto responder = std::make_shared<Responder>(std::move(respond));
  tasks.run_blocking<JsonText>(
      [body = handler.result, owned = std::move(*inv)]() mutable { return body(owned); },
      [responder](std::expected<JsonText, std::string> outcome) {
        if (outcome)
          responder->value(std::move(*outcome));
        else
          responder->error(std::move(outcome).error());
      });
}

}  // namespace

Dispatcher::Dispatcher(AppState state, quib::TaskRuntime& tasks, HandlerTable handlers)
    : shared_(std::make_shared<const Shared>(Shared{std::move(state), tasks, std::move(handlers)})) {}

bool Dispatcher::dispatch(CommandCall call) const {
  const CommandEntry* entry = find_command(call.name);
  const Handler* handler = entry ? &shared_->handlers.of(*entry) : nullptr;
  if (!handler || !*handler) {
    Responder(call.name, std::move(call.reply)).error(command_not_found(call.name));
    return false;
  }
  if (entry->mode == RunMode::Immediate) {
    run_call(shared_->state, shared_->tasks, *entry, *handler, std::move(call));
    return true;
  }
  // The call moves into its task unread. Should the run time stop before the
  // task starts, the cancel path answers it.
  auto box = std::make_shared<CommandCall>(std::move(call));
  shared_->tasks.spawn([shared = shared_, entry, handler,
                        box]() { run_call(shared->state, shared->tasks, *entry, *handler, std::move(*box)); },
                       [entry, box](std::string reason) {
                         Responder(entry->name, std::move(box->reply)).error(std::move(reason));
                       });
  return true;
}

}  // namespace quibos
