// The Claude chat window's commands: attachments, the chat turn (send,
// regenerate, cancel) and its answers to tool questions.
#pragma once

#include "channel.hpp"
#include "chat/events.hpp"
#include "chat/tool_execution.hpp"
#include "registry.hpp"

namespace quibos {

// attachment_add, attachment_add_path, attachment_preview, chat_tool_answer,
// chat_send, chat_regenerate and chat_cancel.
CommandTable chat_commands();

// Sends one chat event to the page as its JSON text; a failed send (the page
// is gone) is ignored and the turn goes on.
void send_chat_event(const Channel& channel, const quib::ChatEvent& event);
// A turn's event sink bound to the page's channel.
quib::ToolEventSink chat_event_sender(Channel channel);

}  // namespace quibos
