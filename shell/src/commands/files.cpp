/*
 * Carries the page's Files calls to quib's file functions and turns what they return into JSON
 * text. A row in files_commands ties a command name to a handler and to the fields of a small
 * argument struct, so a handler starts from a filled struct and the session. TRY hands a failed
 * result straight back to the caller, and what follows it runs only on success. Listing, editing,
 * trash and transfers run as pool tasks and share the state behind session->files(); the two
 * cancel commands run immediately and go through that same state to stop work in progress.
 */
#include "commands/files.hpp"

#include <nlohmann/json.hpp>

#include "apps/for_file.hpp"
#include "files/context.hpp"
#include "files/entries.hpp"
#include "files/naming.hpp"
#include "files/open.hpp"
#include "files/places.hpp"
#include "files/preview.hpp"
#include "files/properties.hpp"
#include "files/remove.hpp"
#include "files/search.hpp"
#include "files/transfer.hpp"
#include "files/trash.hpp"
#include "session/runtime.hpp"

namespace quibos {

namespace {

using quib::Result;

// Immediate: a running name search sees the new generation and stops.
Result<JsonText> files_search_cancel(Session& session, NoArgs&) {
  // Goes through the same files() object that files_search passes to search_files, which is how
  // the two meet. The reply is null whether or not a search was running.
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
  // json_text_of already yields finished text, so it is wrapped in JsonText as it stands and does
  // not pass through json_text. files_preview and files_save_text do the same.
  return JsonText{quib::json_text_of(TRY(quib::list_folder(session->files(), args.path, args.show_hidden)))};
}

Result<JsonText> files_entry(Session& session, PathArgs& args) {
  // ordered_json keeps object keys in the order they were inserted, while plain nlohmann::json
  // sorts them by name. Swapping one for the other changes the text of an object reply: keys
  // inserted as b, a come out as b, a here but as a, b there.
  return json_text(nlohmann::ordered_json(TRY(quib::entry_of(session->files(), args.path))));
}

Result<JsonText> files_places(Session& session, NoArgs&) {
  return json_text(nlohmann::ordered_json(quib::files_places(session->files())));
}

Result<JsonText> files_properties(Session& session, PathArgs& args) {
  return json_text(nlohmann::ordered_json(TRY(quib::file_properties(session->files(), args.path))));
}

// Works from the path alone; the session is unnamed because count_folder takes none of the shared
// file state.
Result<JsonText> files_folder_size(Session&, PathArgs& args) {
  return json_text(nlohmann::ordered_json(TRY(quib::count_folder(args.path))));
}

struct SaveTextArgs {
  std::string path;
  std::string content;
  // An empty optional and a time of 0 are different values, and files_save_text passes either on
  // to save_text unchanged.
  std::optional<std::int64_t> expected_modified;
};

struct SearchArgs {
  std::string dir;
  std::string query;
  bool show_hidden = false;
};

Result<JsonText> files_preview(Session& session, PathArgs& args) {
  return JsonText{quib::json_text_of(TRY(quib::preview_file(session->files(), args.path)))};
}

Result<JsonText> files_thumbnail(Session& session, PathArgs& args) {
  const std::optional<std::string> url = TRY(quib::file_thumbnail(session->files(), args.path));
  // Having no thumbnail is a normal outcome: an empty optional becomes JSON null, while a real
  // failure has already left through TRY.
  return url ? json_text(nlohmann::json(*url)) : json_null();
}

Result<JsonText> files_save_text(Session& session, SaveTextArgs& args) {
  return JsonText{quib::json_text_of(TRY(
      quib::save_text(session->files(), session->db(), args.path, args.content, args.expected_modified)))};
}

Result<JsonText> files_search(Session& session, SearchArgs& args) {
  return json_text(nlohmann::ordered_json(
      TRY(quib::search_files(session->files(), args.dir, args.query, args.show_hidden))));
}

struct CreateArgs {
  std::string parent;
  std::string name;
};

struct RenameArgs {
  std::string path;
  std::string new_name;
};

struct PathsArgs {
  std::vector<std::string> paths;
};

struct IdsArgs {
  std::vector<std::string> ids;
};

// The list is optional here, unlike in IdsArgs, so that a missing list and an empty one stay
// distinct. files_trash_purge hands it on untouched and leaves the meaning of each case to
// purge_trash.
struct PurgeArgs {
  std::optional<std::vector<std::string>> ids;
};

Result<JsonText> files_create_folder(Session& session, CreateArgs& args) {
  return json_text(
      nlohmann::json(TRY(quib::create_folder(session->files(), session->db(), args.parent, args.name))));
}

Result<JsonText> files_create_file(Session& session, CreateArgs& args) {
  return json_text(
      nlohmann::json(TRY(quib::create_file(session->files(), session->db(), args.parent, args.name))));
}

Result<JsonText> files_rename(Session& session, RenameArgs& args) {
  return json_text(
      nlohmann::json(TRY(quib::rename_item(session->files(), session->db(), args.path, args.new_name))));
}

Result<JsonText> files_delete(Session& session, PathsArgs& args) {
  return json_text(
      nlohmann::ordered_json(TRY(quib::delete_paths(session->files(), session->db(), args.paths))));
}

// The TrashHost is asked for on each call, here and in the list, restore and purge handlers, so no
// handler keeps one between calls.
Result<JsonText> files_trash(Session& session, PathsArgs& args) {
  return json_text(nlohmann::json(TRY(
      quib::trash_paths(session->files(), quib::TrashHost::from_environment(), session->db(), args.paths))));
}

Result<JsonText> files_trash_list(Session& session, NoArgs&) {
  return json_text(
      nlohmann::ordered_json(TRY(quib::list_trash(session->files(), quib::TrashHost::from_environment()))));
}

Result<JsonText> files_trash_restore(Session& session, IdsArgs& args) {
  return json_text(nlohmann::json(TRY(
      quib::restore_trash(session->files(), quib::TrashHost::from_environment(), session->db(), args.ids))));
}

Result<JsonText> files_trash_purge(Session& session, PurgeArgs& args) {
  return json_text(nlohmann::json(TRY(
      quib::purge_trash(session->files(), quib::TrashHost::from_environment(), session->db(), args.ids))));
}

struct ExternalArgs {
  std::string url;
};

Result<JsonText> open_external(Session& session, ExternalArgs& args) {
  // TRY comes first so that null is sent only once the opening has succeeded; otherwise the error
  // is the reply. files_open follows the same pattern.
  TRY(quib::open_external(args.url, session->files().openers()));
  return json_null();
}

Result<JsonText> files_apps_for(Session& session, PathArgs& args) {
  return json_text(quib::to_json(TRY(quib::apps_for_file(session->files(), session->apps(), args.path))));
}

Result<JsonText> files_open(Session& session, PathArgs& args) {
  TRY(quib::files_open(session->files(), session->db(), session->reaper(), args.path));
  return json_null();
}

struct OpenWithArgs {
  std::string path;
  std::string app_id;
};

Result<JsonText> files_open_with(Session& session, OpenWithArgs& args) {
  const std::uint32_t pid =
      TRY(quib::files_open_with(session->apps(), session->db(), args.path, args.app_id));
  return json_text(nlohmann::json(pid));
}

struct ConflictsArgs {
  std::vector<std::string> sources;
  std::string dest;
};

struct TransferArgs {
  std::string op;
  std::vector<std::string> sources;
  std::string dest;
  std::string policy;
  Channel on_event;
};

// These arrays have static storage, so a row may refer to them for as long as the program runs.
// The chosen text goes on to quib::files_transfer unchanged, so a new operation or policy must be
// added here and be understood there.
constexpr std::string_view kTransferOps[] = {"copy", "move"};
constexpr std::string_view kConflictPolicies[] = {"replace", "keepBoth", "skip"};

Result<JsonText> files_conflicts(Session& session, ConflictsArgs& args) {
  return json_text(nlohmann::json(TRY(quib::files_conflicts(session->files(), args.sources, args.dest))));
}

// The job's events go to the page in the order they are made.
Result<JsonText> files_transfer(Session& session, TransferArgs& args) {
  // The sink captures its own copy of the channel and so holds no reference into args, which
  // belongs to this call. It drops the result of send, so an event that cannot be delivered does
  // not become an error for the job.
  const Channel channel = args.on_event;
  const quib::FileJobSink sink = [channel](const nlohmann::ordered_json& event) {
    (void)channel.send(event);
  };
  // The fields are filled by position, so op, sources, dest and policy must keep the order in
  // which TransferRequest declares them. Three of them are strings in args, and the compiler may
  // not notice if two change places.
  const quib::TransferRequest request{args.op, args.sources, args.dest, args.policy};
  return json_text(
      nlohmann::ordered_json(TRY(quib::files_transfer(session->files(), session->db(), request, sink))));
}

}  // namespace

// The rows are static: built once, on the first call, and alive until the program ends. The string
// in arg is the page's name for an argument and the member pointer is the field that takes it, so
// showHidden fills ListArgs::show_hidden. The cancel rows are Immediate and need no pool thread,
// which a long search or transfer may be holding.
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
      command("files_preview", RunMode::TaskWithPool, files_preview, arg("path", &PathArgs::path)),
      command("files_thumbnail", RunMode::TaskWithPool, files_thumbnail, arg("path", &PathArgs::path)),
      command("files_save_text", RunMode::TaskWithPool, files_save_text, arg("path", &SaveTextArgs::path),
              arg("content", &SaveTextArgs::content),
              arg("expectedModified", &SaveTextArgs::expected_modified)),
      command("files_search", RunMode::TaskWithPool, files_search, arg("dir", &SearchArgs::dir),
              arg("query", &SearchArgs::query), arg("showHidden", &SearchArgs::show_hidden)),
      command("files_create_folder", RunMode::TaskWithPool, files_create_folder,
              arg("parent", &CreateArgs::parent), arg("name", &CreateArgs::name)),
      command("files_create_file", RunMode::TaskWithPool, files_create_file,
              arg("parent", &CreateArgs::parent), arg("name", &CreateArgs::name)),
      command("files_rename", RunMode::TaskWithPool, files_rename, arg("path", &RenameArgs::path),
              arg("newName", &RenameArgs::new_name)),
      command("files_delete", RunMode::TaskWithPool, files_delete, arg("paths", &PathsArgs::paths)),
      command("files_trash", RunMode::TaskWithPool, files_trash, arg("paths", &PathsArgs::paths)),
      command("files_trash_list", RunMode::TaskWithPool, files_trash_list),
      command("files_trash_restore", RunMode::TaskWithPool, files_trash_restore, arg("ids", &IdsArgs::ids)),
      command("files_trash_purge", RunMode::TaskWithPool, files_trash_purge, arg("ids", &PurgeArgs::ids)),
      command("open_external", RunMode::TaskWithPool, open_external, arg("url", &ExternalArgs::url)),
      command("files_conflicts", RunMode::TaskWithPool, files_conflicts,
              arg("sources", &ConflictsArgs::sources), arg("dest", &ConflictsArgs::dest)),
      command("files_transfer", RunMode::TaskWithPool, files_transfer,
              choice("op", &TransferArgs::op, kTransferOps), arg("sources", &TransferArgs::sources),
              arg("dest", &TransferArgs::dest), choice("policy", &TransferArgs::policy, kConflictPolicies),
              on_event(&TransferArgs::on_event)),
      command("files_apps_for", RunMode::TaskWithPool, files_apps_for, arg("path", &PathArgs::path)),
      command("files_open", RunMode::TaskWithPool, files_open, arg("path", &PathArgs::path)),
      command("files_open_with", RunMode::TaskWithPool, files_open_with, arg("path", &OpenWithArgs::path),
              arg("appId", &OpenWithArgs::app_id)),
  };
  return rows;
}

}  // namespace quibos
