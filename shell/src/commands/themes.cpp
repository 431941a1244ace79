/*
 * Serves the user's themes from the session's theme store. Listing, saving and importing answer
 * with theme text that quib has already serialised, so it is wrapped or joined here without being
 * parsed again; deleting answers null and exporting answers a path. Deleting and importing also
 * take the session's database.
 */
#include "commands/themes.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "command.hpp"
#include "session/runtime.hpp"
#include "themes/store.hpp"
#include "themes/theme.hpp"

namespace quibos {

namespace {

JsonText theme_reply(const quib::Theme& theme) {
  return JsonText{quib::theme_compact_text(theme)};
}

// On the blocking pool: reads the themes folder afresh.
quib::Result<JsonText> themes_list(Session& session, NoArgs&) {
  const std::vector<quib::Theme> themes = quib::list_themes(session->themes().themes_dir());
  std::string out = "[";
  for (const quib::Theme& theme : themes) {
    // The opening bracket makes the size 1, so the first theme gets no comma: themes A and B give
    // [A,B], and an empty list gives [].
    if (out.size() > 1) out += ',';
    out += quib::theme_compact_text(theme);
  }
  out += ']';
  return JsonText{std::move(out)};
}

struct SaveArgs {
  quib::Theme theme;
};

quib::Result<JsonText> theme_save(Session& session, SaveArgs& args) {
  // The theme is moved out of args, and the reply is built from what save_theme returns, not from
  // what the page sent.
  return theme_reply(TRY(quib::save_theme(session->themes(), std::move(args.theme))));
}

// A theme's id is text. The unnamed namespace keeps this type apart from the terminal commands'
// IdArgs, whose id is a number.
struct IdArgs {
  std::string id;
};

quib::Result<JsonText> theme_delete(Session& session, IdArgs& args) {
  TRY(quib::delete_theme(session->themes(), session->db(), args.id));
  return json_null();
}

struct ImportArgs {
  std::string json;
};

quib::Result<JsonText> theme_import(Session& session, ImportArgs& args) {
  return theme_reply(TRY(quib::import_theme(session->themes(), session->db(), args.json)));
}

quib::Result<JsonText> theme_export(Session& session, IdArgs& args) {
  const std::filesystem::path path = TRY(quib::export_theme(session->themes(), args.id));
  // Going through JSON quotes and escapes the path, so the page receives a valid string even when
  // a folder name contains a quote.
  return json_text(nlohmann::ordered_json(path.string()));
}

}  // namespace

CommandTable themes_commands() {
  static const Command rows[] = {
      command("themes_list", RunMode::TaskWithPool, themes_list),
      command("theme_save", RunMode::TaskWithPool, theme_save, arg("theme", &SaveArgs::theme)),
      command("theme_delete", RunMode::TaskWithPool, theme_delete, arg("id", &IdArgs::id)),
      command("theme_import", RunMode::TaskWithPool, theme_import, arg("json", &ImportArgs::json)),
      command("theme_export", RunMode::TaskWithPool, theme_export, arg("id", &IdArgs::id)),
  };
  return rows;
}

}  // namespace quibos
