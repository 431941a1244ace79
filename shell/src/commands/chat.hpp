// The Claude chat window's attachment commands and its answers to tool questions.
#pragma once

#include "registry.hpp"

namespace quibos {

// attachment_add, attachment_add_path, attachment_preview and chat_tool_answer.
CommandTable chat_commands();

}  // namespace quibos
