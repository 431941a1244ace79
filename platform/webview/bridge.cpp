// The command bridge: messages from the page, replies and channels.
#include <fmt/format.h>

#include "webview/internal.hpp"
#include "webview/util.hpp"

namespace quib::webview {

// ---- Responder -----------------------------------------------------------

void Responder::State::finish(bool ok, std::string text) {
  if (answered) return;
  answered = true;
  WebKitScriptMessageReply* held_reply = std::exchange(reply, nullptr);
  JSCContext* held_context = std::exchange(context, nullptr);
  // When the App is gone the task never runs and the references are left.
  core->deliver([held_reply, held_context, page = page, ok, text = std::move(text)](App& app) {
    app.impl().flush_page(page);  // channel events sent before the reply arrive first
    if (ok) {
      const Ref<JSCValue> value(jsc_value_new_string(held_context, text.c_str()));
      webkit_script_message_reply_return_value(held_reply, value.get());
    } else {
      webkit_script_message_reply_return_error_message(held_reply, text.c_str());
    }
    webkit_script_message_reply_unref(held_reply);
    g_object_unref(held_context);
  });
}

Responder::Responder(std::unique_ptr<State> state) : state_(std::move(state)) {}

Responder::Responder(Responder&& other) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    Responder dropped(std::move(*this));  // answers what this one held
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_ && !state_->answered) {
    state_->finish(false, fmt::format(Texts::kCommandUnanswered, state_->name));
  }
}

void Responder::ok(std::string json) {
  if (state_) state_->finish(true, std::move(json));
}

void Responder::error(std::string message) {
  if (state_) state_->finish(false, std::move(message));
}

bool Responder::answered() const {
  return !state_ || state_->answered;
}

// ---- Channel -------------------------------------------------------------

bool Channel::send(std::string json) const {
  if (!target_ || !target_->live.load()) return false;
  std::shared_ptr<Target> target = target_;
  const std::uint64_t id = id_;
  return target->core->deliver([target, id, json = std::move(json)](App& app) {
    if (!target->live.load()) return;  // the page reloaded or closed meanwhile
    WindowImpl* window = app.impl().find(target->label);
    if (window && window->page() == target) window->queue_channel(id, json);
  });
}

// ---- Messages from the page ---------------------------------------------

gboolean WindowImpl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto* window = static_cast<WindowImpl*>(self);
  try {
    window->handle_message(value, reply);
  } catch (...) {
    log_failure(*window->app_.core, "bridge message");
  }
  return TRUE;
}

void WindowImpl::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only the program's own page in the top frame knows the secret; a frame
  // or a foreign page in this view does not. The view's address is checked
  // as well, so a page that is not one of the program's is refused even if
  // it learned the secret.
  std::optional<BridgeMessage> message;
  if (jsc_value_is_string(value)) {
    const glib::String text(jsc_value_to_string(value));
    if (text) message = parse_bridge_message(text.get(), app_.secret.size());
  }
  const char* uri = webkit_web_view_get_uri(view_);
  if (closed_ || !bridge_ || !message || !secret_equal(message->secret, app_.secret) || !uri ||
      !is_app_page(uri)) {
    webkit_script_message_reply_return_error_message(reply, std::string(Texts::kRefused).c_str());
    return;
  }
  const char kind = message->kind;
  const std::string& name = message->name;

  auto state = std::make_unique<Responder::State>();
  state->core = app_.core;
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  state->page = page_;
  state->name = name;
  Responder responder(std::move(state));

  if (kind == 'c') {
    CommandCall call{
        name,         std::move(message->args), options_.label, std::move(responder), ChannelFactory(page_),
        app_.handle()};
    bool known = false;
    if (app_.command_handler) {
      try {
        known = app_.command_handler(call);
      } catch (...) {
        log_failure(*app_.core, "command handler");
      }
    }
    if (!known && !call.reply.answered()) call.reply.error(fmt::format(Texts::kCommandNotFound, call.name));
  } else if (kind == 'r') {
    set_ready();
    responder.ok("null");
  } else if (kind == 'w') {
    window_call(name, std::move(responder));
  } else {
    responder.error(std::string(Texts::kRefused));
  }
}

void WindowImpl::window_call(const std::string& name, Responder reply) {
  // Pages may read the window's state and toggle maximise; nothing else.
  if (name == "isMaximized") {
    reply.ok(is_maximized() ? "true" : "false");
  } else if (name == "toggleMaximize") {
    toggle_maximize();
    reply.ok("null");
  } else {
    reply.error(fmt::format(Texts::kUnknownWindowCall, name));
  }
}

}  // namespace quib::webview
