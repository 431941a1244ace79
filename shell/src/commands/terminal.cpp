#include "commands/terminal.hpp"

#include "session/runtime.hpp"
#include "terminal/registry.hpp"

namespace quibos {

namespace {

using quib::Result;

struct AckArgs {
  std::uint32_t id = 0;
  std::uint64_t bytes = 0;
};

// Immediate: the page has drawn `bytes` of the terminal's output.
Result<JsonText> terminal_ack(Session& session, AckArgs& args) {
  quib::acknowledge_terminal_output(session->terminals(), args.id, args.bytes);
  return json_null();
}

}  // namespace

CommandTable terminal_commands() {
  static const Command rows[] = {
      command("terminal_ack", RunMode::Immediate, terminal_ack, arg("id", &AckArgs::id),
              arg("bytes", &AckArgs::bytes)),
  };
  return rows;
}

}  // namespace quibos
