/*
 * Turns window requests into operations on registered terminals. Opening gathers the folder,
 * history folder, size and perhaps an application's command into one TerminalRequest and passes it
 * to open_terminal; the later calls look the session up by id and fail when it is unknown. Input
 * goes to the session's writer, while resizing and the foreground query use the primary side under
 * primary_mutex. Status combines that query with what the proc folder tells about the processes.
 */
#include "terminal/control.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "apps/desktop_entries.hpp"
#include "apps/exec_line.hpp"
#include "base/utf8.hpp"
#include "files/paths.hpp"
#include "host/child_env.hpp"
#include "store/activity.hpp"
#include "store/settings.hpp"
#include "terminal/history.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// The kernel ends comm with a line feed, which the trimming removes; a process name can hold
// arbitrary bytes, hence the lossy conversion. A process that is already gone gives no value.
std::optional<std::string> read_comm(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return std::string(trim_white_space(lossy_utf8(text)));
}

}  // namespace

nlohmann::ordered_json to_json(const TerminalStatus& status) {
  using json = nlohmann::ordered_json;
  json out;
  out["id"] = status.id;
  out["running"] = status.running;
  out["foreground"] = status.foreground ? json(*status.foreground) : json(nullptr);
  out["cwd"] = status.cwd ? json(*status.cwd) : json(nullptr);
  return out;
}

std::string terminal_input_bytes(std::string_view data, bool binary) {
  // Without binary the bytes pass through unchanged and unchecked.
  if (!binary) return std::string(data);
  std::string bytes;
  bytes.reserve(data.size());
  for (std::size_t i = 0; i < data.size();) {
    const auto lead = static_cast<unsigned char>(data[i]);
    // The lead byte alone decides the length. For C3 A9 it is 2, the mask 0x7F >> 2 leaves 3, and
    // (3 << 6) | 0x29 gives 0xE9, so two bytes of UTF-8 become the single byte E9.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // A sequence cut off at the end is shortened to what is there, so the loop below never reads
    // past data.
    if (i + length > data.size()) length = data.size() - i;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(data[i + k]) & 0x3F);
    bytes.push_back(c < 256 ? static_cast<char>(c) : '?');
    i += length;
  }
  return bytes;
}

Result<TerminalInfo> spawn_terminal(TerminalRegistry& terminals, Db& db, AppsService& apps,
                                    const fs::path& root, const SpawnRequest& request,
                                    TerminalEventSink sink) {
  TerminalRequest open;
  if (request.cwd) open.cwd = TRY(resolve_folder(*request.cwd)).native();
  // The fallback is true, so a setting that can't be read also leaves history on the drive.
  if (get_bool_setting(db, kHistoryOnDriveKey, true)) open.history_dir = terminal_history_dir(root);
  open.cols = request.cols;
  open.rows = request.rows;

  // Without an application id, request.file is ignored and open.command stays unset.
  if (!request.app_id) {
    TerminalInfo info = TRY(open_terminal(terminals, open, std::move(sink)));
    (void)log_action(db, "user", "terminal.open", fmt::format("{} in {}", info.title, info.cwd), "ok");
    return info;
  }

  const AppInfo app = TRY(find_app(apps, *request.app_id));
  std::vector<std::string> files;
  if (request.file) files.push_back(lossy_utf8(TRY(resolve_user_path(*request.file)).native()));
  std::vector<std::string> words =
      TRY(split_exec_line(app.exec, app.name, app.icon, app.desktop_file, files));
  // Checked before anything is opened, so a missing program gives a message with its name instead
  // of a failed start.
  if (!find_executable(words.front()))
    return fail(CoreError::not_found(fmt::format("program \"{}\" is not installed", words.front())));
  open.command = std::move(words);
  open.title = app.name;
  TerminalInfo info = TRY(open_terminal(terminals, open, std::move(sink)));
  (void)log_action(db, "user", "app.launch", fmt::format("{} (in terminal)", info.title), "ok");
  return info;
}

void write_terminal(TerminalRegistry& terminals, std::uint32_t id, std::string_view data, bool binary,
                    TerminalWriter::Done done) {
  std::string bytes = terminal_input_bytes(data, binary);
  // The limit applies to the converted bytes, so binary input is measured by characters, not by
  // its longer UTF-8 form.
  if (bytes.size() > kMaxTerminalWrite) return done(fail(CoreError::plain(std::string(kPasteTooLarge))));
  auto session = get_terminal(terminals, id);
  if (!session) return done(fail(std::move(session).error()));
  (*session)->writer->write(std::move(bytes), std::move(done));
}

Result<void> resize_terminal(TerminalRegistry& terminals, std::uint32_t id, std::uint16_t cols,
                             std::uint16_t rows) {
  auto session = TRY(get_terminal(terminals, id));
  std::lock_guard lock(session->primary_mutex);
  // Pty::resize takes rows before columns, the reverse of this function's parameters.
  if (auto resized = session->primary->resize(clamp_cells(rows), clamp_cells(cols)); !resized)
    return fail(CoreError::unavailable(fmt::format("resize failed: {}", resized.error().io_error().text())));
  return {};
}

Result<TerminalStatus> read_terminal_status(TerminalRegistry& terminals, std::uint32_t id,
                                            const fs::path& proc) {
  auto session = TRY(get_terminal(terminals, id));
  TerminalStatus status;
  status.id = id;
  status.running = !session->child->ended.load();
  std::optional<pid_t> leader;
  {
    // The lock covers only the terminal query; the slower reads under proc happen after it is
    // released.
    std::lock_guard lock(session->primary_mutex);
    leader = session->primary->foreground_group();
  }
  // A shell that leads its own process group has that group's id as its pid. With shell 4100 at
  // its prompt the group is 4100 and foreground stays absent; while it runs an editor in group
  // 4200, the name comes from 4200/comm.
  if (status.running && leader && static_cast<std::uint32_t>(*leader) != session->pid)
    status.foreground = read_comm(proc / std::to_string(*leader) / "comm");
  if (session->pid) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(proc / std::to_string(*session->pid) / "cwd", ec);
    // A link that can't be read leaves cwd absent and the status still succeeds.
    if (!ec) status.cwd = lossy_utf8(target.native());
  }
  return status;
}

}  // namespace quib
