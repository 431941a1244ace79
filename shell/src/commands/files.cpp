#include "commands/files.hpp"

#include <nlohmann/json.hpp>

#include "files/context.hpp"
#include "session/runtime.hpp"

namespace quibos {

namespace {

using quib::Result;

// Immediate: a running name search sees the new generation and stops.
Result<JsonText> files_search_cancel(Session& session, NoArgs&) {
  session->files().cancel_search();
  return json_null();
}

struct CancelJobArgs {
  std::uint32_t job_id = 0;
};

// Immediate: true when the job was found and told to stop.
Result<JsonText> files_cancel_job(Session& session, CancelJobArgs& args) {
  return json_text(nlohmann::json(session->files().cancel_job(args.job_id)));
}

}  // namespace

CommandTable files_commands() {
  static const Command rows[] = {
      command("files_search_cancel", RunMode::Immediate, files_search_cancel),
      command("files_cancel_job", RunMode::Immediate, files_cancel_job, arg("jobId", &CancelJobArgs::job_id)),
  };
  return rows;
}

}  // namespace quibos
