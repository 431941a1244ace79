/*
 * Runs the session's terminals for the page. terminal_spawn starts one and answers with its
 * description, while its output and end travel separately over the channel given in the call; the
 * later commands name the terminal by its numeric id. As the page draws output it reports the
 * bytes through terminal_ack. Most handlers return their reply, but terminal_write keeps a
 * responder and answers later. The history commands work on the session's shell history, not on a
 * terminal.
 */
#include "commands/terminal.hpp"

#include <nlohmann/json.hpp>

#include "session/runtime.hpp"
#include "terminal/control.hpp"
#include "terminal/history.hpp"
#include "terminal/registry.hpp"

namespace quibos {

namespace {

using quib::Result;

// The optional fields reach the spawn request still optional, so absent stays distinct from an
// empty string. The channel is not part of that request; it becomes the event sink.
struct SpawnArgs {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;
  std::optional<std::string> app_id;
  std::optional<std::string> file;
  Channel events;
};

struct WriteArgs {
  std::uint32_t id = 0;
  std::string data;
  bool binary = false;
};

struct ResizeArgs {
  std::uint32_t id = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct IdArgs {
  std::uint32_t id = 0;
};

struct AckArgs {
  std::uint32_t id = 0;
  std::uint64_t bytes = 0;
};

struct HistoryArgs {
  std::uint64_t limit = 0;
};

// The terminal's output and its end, each event one object on the channel.
quib::TerminalEventSink channel_sink(Channel channel) {
  // The sink owns the channel, so the channel lives as long as any holder of the shared pointer.
  // The result of sending is dropped: an event that cannot be delivered raises no error towards
  // the terminal.
  return std::make_shared<const std::function<void(const quib::TerminalEvent&)>>(
      [channel = std::move(channel)](const quib::TerminalEvent& event) {
        (void)channel.send_text(quib::terminal_event_text(event));
      });
}

Result<JsonText> terminal_spawn(Session& session, SpawnArgs& args) {
  quib::SpawnRequest request{args.cols, args.rows, args.cwd, args.app_id, args.file};
  // The channel is moved into the sink, so args.events must not be used after this call. On
  // failure TRY returns the error at once and no description is sent.
  const quib::TerminalInfo info =
      TRY(quib::spawn_terminal(session->terminals(), session->db(), session->apps(), session->root().path,
                               request, channel_sink(std::move(args.events))));
  return json_text(quib::to_json(info));
}

// In its task: the input the terminal takes at once is written here, the
// rest by the terminal's own writer, which replies when the child has read
// it (or the terminal closed first); no worker waits for a slow child.
void terminal_write(Session& session, WriteArgs& args, Responder respond) {
  // The responder moves into the callback, so the return of this handler says nothing about the
  // write. The callback takes one of two branches, null on success or the error's text, so each
  // run replies once.
  quib::write_terminal(session->terminals(), args.id, args.data, args.binary,
                       [respond = std::move(respond)](Result<void> written) mutable {
                         if (written)
                           respond.value(json_null());
                         else
                           respond.error(written.error().display());
                       });
}

Result<JsonText> terminal_resize(Session& session, ResizeArgs& args) {
  // TRY is what carries a failure to the page; without it the null below would report success.
  TRY(quib::resize_terminal(session->terminals(), args.id, args.cols, args.rows));
  return json_null();
}

// Immediate: the page has drawn `bytes` of the terminal's output.
Result<JsonText> terminal_ack(Session& session, AckArgs& args) {
  // There is no error path here: the reply is null whichever id was given.
  quib::acknowledge_terminal_output(session->terminals(), args.id, args.bytes);
  return json_null();
}

Result<JsonText> terminal_status(Session& session, IdArgs& args) {
  return json_text(quib::to_json(TRY(quib::read_terminal_status(session->terminals(), args.id))));
}

Result<JsonText> terminal_close(Session& session, IdArgs& args) {
  TRY(quib::close_terminal(session->terminals(), args.id));
  return json_null();
}

Result<JsonText> terminal_close_all(Session& session, NoArgs&) {
  // Unlike terminal_close, this answers with the value the call returns, and it has no error to
  // pass on.
  return json_text(nlohmann::json(quib::close_all_terminals(session->terminals())));
}

Result<JsonText> terminal_history(Session& session, HistoryArgs& args) {
  return json_text(
      nlohmann::json(quib::read_shell_history(session->layout().terminal_history(), args.limit)));
}

Result<JsonText> terminal_history_clear(Session& session, NoArgs&) {
  // The path must stay the same one terminal_history reads, or clearing would leave the listed
  // entries in place. Clearing also needs the database, which reading does not.
  TRY(quib::clear_shell_history(session->db(), session->layout().terminal_history()));
  return json_null();
}

}  // namespace

CommandTable terminal_commands() {
  // The run mode has to suit the handler: terminal_write, which replies through a responder, is
  // the one Task row, and terminal_ack the one Immediate row. The quoted argument names are the
  // caller's spelling, so appId fills app_id.
  static const Command rows[] = {
      command("terminal_spawn", RunMode::TaskWithPool, terminal_spawn, arg("cols", &SpawnArgs::cols),
              arg("rows", &SpawnArgs::rows), arg("cwd", &SpawnArgs::cwd), arg("appId", &SpawnArgs::app_id),
              arg("file", &SpawnArgs::file), on_event(&SpawnArgs::events)),
      command("terminal_write", RunMode::Task, terminal_write, arg("id", &WriteArgs::id),
              arg("data", &WriteArgs::data), arg("binary", &WriteArgs::binary)),
      command("terminal_resize", RunMode::TaskWithPool, terminal_resize, arg("id", &ResizeArgs::id),
              arg("cols", &ResizeArgs::cols), arg("rows", &ResizeArgs::rows)),
      command("terminal_ack", RunMode::Immediate, terminal_ack, arg("id", &AckArgs::id),
              arg("bytes", &AckArgs::bytes)),
      command("terminal_status", RunMode::TaskWithPool, terminal_status, arg("id", &IdArgs::id)),
      command("terminal_close", RunMode::TaskWithPool, terminal_close, arg("id", &IdArgs::id)),
      command("terminal_close_all", RunMode::TaskWithPool, terminal_close_all),
      command("terminal_history", RunMode::TaskWithPool, terminal_history, arg("limit", &HistoryArgs::limit)),
      command("terminal_history_clear", RunMode::TaskWithPool, terminal_history_clear),
  };
  return rows;
}

}  // namespace quibos
