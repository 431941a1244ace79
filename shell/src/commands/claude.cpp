#include "commands/claude.hpp"

#include <nlohmann/json.hpp>

#include "claude/client.hpp"
#include "claude/models_list.hpp"
#include "session/runtime.hpp"

namespace quibos {

namespace {

struct ModelsArgs {
  bool refresh = false;
};

// Runs in its task, which awaits the models endpoint itself: the settings
// reads and writes around the fetch are short.
void claude_models(Session& session, ModelsArgs& args, Responder respond) {
  auto models = quib::claude::claude_models(session->db(), session->keys(), session->claude(), args.refresh);
  if (!models) return respond.error(models.error().display());
  respond.value(json_text(quib::claude::to_json(*models)));
}

}  // namespace

CommandTable claude_commands() {
  static const Command rows[] = {
      command("claude_models", RunMode::Task, claude_models, arg("refresh", &ModelsArgs::refresh)),
  };
  return rows;
}

}  // namespace quibos
