// The theme record: its strict reading with the place of the first problem,
// its written forms, validation's rules in their order, and the built-ins.
#include "themes/theme.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quib {
namespace {

// A valid dark theme the cases below change one thing of.
Theme base_theme() {
  // White on black has the highest possible contrast, 21 to 1, so a row that changes another field
  // cannot trip the colour rules by accident. The id is empty, which validation lets pass.
  return Theme{1, "", "Night", "dark", "#000000", "#ffffff", "#8b5cf6", 0.62, 28, "aurora", false};
}

// Needed for letters of more than one byte, which std::string(n, c) cannot repeat: repeat("é", 40)
// is 40 letters in 80 bytes, and tells a limit on letters from one on bytes.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Themes, ValidationChecksEachRuleInOrderAndCleans) {
  // `change` edits a fresh base theme. `error` is compared as the whole sentence, so a row also
  // shows which rule spoke first when several are broken.
  struct Case {
    const char* what;
    std::function<void(Theme&)> change;
    std::optional<std::string> error;                   // the sentence, or none when it passes
    std::function<void(const Theme&)> check = nullptr;  // what the cleaned record holds
  };
  const std::string name_error(theme_text::kName);
  // Names are trimmed first and stripped of control characters second: in "\x07 Bell" the control
  // hides the blank from the trimming, so " Bell" keeps it. The contrast limit lies above 4.69,
  // the ratio of #777777 on black, which is refused. A malformed wallpaper is no error: it is
  // dropped, and a well-formed name the program does not know is kept.
  const std::vector<Case> cases = {
      {"40 two-byte letters pass", [](Theme& t) { t.name = repeat("é", 40); }, std::nullopt,
       [](const Theme& t) { EXPECT_EQ(t.name, repeat("é", 40)); }},
      {"41 letters fail", [](Theme& t) { t.name = std::string(41, 'a'); }, name_error},
      {"only blanks fail", [](Theme& t) { t.name = " \t "; }, name_error},
      {"only control characters fail", [](Theme& t) { t.name = "\x07\x7f"; }, name_error},
      {"controls inside go after the trimming",
       [](Theme& t) {
         // The literal is split because a hex escape takes in as many hex digits as follow: in
         // "\x07Bell" the B and the e would become part of the number.
         t.name =
             " \x07"
             "Bell\x07 ";
       },
       std::nullopt, [](const Theme& t) { EXPECT_EQ(t.name, "Bell"); }},
      {"a blank shielded by a control stays", [](Theme& t) { t.name = "\x07 Bell"; }, std::nullopt,
       [](const Theme& t) { EXPECT_EQ(t.name, " Bell"); }},
      {"Unicode white space is trimmed", [](Theme& t) { t.name = "\u3000Sea\u00a0\u2003"; }, std::nullopt,
       [](const Theme& t) { EXPECT_EQ(t.name, "Sea"); }},
      {"a C1 control is removed", [](Theme& t) { t.name = "Se\u0085a"; }, std::nullopt,
       [](const Theme& t) { EXPECT_EQ(t.name, "Sea"); }},
      {"format version 0 becomes 1", [](Theme& t) { t.format_version = 0; }, std::nullopt,
       [](const Theme& t) { EXPECT_EQ(t.format_version, 1u); }},
      {"format version 2 is newer", [](Theme& t) { t.format_version = 2; },
       std::string(theme_text::kNewerVersion)},
      {"the name is checked before the version",
       [](Theme& t) {
         // Both fields are wrong, and the sentence for the name has to win.
         t.name = "";
         t.format_version = 2;
       },
       name_error},
      {"mode is case-sensitive", [](Theme& t) { t.mode = "Dark"; }, std::string(theme_text::kMode)},
      {"mode is not trimmed", [](Theme& t) { t.mode = "dark "; }, std::string(theme_text::kMode)},
      {"colours are lower-cased",
       [](Theme& t) {
         // Lower-casing must come with acceptance, not refusal. The mode changes as well, because
         // black text on white would fail the rule for dark themes.
         t.background = "#FFFFFF";
         t.text = "#000000";
         t.accent = "#8B5CF6";
         t.mode = "light";
       },
       std::nullopt,
       [](const Theme& t) {
         EXPECT_EQ(t.background, "#ffffff");
         EXPECT_EQ(t.accent, "#8b5cf6");
       }},
      {"a leading blank is no colour", [](Theme& t) { t.background = " #000000"; },
       "background must be a colour like #1a2b3c"},
      {"three digits are no colour", [](Theme& t) { t.background = "#000"; },
       "background must be a colour like #1a2b3c"},
      {"the # is required", [](Theme& t) { t.background = "000000"; },
       "background must be a colour like #1a2b3c"},
      {"with two bad colours the background is named",
       [](Theme& t) {
         // Text is no colour either; the sentence names the background because it is checked
         // first.
         t.background = "#zzzzzz";
         t.text = "white";
       },
       "background must be a colour like #1a2b3c"},
      {"a bad text colour", [](Theme& t) { t.text = "#ffffffff"; }, "text must be a colour like #1a2b3c"},
      {"a bad accent", [](Theme& t) { t.accent = "#8b5cfg"; }, "accent must be a colour like #1a2b3c"},
      {"a swapped dark theme fails the style rule, not contrast",
       [](Theme& t) {
         // Swapping the two leaves the contrast at 21 to 1, so the refusal can come from the dark
         // style rule alone: the text has to be lighter than the background.
         t.background = "#ffffff";
         t.text = "#000000";
       },
       std::string(theme_text::kDark)},
      {"equal colours fail a dark theme on style",
       [](Theme& t) {
         // Equal colours break two rules, style and contrast at 1 to 1. Getting the style sentence
         // shows that style is checked first.
         t.background = "#777777";
         t.text = "#777777";
       },
       std::string(theme_text::kDark)},
      {"equal colours fail a light theme on contrast",
       [](Theme& t) {
         // The same grey pair passes the light style rule and is stopped by contrast. The two
         // style rules are therefore not mirror images: equal colours fail the dark one but not
         // the light one.
         t.mode = "light";
         t.background = "#777777";
         t.text = "#777777";
       },
       std::string(theme_text::kContrast)},
      {"a dark text on a light theme's dark background", [](Theme& t) { t.mode = "light"; },
       std::string(theme_text::kLight)},
      {"grey on black is too weak", [](Theme& t) { t.text = "#777777"; }, std::string(theme_text::kContrast)},
      {"glass 0.3 passes", [](Theme& t) { t.glass_opacity = 0.3; }, std::nullopt},
      {"glass 1 passes", [](Theme& t) { t.glass_opacity = 1; }, std::nullopt},
      {"glass 0.29 fails", [](Theme& t) { t.glass_opacity = 0.29; }, std::string(theme_text::kGlass)},
      {"glass above 1 fails", [](Theme& t) { t.glass_opacity = 1.01; }, std::string(theme_text::kGlass)},
      {"glass NaN fails", [](Theme& t) { t.glass_opacity = std::nan(""); }, std::string(theme_text::kGlass)},
      {"blur 60 passes", [](Theme& t) { t.blur = 60; }, std::nullopt},
      {"blur 61 fails", [](Theme& t) { t.blur = 61; }, std::string(theme_text::kBlur)},
      {"a known wallpaper stays", [](Theme& t) { t.wallpaper = "dune"; }, std::nullopt,
       [](const Theme& t) { EXPECT_EQ(t.wallpaper, "dune"); }},
      {"a well-formed unknown wallpaper stays", [](Theme& t) { t.wallpaper = "sunset"; }, std::nullopt,
       [](const Theme& t) { EXPECT_EQ(t.wallpaper, "sunset"); }},
      {"punctuation the rule allows", [](Theme& t) { t.wallpaper = "a-b.c:D9"; }, std::nullopt,
       [](const Theme& t) { EXPECT_EQ(t.wallpaper, "a-b.c:D9"); }},
      {"a blank drops the wallpaper", [](Theme& t) { t.wallpaper = "my dune"; }, std::nullopt,
       [](const Theme& t) { EXPECT_EQ(t.wallpaper, std::nullopt); }},
      {"an empty wallpaper is dropped", [](Theme& t) { t.wallpaper = ""; }, std::nullopt,
       [](const Theme& t) { EXPECT_EQ(t.wallpaper, std::nullopt); }},
      {"41 characters are dropped", [](Theme& t) { t.wallpaper = std::string(41, 'a'); }, std::nullopt,
       [](const Theme& t) { EXPECT_EQ(t.wallpaper, std::nullopt); }},
      {"a slash is dropped", [](Theme& t) { t.wallpaper = "dune/x"; }, std::nullopt,
       [](const Theme& t) { EXPECT_EQ(t.wallpaper, std::nullopt); }},
      {"a non-ASCII letter is dropped", [](Theme& t) { t.wallpaper = "düne"; }, std::nullopt,
       [](const Theme& t) { EXPECT_EQ(t.wallpaper, std::nullopt); }},
      {"builtin becomes false", [](Theme& t) { t.builtin = true; }, std::nullopt,
       [](const Theme& t) { EXPECT_FALSE(t.builtin); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each row, so a change cannot carry over into the next.
    Theme theme = base_theme();
    c.change(theme);
    const Result<Theme> valid = validate_theme(theme);
    if (c.error) {
      ASSERT_FALSE(valid);
      // A refusal is a plain error whose display is the bare sentence, with no prefix such as the
      // "I/O error: " of a failed write.
      EXPECT_EQ(valid.error().kind(), CoreError::Kind::Plain);
      EXPECT_EQ(valid.error().display(), *c.error);
    } else {
      ASSERT_TRUE(valid) << valid.error().display();
      // Rows without a check claim no more than that the theme passes.
      if (c.check) c.check(*valid);
    }
  }
}

TEST(Themes, ReadingPlacesTheFirstProblem) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a missing key is placed at the object's end", R"({"name":"x"})",
       "missing field `mode` at line 1 column 12"},
      {"a repeated key", R"({"name":"x","name":"y"})", "duplicate field `name` at line 1 column 18"},
      {"a fraction for blur",
       R"({"name":"x","mode":"dark","background":"#000000","text":"#ffffff","accent":"#8b5cf6",
"glassOpacity":0.6,"blur":2.5})",
       "invalid type: floating point `2.5`, expected u32 at line 2 column 29"},
      {"a negative format version", R"({"formatVersion": -1, "name":"x"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"a number for the name", "{\n  \"name\": 5\n}",
       "invalid type: integer `5`, expected a string at line 2 column 11"},
      {"a list for the wallpaper", R"({"wallpaper": ["a", "b"]})",
       "invalid type: sequence, expected a string at line 1 column 24"},
      {"not an object", "[1, 2]", "invalid type: sequence, expected struct Theme at line 1 column 6"},
      {"text after the object", R"({"name":"x"} x)", "trailing characters at line 1 column 14"},
      {"cut short", R"({"name":)", "EOF while parsing a value at line 1 column 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reading checks the JSON and the types of the fields; the rules for their values belong to
    // validate_theme. Its error is plain text, to which import adds its own prefix.
    const json::Decoded<Theme> read = parse_theme(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(Themes, ReadingFillsOptionalKeysAndIgnoresOthers) {
  // formatVersion, id and wallpaper may be absent and become 1, an empty string and none. The
  // value of `builtin` is not even checked for its type, and unknown keys are passed over. The
  // whole number 1 is accepted for the opacity.
  const json::Decoded<Theme> read = parse_theme(
      R"({"name":"Sea","mode":"light","background":"#FFFFFF","text":"#000000","accent":"#123456",)"
      R"("glassOpacity":1,"blur":0,"builtin":"not even a flag","extra":[{}]})");
  ASSERT_TRUE(read) << read.error();
  // The upper-case colours come back as given: cleaning is left to validation.
  EXPECT_EQ(*read,
            (Theme{1, "", "Sea", "light", "#FFFFFF", "#000000", "#123456", 1.0, 0, std::nullopt, false}));

  const json::Decoded<Theme> given = parse_theme(
      R"({"formatVersion":0,"id":"sea","name":"Sea","mode":"dark","background":"#000000","text":"#ffffff",)"
      R"("accent":"#123456","glassOpacity":0.5,"blur":3,"wallpaper":null,"builtin":true})");
  ASSERT_TRUE(given) << given.error();
  // A given 0 is kept here, unlike an absent key, which reads as 1; it is validation that turns 0
  // into 1.
  EXPECT_EQ(given->format_version, 0u);
  EXPECT_EQ(given->id, "sea");
  EXPECT_EQ(given->wallpaper, std::nullopt);
  // The text says true, yet a theme read from a file does not become a built-in.
  EXPECT_FALSE(given->builtin);
}

TEST(Themes, WritersGiveBothFormsInDeclaredOrder) {
  Theme theme{1, "sea", "Sea “blue”", "dark", "#000000", "#ffffff", "#8b5cf6", 1.0, 0, std::nullopt, false};
  EXPECT_EQ(theme_pretty_text(theme),
            "{\n"
            "  \"formatVersion\": 1,\n"
            "  \"id\": \"sea\",\n"
            "  \"name\": \"Sea “blue”\",\n"
            "  \"mode\": \"dark\",\n"
            "  \"background\": \"#000000\",\n"
            "  \"text\": \"#ffffff\",\n"
            "  \"accent\": \"#8b5cf6\",\n"
            "  \"glassOpacity\": 1.0,\n"
            "  \"blur\": 0,\n"
            "  \"wallpaper\": null,\n"
            "  \"builtin\": false\n"
            "}");
  theme.glass_opacity = 0.62;
  theme.wallpaper = "dune";
  // The writers give the flag as it stands in the record; it is reading and validation that reset
  // it.
  theme.builtin = true;
  EXPECT_EQ(
      theme_compact_text(theme),
      R"({"formatVersion":1,"id":"sea","name":"Sea “blue”","mode":"dark","background":"#000000",)"
      R"("text":"#ffffff","accent":"#8b5cf6","glassOpacity":0.62,"blur":0,"wallpaper":"dune","builtin":true})");

  // These values have no short exact decimal: 0.1 + 0.2 needs all of 0.30000000000000004. The
  // writer must give enough digits for the very same double to come back, which is why the
  // comparison allows no tolerance.
  for (const double glass : {0.1 + 0.2, 0.7, 1.0 / 3.0}) {
    SCOPED_TRACE(glass);
    theme.glass_opacity = glass;
    const json::Decoded<Theme> back = parse_theme(theme_pretty_text(theme));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->glass_opacity, glass);
  }
  // JSON has no way to write infinity, so null takes its place and the text stays valid JSON.
  theme.glass_opacity = std::numeric_limits<double>::infinity();
  EXPECT_NE(theme_compact_text(theme).find(R"("glassOpacity":null,)"), std::string::npos);
}

TEST(Themes, LuminanceAndContrastFollowTheWcagFormula) {
  EXPECT_DOUBLE_EQ(relative_luminance("#000000"), 0.0);
  EXPECT_DOUBLE_EQ(relative_luminance("#ffffff"), 1.0);
  // 0x0a / 255 = 0.0392 lies on the linear side of the 0.03928 knee.
  EXPECT_DOUBLE_EQ(relative_luminance("#0a0000"), 0.2126 * (10.0 / 255.0) / 12.92);
  // The three weights add up to 1, so a grey has the luminance of a single channel: ((0.50196 +
  // 0.055) / 1.055) ^ 2.4 is about 0.21586. The tolerance matches the five digits written here.
  EXPECT_NEAR(relative_luminance("#808080"), 0.21586, 1e-5);
  // The ratio is (1.0 + 0.05) / (0.0 + 0.05) = 21. The lighter colour goes on top whichever
  // argument it is, so both orders agree, and digits in upper case are accepted.
  EXPECT_DOUBLE_EQ(contrast_ratio("#000000", "#FFFFFF"), 21.0);
  EXPECT_DOUBLE_EQ(contrast_ratio("#ffffff", "#000000"), 21.0);
  EXPECT_DOUBLE_EQ(contrast_ratio("#123456", "#123456"), 1.0);
}

TEST(Themes, BuiltInsAreTheSevenRecordsAndPassValidation) {
  struct Row {
    const char* id;
    const char* name;
    const char* mode;
    const char* background;
    const char* text;
    const char* accent;
    double glass;
    std::uint32_t blur;
    const char* wallpaper;
  };
  // The order counts as well as the content: records are compared by position, and the first one,
  // "midnight", is what the theme in use falls back to when it is deleted.
  const std::vector<Row> rows = {
      {"midnight", "Midnight", "dark", "#060509", "#e4e2ee", "#8b5cf6", 0.62, 28, "aurora"},
      {"graphite", "Graphite", "dark", "#0a0a0b", "#e6e6e9", "#38bdf8", 0.7, 24, "void"},
      {"deep-sea", "Deep sea", "dark", "#03101a", "#dbeaf3", "#22d3ee", 0.6, 30, "horizon"},
      {"ember", "Ember", "dark", "#0e0705", "#f1e4dc", "#f97316", 0.64, 28, "nebula"},
      {"daylight", "Daylight", "light", "#f4f3f8", "#1c1a26", "#7c3aed", 0.72, 30, "daybreak"},
      {"paper", "Paper", "light", "#f6f1e7", "#2a241b", "#b45309", 0.8, 20, "dune"},
      {"high-contrast", "High contrast", "dark", "#000000", "#ffffff", "#facc15", 1.0, 0, "void"},
  };
  const std::vector<Theme> builtins = builtin_themes();
  EXPECT_EQ(builtins, builtin_themes());
  // Has to stop the test on a mismatch, because the loop below uses the index of `rows` on
  // `builtins`.
  ASSERT_EQ(builtins.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.id);
    const Theme expected{1,        r.id,    r.name, r.mode,      r.background, r.text,
                         r.accent, r.glass, r.blur, r.wallpaper, true};
    EXPECT_EQ(builtins[i], expected);
    EXPECT_TRUE(is_builtin_theme_id(r.id));
    Result<Theme> valid = validate_theme(builtins[i]);
    ASSERT_TRUE(valid) << valid.error().display();
    Theme unchanged = expected;
    // Validation may change nothing but this flag, so the built-ins must already be in cleaned
    // form, with trimmed names and lower-case colours.
    unchanged.builtin = false;
    EXPECT_EQ(*valid, unchanged);
  }
  // The id must match as a whole; a user copy that merely starts with a built-in's id can still be
  // saved and deleted.
  EXPECT_FALSE(is_builtin_theme_id("midnight-2"));
}

TEST(Themes, SlugsAndIds) {
  // After lower-casing, a run of characters other than ASCII letters and digits becomes one
  // hyphen, with none at the start and none for a trailing run: "  Sea -- 2  " gives "sea-2" and
  // "Café" gives "caf". If nothing is left, the slug is "theme". In the cut example, 31 letters, a
  // hyphen and "b" make 33 bytes, and the cut at 32 takes off the "b".
  const std::vector<std::pair<std::string, std::string>> slugs = {
      {"Ocean Blue!!", "ocean-blue"},
      {"--", "theme"},
      {"日本", "theme"},
      {"Café", "caf"},
      {"  Sea -- 2  ", "sea-2"},
      {std::string(40, 'Q'), std::string(32, 'q')},
      // Cut at 32 bytes, even when that leaves a hyphen at the end.
      {std::string(31, 'a') + " b", std::string(31, 'a') + "-"},
      // Full lower-casing: the Kelvin sign becomes an ASCII k, Σ a non-ASCII σ.
      {"\u212Aelvin", "kelvin"},
      {"ΣEA", "ea"},
      {"Midnight (mine)", "midnight-mine"},
  };
  for (const auto& [name, slug] : slugs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(theme_slug(name), slug);
  }

  // Ids may have 48 bytes where a slug stops at 32, which leaves room for a number such as "-2"
  // behind the longest slug. Dots and slashes are refused, so an id stays a single file name
  // within the themes folder.
  const std::vector<std::pair<std::string, bool>> ids = {
      {"ocean-blue-2", true},
      {std::string(48, 'a'), true},
      {"", false},
      {std::string(49, 'a'), false},
      {"Ocean", false},
      {"../x", false},
      {"a_b", false},
      {"a.json", false},
  };
  for (const auto& [id, valid] : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(is_valid_theme_id(id), valid);
  }
}

}  // namespace
}  // namespace quib
