// The Claude chat window's attachment commands.
#pragma once

#include "registry.hpp"

namespace quibos {

// attachment_add, attachment_add_path and attachment_preview.
CommandTable chat_commands();

}  // namespace quibos
