/*
 * Creates, lists, estimates, copies, deletes and restores backups for the page. Each command body
 * takes what it needs from the session, lets the quib::backup functions do the work and turns the
 * outcome into JSON; a failed TRY returns at once and becomes the error reply. Creating, the
 * automatic check and restoring hold the same lock while they work, so they run one after another.
 * Creating and restoring also stream throttled progress to the page.
 */
#include "commands/backup.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "backup/auto.hpp"
#include "backup/create.hpp"
#include "backup/list.hpp"
#include "backup/restore.hpp"
#include "chat/tool_requests.hpp"
#include "host/mounts.hpp"
#include "key/key_state.hpp"
#include "plugins/grants.hpp"
#include "plugins/packages.hpp"
#include "session/runtime.hpp"
#include "store/activity.hpp"

namespace quibos {

// The `include` argument: an object of the five flags.
template <>
struct ArgType<quib::backup::Include> {
  // The kind only labels the argument in the registry, where include is listed as "any";
  // read_include decides what is accepted.
  static constexpr ArgKind kind = ArgKind::Any;
  static quib::json::Decoded<quib::backup::Include> read(const quib::json::Value& v) {
    return quib::backup::read_include(v);
  }
};

namespace {

using quib::Result;
namespace backup = quib::backup;

// What the page is sent of a backup's progress: every report but the
// "files" and "unpacking" ones that come closer than 120 ms to the last.
backup::ProgressFn progress_sink(Channel channel) {
  // Held by shared pointer so that copies of the callback keep one common throttle instead of each
  // timing its own reports.
  auto throttle = std::make_shared<backup::ProgressThrottle>();
  return [channel = std::move(channel), throttle](const backup::BackupProgress& progress) {
    if (throttle->admit(progress)) (void)channel.send(backup::progress_json(progress));
  };
}

struct CreateArgs {
  backup::Include include;
  std::string note;
  Channel on_progress;
};

Result<JsonText> backup_create(Session& session, CreateArgs& args) {
  const bool fat32 = quib::is_fat_filesystem(session->boot().storage);
  const std::lock_guard running(session->backup_lock());
  // A failure returns here, so the activity log gets an "ok" entry only for a backup that was
  // made.
  auto info = TRY(backup::create_backup(session->layout(), session->db(), args.include, "manual", args.note,
                                        fat32, progress_sink(args.on_progress)));
  (void)quib::log_action(session->db(), "user", "backup.create", info.name, "ok");
  return json_text(backup::backup_info_json(info));
}

Result<JsonText> backups_list(Session& session, NoArgs&) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& info : backup::list_backups(session->layout()))
    list.push_back(backup::backup_info_json(info));
  return json_text(list);
}

Result<JsonText> backup_estimate(Session& session, NoArgs&) {
  const bool fat32 = quib::is_fat_filesystem(session->boot().storage);
  std::optional<std::uint64_t> free_bytes;
  // When the disk space cannot be read, free_bytes stays empty and the estimate goes on without
  // it.
  if (const auto space = quib::disk_space(session->root().path)) free_bytes = space->free_bytes;
  return json_text(backup::estimate_json(
      backup::estimate_backup(session->layout(), session->db().path(), free_bytes, fat32)));
}

struct PathArgs {
  std::string path;
};

Result<JsonText> backup_copy_to_files(Session& session, PathArgs& args) {
  const auto found = TRY(backup::find_backup(session->layout(), args.path));
  return json_text(nlohmann::ordered_json(TRY(backup::copy_backup_to_files(session->layout(), found))));
}

Result<JsonText> backup_delete(Session& session, PathArgs& args) {
  const auto found = TRY(backup::find_backup(session->layout(), args.path));
  // errno is read straight after the failed unlink, before another call can overwrite it.
  if (::unlink(found.c_str()) != 0) return quib::fail(quib::CoreError::io_errno(errno));
  (void)quib::log_action(session->db(), "user", "backup.delete", args.path, "ok");
  return json_null();
}

Result<JsonText> backup_auto_check(Session& session, NoArgs&) {
  const bool fat32 = quib::is_fat_filesystem(session->boot().storage);
  const std::lock_guard running(session->backup_lock());
  const auto made = TRY(backup::run_auto_backup(session->layout(), session->db(), fat32));
  // Having made no backup is a success answered with null; a failure has already left through TRY
  // as an error.
  return json_text(made ? backup::backup_info_json(*made) : nlohmann::ordered_json(nullptr));
}

struct RestoreArgs {
  std::string path;
  Channel on_progress;
};

Result<JsonText> backup_restore(Session& session, RestoreArgs& args) {
  const auto busy = quib::CoreError::plain("Stop Claude first: a reply or computer task is still running.");
  // The three busy checks come before the lock, so a busy session is refused without first waiting
  // for a running backup to finish.
  if (session->computer().status().active) return quib::fail(busy);
  // The deadline is the current time, so a reply still running leads to a refusal, not a wait.
  if (!session->running_replies().wait_idle(std::chrono::steady_clock::now())) return quib::fail(busy);
  if (session->files().running_jobs() > 0)
    return quib::fail(quib::CoreError::plain("Wait for the copy or move in Files to finish first."));
  const bool fat32 = quib::is_fat_filesystem(session->boot().storage);
  const std::lock_guard running(session->backup_lock());
  // The after hook locks the API key and drops remembered approvals, staged plugins and file
  // grants, so these do not carry over past the restore. It holds session by reference, which is
  // valid because run_row keeps the Session until this body returns.
  const backup::RestoreHooks hooks{.after =
                                       [&session] {
                                         quib::lock_api_key(session->keys());
                                         session->tool_requests().forget_remembered_approvals("");
                                         quib::clear_plugin_staging(session->plugins());
                                         quib::clear_file_grants(session->plugins());
                                       },
                                   .step = session->restore_step_hook()};
  const auto result = TRY(backup::restore_backup(session->layout(), session->db(), args.path, fat32,
                                                 progress_sink(args.on_progress), hooks));
  return json_text(backup::restore_result_json(result));
}

}  // namespace

CommandTable backup_commands() {
  // Built once, on the first call, and kept until the program ends. Members are read in the order
  // given: if include and note are both malformed, only the error for include is answered and the
  // body does not run.
  static const Command rows[] = {
      command("backup_create", RunMode::TaskWithPool, backup_create, arg("include", &CreateArgs::include),
              arg("note", &CreateArgs::note), on_progress(&CreateArgs::on_progress)),
      command("backups_list", RunMode::TaskWithPool, backups_list),
      command("backup_estimate", RunMode::TaskWithPool, backup_estimate),
      command("backup_copy_to_files", RunMode::TaskWithPool, backup_copy_to_files,
              arg("path", &PathArgs::path)),
      command("backup_delete", RunMode::TaskWithPool, backup_delete, arg("path", &PathArgs::path)),
      command("backup_auto_check", RunMode::TaskWithPool, backup_auto_check),
      command("backup_restore", RunMode::TaskWithPool, backup_restore, arg("path", &RestoreArgs::path),
              on_progress(&RestoreArgs::on_progress)),
  };
  return rows;
}

}  // namespace quibos
