/*
 * Turns an Exec line into command words in two passes: `tokenize` undoes the quoting, then
 * `split_exec_line` fills in the field codes token by token. Splitting comes first so that a space
 * in a file's or application's name can't make extra words. The `quoted` mark is carried into the
 * second pass because a file must not be put inside a longer word that had quotes.
 */
#include "apps/exec_line.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace quib {

namespace {

struct Token {
  std::string text;
  bool quoted = false;  // some part of it was inside quotes
};

// The code point at `i` of valid text and its length in bytes; a byte that
// begins no sequence counts as itself.
char32_t code_point(std::string_view text, std::size_t i, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text is read as one byte, so the loop below stays inside
  // the view.
  if (i + length > text.size()) length = 1;
  if (length == 1) return lead;
  // The mask keeps the lead byte's payload bits: for C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 | 0x29
  // gives U+00E9.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return c;
}

// False when a quote is still open at the end. An opening quote starts a token even with nothing
// in it, so `""` yields an empty word, and `a"b c"d` yields the single token `ab cd`.
bool tokenize(std::string_view exec, std::vector<Token>& tokens) {
  bool started = false;
  bool in_quotes = false;
  Token token;
  for (std::size_t i = 0; i < exec.size();) {
    std::size_t length = 1;
    const char32_t c = code_point(exec, i, length);
    const std::string_view piece = exec.substr(i, length);
    i += length;
    if (!in_quotes) {
      if (is_white_space(c)) {
        if (started) tokens.push_back(std::move(token));
        token = Token{};
        started = false;
      } else if (c == '"') {
        in_quotes = true;
        started = true;
        token.quoted = true;
      } else {
        started = true;
        token.text.append(piece);
      }
      continue;
    }
    if (c == '"') {
      in_quotes = false;
    } else if (c == '\\' && i < exec.size() &&
               (exec[i] == '"' || exec[i] == '$' || exec[i] == '\\' || exec[i] == '`')) {
      token.text.push_back(exec[i]);
      ++i;
    } else {
      token.text.append(piece);
    }
  }
  if (in_quotes) return false;
  if (started) tokens.push_back(std::move(token));
  return true;
}

}  // namespace

Result<std::vector<std::string>> split_exec_line(std::string_view exec, std::string_view name,
                                                 const std::optional<std::string>& icon,
                                                 const std::filesystem::path& desktop_file,
                                                 const std::vector<std::string>& files) {
  std::vector<Token> tokens;
  if (!tokenize(exec, tokens))
    return fail(CoreError::plain(fmt::format("unterminated quote in Exec line of {}", name)));

  std::vector<std::string> words;
  bool used = false;
  for (const Token& token : tokens) {
    const std::string& t = token.text;
    if (t == "%f" || t == "%u") {
      if (!files.empty()) {
        words.push_back(files.front());
        used = true;
      }
    } else if (t == "%F" || t == "%U") {
      words.insert(words.end(), files.begin(), files.end());
      used = used || !files.empty();
    } else if (t == "%i") {
      if (icon) {
        words.emplace_back("--icon");
        words.push_back(*icon);
      }
    } else if (t == "%d" || t == "%D" || t == "%n" || t == "%N" || t == "%v" || t == "%m") {
      // Deprecated codes: nothing.
    } else if (t.empty()) {
      words.emplace_back();
    } else if (t.starts_with("@@")) {
      // Such words stay only when there are files: without any, `@@u %U @@` adds no words at all.
      if (!files.empty()) words.push_back(t);
    } else {
      // Codes inside a longer word: `--file=%f` with the single file /a gives `--file=/a`; with
      // two files it gives `--file=` and, if no other code used them, both follow as words of
      // their own. Codes not handled here, and a lone `%` at the end, are dropped.
      std::string word;
      for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '%') {
          word.push_back(t[i]);
          continue;
        }
        if (i + 1 == t.size()) break;
        const char code = t[++i];
        if (code == '%') {
          word.push_back('%');
        } else if (code == 'c') {
          word.append(name);
        } else if (code == 'k') {
          word.append(desktop_file.native());
        } else if ((code == 'f' || code == 'u') && files.size() == 1 && !token.quoted) {
          word.append(files.front());
          used = true;
        }
      }
      words.push_back(std::move(word));
    }
  }
  // Checked before the unused files are appended, so that one of them can't become the program
  // when the line itself gives none.
  if (words.empty() || words.front().empty())
    return fail(CoreError::plain(fmt::format("empty Exec line for {}", name)));
  if (!files.empty() && !used) words.insert(words.end(), files.begin(), files.end());
  return words;
}

}  // namespace quib
