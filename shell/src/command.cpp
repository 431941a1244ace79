/*
 * Gives command.hpp its non-template parts: window services that fail or find nothing unless a
 * handle overrides them, the registry's texts for its enums, and two steps run_row takes around a
 * body. take_state runs once the arguments are read and turns the start-up result into a session,
 * an error text for the body or an error reply. answer_fault ends a call whose body threw. The
 * window services are defined here because command.hpp only forward-declares WindowOptions and
 * Monitor.
 */
#include "command.hpp"

#include "app_state.hpp"
#include "base/logging.hpp"
#include "webview/webview.hpp"

namespace quibos {

std::expected<void, std::string> AppHandle::create_window(const quib::webview::WindowOptions& options) {
  return std::unexpected("no window service for " + options.label);
}

std::expected<void, std::string> AppHandle::set_size(std::string_view label, int, int) {
  return std::unexpected("no window labelled " + std::string(label));
}

std::optional<quib::webview::Monitor> AppHandle::monitor(std::string_view) const {
  return std::nullopt;
}

std::optional<quib::webview::Monitor> AppHandle::primary_monitor() const {
  return std::nullopt;
}

namespace {

constexpr std::string_view kTarget = "quibos_lib::dispatcher";

}  // namespace

// read_field looks the channel up in the arguments by this text, so it must match the page's key
// exactly, capitals included.
std::string_view channel_key(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::OnEvent:
      return "onEvent";
    case ChannelKind::OnProgress:
      return "onProgress";
    case ChannelKind::None:
      break;
  }
  return {};
}

std::string_view arg_kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return "text";
    case ArgKind::Flag:
      return "flag";
    case ArgKind::U16:
      return "u16";
    case ArgKind::U32:
      return "u32";
    case ArgKind::U64:
      return "u64";
    case ArgKind::I64:
      return "i64";
    case ArgKind::Number:
      return "number";
    case ArgKind::Any:
      return "any";
    case ArgKind::Texts:
      return "texts";
    case ArgKind::Overrides:
      return "overrides";
    case ArgKind::Choice:
      return "choice";
    case ArgKind::Theme:
      return "theme";
  }
  return {};
}

std::string_view run_mode_name(RunMode mode) {
  switch (mode) {
    case RunMode::TaskWithPool:
      return "pool";
    case RunMode::Task:
      return "task";
    case RunMode::Immediate:
      return "immediate";
  }
  return {};
}

std::string_view state_use_name(StateUse use) {
  switch (use) {
    case StateUse::None:
      return "none";
    case StateUse::Required:
      return "required";
    case StateUse::OwnRule:
      return "own";
  }
  return {};
}

namespace detail {

// True means the body may run, false that the error has been answered. Under OwnRule a failed
// start-up still gives true, with startup.session empty and startup.error set.
bool take_state(const RunContext& ctx, StateUse use, std::optional<Session>& session, StartOutcome& startup,
                Responder& respond) {
  if (use == StateUse::None) return true;
  AppState::Core core = ctx.state.core();
  if (auto* runtime = std::get_if<std::shared_ptr<quib::Runtime>>(&core)) {
    session.emplace(std::move(*runtime), ctx.tasks);
    if (use == StateUse::OwnRule) {
      startup.session = std::move(session);
      // Moving from an optional leaves it engaged with a moved-from Session, so it is emptied
      // explicitly.
      session.reset();
    }
    return true;
  }
  std::string error = std::get<std::string>(std::move(core));
  if (use == StateUse::Required) {
    respond.error(std::move(error));
    return false;
  }
  startup.error = std::move(error);
  return true;
}

void answer_fault(Responder& respond, std::string_view command, const char* what) {
  quib::log::error(kTarget, "command {} failed inside: {}", command, what);
  respond.error(quib::internal_fault(what));
}

}  // namespace detail

}  // namespace quibos
