#include "commands/files.hpp"

#include <nlohmann/json.hpp>

#include "files/context.hpp"
#include "files/entries.hpp"
#include "files/places.hpp"
#include "files/properties.hpp"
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

struct ListArgs {
  std::string path;
  bool show_hidden = false;
};

struct PathArgs {
  std::string path;
};

// On the blocking pool, like every command here that reads the disk.
Result<JsonText> files_list(Session& session, ListArgs& args) {
  return JsonText{quib::json_text_of(TRY(quib::list_folder(session->files(), args.path, args.show_hidden)))};
}

Result<JsonText> files_entry(Session& session, PathArgs& args) {
  return json_text(nlohmann::ordered_json(TRY(quib::entry_of(session->files(), args.path))));
}

Result<JsonText> files_places(Session& session, NoArgs&) {
  return json_text(nlohmann::ordered_json(quib::files_places(session->files())));
}

Result<JsonText> files_properties(Session& session, PathArgs& args) {
  return json_text(nlohmann::ordered_json(TRY(quib::file_properties(session->files(), args.path))));
}

Result<JsonText> files_folder_size(Session&, PathArgs& args) {
  return json_text(nlohmann::ordered_json(TRY(quib::count_folder(args.path))));
}

}  // namespace

CommandTable files_commands() {
  static const Command rows[] = {
      command("files_list", RunMode::TaskWithPool, files_list, arg("path", &ListArgs::path),
              arg("showHidden", &ListArgs::show_hidden)),
      command("files_entry", RunMode::TaskWithPool, files_entry, arg("path", &PathArgs::path)),
      command("files_places", RunMode::TaskWithPool, files_places),
      command("files_properties", RunMode::TaskWithPool, files_properties, arg("path", &PathArgs::path)),
      command("files_folder_size", RunMode::TaskWithPool, files_folder_size, arg("path", &PathArgs::path)),
      command("files_search_cancel", RunMode::Immediate, files_search_cancel),
      command("files_cancel_job", RunMode::Immediate, files_cancel_job, arg("jobId", &CancelJobArgs::job_id)),
  };
  return rows;
}

}  // namespace quibos
