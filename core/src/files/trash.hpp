// The Trash: the user's freedesktop.org Trash folders, shared with the
// host's own file managers. The home trash ($XDG_DATA_HOME/Trash) holds what
// lives on the home trash's own file system; every other volume has its
// top-directory trash (<top>/.Trash/<uid> when <top>/.Trash is a real,
// sticky folder, else <top>/.Trash-<uid>). Each holds files/ with the items
// and info/ with one "<name>.trashinfo" per item: its percent-encoded
// original Path (relative to the volume's top in a top-directory trash) and
// its local DeletionDate.
//
// Trash folders count only as real folders (never a link) of the user; a
// shared .Trash only with its sticky bit. An item of the QuibOS drive never
// leaves the drive; an item of any other volume whose Trash cannot be used
// goes to the home trash, copied there and then removed (a copy that fails
// is taken away again and the item stays), and comes back the same way. A .trashinfo file is outside input: a
// Path with a ".." name is never restored, a relative one never leaves its volume, and nothing is restored
// into QuibOS's own data. Plain synchronous work for the blocking pool.
#pragma once

#include <sys/types.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "files/context.hpp"
#include "store/db.hpp"

namespace quib {

// The user's side of the Trash.
struct TrashHost {
  // $XDG_DATA_HOME/Trash (an absolute XDG_DATA_HOME), else
  // $HOME/.local/share/Trash; none without either.
  std::optional<std::filesystem::path> home_trash;
  uid_t uid = 0;  // the real user id

  // From this process's environment and real user id.
  static TrashHost from_environment();
};

// One item of the Trash as the pages get it.
struct TrashItem {
  std::string id;             // the full path of its .trashinfo file
  std::string name;           // the last name of its original path
  std::string original_path;  // its original folder joined with the name
  std::int64_t deleted_at = 0;
  std::optional<bool> is_dir;         // none when the trashed item cannot be examined
  std::optional<std::uint64_t> size;  // not for folders
};

// id, name, originalPath, deletedAt, isDir, size in this order.
void to_json(nlohmann::ordered_json& out, const TrashItem& item);

// "This drive has no usable Trash (it may be read-only). Use “Delete
// permanently” instead."
CoreError no_usable_trash();

// The portable drive's own Trash, made before any item of the drive moves:
// for the first path on the drive, unless the home folder is on the drive
// too or the drive has a real, sticky .Trash, <drive>/.Trash-<uid> with
// files/ and info/ is made (0700) or checked; the no-usable-Trash error when
// that fails or finds anything but real folders of the user.
Result<void> ensure_drive_trash(const FilesService& files, const TrashHost& host,
                                const std::vector<std::filesystem::path>& resolved);

// The command files_trash: every path checked first (path rules, "Couldn't
// move to the Trash “{}”: …", the protection), the drive's Trash made, then
// each item moved in order; the first failure ends it with "Trash: {}.".
// Writes "file.trash" in every case ("failed" or "ok"); gives the count.
Result<std::uint64_t> trash_paths(const FilesService& files, const TrashHost& host, Db& db,
                                  const std::vector<std::string>& paths);

// The command files_trash_list: every item of every Trash folder of the
// user, newest first (items of one second in the folders' order, each
// folder's items by name).
Result<std::vector<TrashItem>> list_trash(const FilesService& files, const TrashHost& host);

// The command files_trash_restore: the listed items with those ids, put back
// where they came from (their folder made again when gone), refusing twins,
// collisions and QuibOS's own data. Writes "file.restore"; gives the number
// of selected items.
Result<std::uint64_t> restore_trash(const FilesService& files, const TrashHost& host, Db& db,
                                    const std::vector<std::string>& ids);

// The command files_trash_purge: the listed items with those ids (every item
// when none are given) deleted for good. Writes "file.purge"; gives the
// number of items.
Result<std::uint64_t> purge_trash(const FilesService& files, const TrashHost& host, Db& db,
                                  const std::optional<std::vector<std::string>>& ids);

}  // namespace quib
