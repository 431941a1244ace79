#include "key/vault.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "glib/handles.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

constexpr std::string_view kPassphrase = "correct horse battery";
// 21 bytes: with the tag, 37 bytes of data, whose Base64 ends in "==".
constexpr std::string_view kKey = "sk-ant-test-012345678";

std::string program(const char* name) {
  const glib::String found(g_find_program_in_path(name));
  return found ? found.get() : name;
}

std::string hex(const SecretBytes& bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::string bytes(std::size_t count, unsigned char first = 1) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(first + i));
  return out;
}

// A vault of the written form but with the cheapest costs, so that the table
// below can derive a key for every case.
VaultFile cheap_vault(std::string_view plaintext, std::string_view passphrase) {
  KdfParams params{"argon2id", 8, 1, 1, base64_encode(bytes(16, 0x10))};
  auto key = derive_vault_key(passphrase, params);
  EXPECT_TRUE(key.has_value());
  const std::string nonce = bytes(24, 0x40);
  std::string sealed(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(sealed.data()), &size,
      reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), nullptr, 0, nullptr,
      reinterpret_cast<const unsigned char*>(nonce.data()), key->data());
  return VaultFile{1,
                   "0123456789abcdef",
                   params,
                   "xchacha20poly1305",
                   base64_encode(nonce),
                   base64_encode(sealed),
                   vault_hint(plaintext)};
}

// Everything under a folder, for the check that no secret reached the drive.
std::string all_file_bytes(const std::filesystem::path& root) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file()) all += test::read_file(entry.path());
  return all;
}

TEST(Vault, SealThenOpenRoundTrips) {
  auto sealed = seal_vault(kKey, kPassphrase, "00112233aabbccdd");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
  EXPECT_EQ(sealed->version, 1u);
  EXPECT_EQ(sealed->drive_id, "00112233aabbccdd");
  EXPECT_EQ(sealed->kdf.alg, "argon2id");
  EXPECT_EQ(sealed->kdf.m_kib, 65536u);
  EXPECT_EQ(sealed->kdf.t, 3u);
  EXPECT_EQ(sealed->kdf.p, 1u);
  EXPECT_EQ(base64_decode(sealed->kdf.salt).value_or("").size(), 16u);
  EXPECT_EQ(sealed->kdf.salt.size(), 24u);
  EXPECT_EQ(sealed->cipher, "xchacha20poly1305");
  EXPECT_EQ(base64_decode(sealed->nonce).value_or("").size(), 24u);
  EXPECT_EQ(base64_decode(sealed->data).value_or("").size(), kKey.size() + 16);
  EXPECT_EQ(sealed->hint,
            "\u2026"
            "5678");

  auto opened = open_vault(*sealed, kPassphrase);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->view(), kKey);
  auto wrong = open_vault(*sealed, "correct horse battery ");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "Wrong passphrase.");

  // A fresh salt and nonce for every seal.
  auto again = seal_vault(kKey, kPassphrase, "00112233aabbccdd");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->kdf.salt, sealed->kdf.salt);
  EXPECT_NE(again->nonce, sealed->nonce);
  EXPECT_NE(again->data, sealed->data);
}

TEST(Vault, DerivedKeyEqualsTheArgon2Tool) {
  struct Case {
    std::string passphrase, salt;
    std::uint32_t t, m_kib, p;
  };
  const std::vector<Case> cases = {
      {"pass", "somesalt", 3, 65536, 1},                            // the cost of every written vault
      {"pass", "somesalt", 2, 1024, 4},                             // four lanes, computed on one thread
      {"p\u00e4ssw\u00f6rd \u2713", "sixteen-byte-slt", 1, 64, 4},  // UTF-8 bytes as given
      {" padded ", "a salt that is rather longer than usual", 1, 32, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passphrase + " p=" + std::to_string(c.p));
    auto key = derive_vault_key(c.passphrase, {"argon2id", c.m_kib, c.t, c.p, base64_encode(c.salt)});
    ASSERT_TRUE(key.has_value()) << key.error().display();
    test::ProcessOptions options;
    options.input = c.passphrase;
    auto tool = test::run_process({program("argon2"), c.salt, "-id", "-t", std::to_string(c.t), "-k",
                                   std::to_string(c.m_kib), "-p", std::to_string(c.p), "-l", "32", "-r"},
                                  options);
    ASSERT_EQ(tool.status, 0) << tool.err;
    EXPECT_EQ(hex(*key) + "\n", tool.out);
  }
}

TEST(Vault, FileBytesHaveTheFixedForm) {
  test::TempDir root;
  const auto path = root / "config" / "secrets.vault";
  std::filesystem::create_directories(path.parent_path());
  const VaultFile vault{1,
                        "00112233aabbccdd",
                        {"argon2id", 65536, 3, 1, "AAECAwQFBgcICQoLDA0ODw=="},
                        "xchacha20poly1305",
                        "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZX",
                        "c2VhbGVkIGtleSBhbmQgaXRzIHRhZw==",
                        "\u2026wxyz"};
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"driveId\": \"00112233aabbccdd\",\n"
      "  \"kdf\": {\n"
      "    \"alg\": \"argon2id\",\n"
      "    \"mKib\": 65536,\n"
      "    \"t\": 3,\n"
      "    \"p\": 1,\n"
      "    \"salt\": \"AAECAwQFBgcICQoLDA0ODw==\"\n"
      "  },\n"
      "  \"cipher\": \"xchacha20poly1305\",\n"
      "  \"nonce\": \"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZX\",\n"
      "  \"data\": \"c2VhbGVkIGtleSBhbmQgaXRzIHRhZw==\",\n"
      "  \"hint\": \"\xE2\x80\xA6wxyz\"\n"
      "}";
  EXPECT_EQ(serialize_vault_file(vault), expected);

  const mode_t old_umask = ::umask(0);  // the mode must not depend on a strict umask
  auto written = write_vault_file(path, vault);
  ::umask(old_umask);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(test::read_file(path), expected);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(root / "config" / "secrets.vault.tmp"));

  auto read = read_vault_file(path);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, vault);
}

TEST(Vault, ACrashBeforeTheRenameLeavesTheOldVaultReadable) {
  test::TempDir root;
  const auto path = root / "secrets.vault";
  const auto temporary = root / "secrets.vault.tmp";
  const VaultFile old_vault = cheap_vault(kKey, kPassphrase);
  ASSERT_TRUE(write_vault_file(path, old_vault).has_value());
  VaultFile new_vault = old_vault;
  new_vault.hint = "\u2026new1";

  // The writer dies after the temporary file is complete and synced.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    VaultWriteHooks hooks;
    hooks.before_rename = [] { ::_exit(42); };
    (void)write_vault_file(path, new_vault, hooks);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42);

  auto read = read_vault_file(path);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, old_vault);
  auto opened = open_vault(**read, kPassphrase);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), kKey);
  EXPECT_EQ(test::read_file(temporary), serialize_vault_file(new_vault));

  // The next write clears the leftover and succeeds.
  new_vault.hint = "\u2026new2";
  ASSERT_TRUE(write_vault_file(path, new_vault).has_value());
  EXPECT_FALSE(std::filesystem::exists(temporary));
  read = read_vault_file(path);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, new_vault);
}

TEST(Vault, AFailedWriteLeavesTheTargetUntouched) {
  test::TempDir root;
  const auto path = root / "secrets.vault";
  const auto temporary = root / "secrets.vault.tmp";
  const VaultFile vault = cheap_vault(kKey, kPassphrase);
  ASSERT_TRUE(write_vault_file(path, vault).has_value());
  const std::string before = test::read_file(path);

  // The temporary name is taken by something that cannot be removed.
  test::write_file(temporary / "inside", "x");
  auto blocked = write_vault_file(path, cheap_vault("another key of enough length", kPassphrase));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(blocked.error().display(), "I/O error: File exists (os error 17)");
  EXPECT_EQ(test::read_file(path), before);
  std::filesystem::remove_all(temporary);

  // The rename fails: the target is a folder. The temporary file stays.
  const auto folder_target = root / "folder.vault";
  test::write_file(folder_target / "inside", "x");
  auto renamed = write_vault_file(folder_target, vault);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().display(), "I/O error: Is a directory (os error 21)");
  EXPECT_EQ(test::read_file(root / "folder.vault.tmp"), serialize_vault_file(vault));
}

TEST(Vault, ReadingAMissingFileGivesNoVaultAndOtherFailuresAnIoError) {
  test::TempDir root;
  auto missing = read_vault_file(root / "secrets.vault");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  std::filesystem::create_directories(root / "folder.vault");
  auto folder = read_vault_file(root / "folder.vault");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().display(), "I/O error: Is a directory (os error 21)");
}

TEST(Vault, DamagedVaultsGiveTheirSentences) {
  const VaultFile base = cheap_vault(kKey, kPassphrase);
  using Json = nlohmann::ordered_json;
  using Edit = std::function<std::string()>;
  auto json_edit = [&](std::function<void(Json&)> change) -> Edit {
    return [&base, change] {
      Json json = Json::parse(serialize_vault_file(base));
      change(json);
      return json.dump(2);
    };
  };
  auto text_edit = [&](std::function<std::string(std::string)> change) -> Edit {
    return [&base, change] { return change(serialize_vault_file(base)); };
  };
  auto set = [&](const char* pointer, Json value) {
    return json_edit([pointer, value](Json& json) { json[Json::json_pointer(pointer)] = value; });
  };
  auto set_kdf = [&](std::uint32_t m_kib, std::uint32_t t, std::uint32_t p) {
    return json_edit([=](Json& json) {
      json["kdf"]["mKib"] = m_kib;
      json["kdf"]["t"] = t;
      json["kdf"]["p"] = p;
    });
  };
  auto with_plaintext = [&](std::string plaintext) {
    return json_edit([plaintext](Json& json) { json["data"] = cheap_vault(plaintext, kPassphrase).data; });
  };

  const std::string corrupt = "The key vault file is corrupt.";
  const std::string newer = "This key vault was created by a newer QuibOS.";
  const std::string wrong = "Wrong passphrase.";
  const std::string bad_salt = "corrupt vault (salt)";
  const std::string bad_nonce = "corrupt vault (nonce)";
  const std::string bad_data = "corrupt vault (data)";
  const std::string too_small = "vault parameters: memory cost is too small";
  const std::string opens;  // the key comes out

  struct Case {
    std::string name;
    Edit edit;
    std::string expected;
    std::string passphrase = std::string(kPassphrase);
  };
  std::vector<Case> cases = {
      {"unchanged", text_edit([](std::string s) { return s; }), opens},
      {"empty object", text_edit([](std::string) { return "{}"; }), corrupt},
      {"empty file", text_edit([](std::string) { return ""; }), corrupt},
      {"array", text_edit([](std::string) { return "[]"; }), corrupt},
      {"unknown extra keys", json_edit([](Json& j) {
         j["comment"] = "kept by a newer writer";
         j["kdf"]["pepper"] = 7;
       }),
       opens},
      {"keys in another order", json_edit([](Json& j) {
         Json reordered;
         for (const char* k : {"hint", "data", "nonce", "cipher", "kdf", "driveId", "version"})
           reordered[k] = j[k];
         j = reordered;
       }),
       opens},
      {"duplicate key",
       text_edit([](std::string s) { return s.insert(1, "\n  \"hint\": \"\xE2\x80\xA6x\","); }), corrupt},
      {"duplicate kdf key", text_edit([](std::string s) { return s.insert(s.find("\"t\":"), "\"t\": 1, "); }),
       corrupt},
      {"trailing text", text_edit([](std::string s) { return s + " x"; }), corrupt},
      {"second object", text_edit([](std::string s) { return s + s; }), corrupt},
      {"trailing white space", text_edit([](std::string s) { return s + "\n\t \n"; }), opens},
      {"truncated file", text_edit([](std::string s) { return s.substr(0, s.size() / 2); }), corrupt},
      {"last brace missing", text_edit([](std::string s) { return s.substr(0, s.size() - 1); }), corrupt},
      {"kdf not an object", set("/kdf", Json::array()), corrupt},
      {"driveId a number", set("/driveId", 7), corrupt},
      {"hint null", set("/hint", nullptr), corrupt},
      {"version 2", set("/version", 2), newer},
      {"version 0", set("/version", 0), opens},
      {"version u32 max", set("/version", 4294967295u), newer},
      {"version over 32 bits", set("/version", 4294967296u), corrupt},
      {"version negative", set("/version", -1), corrupt},
      {"version 1.0", set("/version", 1.0), corrupt},
      {"version as text", set("/version", "1"), corrupt},
      {"cipher in capitals", set("/cipher", "XCHACHA20POLY1305"), newer},
      {"other cipher", set("/cipher", "chacha20poly1305"), newer},
      {"newer version before the algorithm", json_edit([](Json& j) {
         j["version"] = 2;
         j["kdf"]["alg"] = "scrypt";
       }),
       newer},
      {"algorithm in other case", set("/kdf/alg", "Argon2id"), "unsupported key derivation Argon2id"},
      {"other algorithm", set("/kdf/alg", "argon2i"), "unsupported key derivation argon2i"},
      {"mKib 8 p 1", set_kdf(8, 1, 1), opens},
      {"mKib 7", set_kdf(7, 1, 1), too_small},
      {"mKib 15 p 2", set_kdf(15, 1, 2), too_small},
      {"mKib 16 p 2 is accepted", set_kdf(16, 1, 2), wrong},  // other costs, other key
      {"t 0", set_kdf(8, 0, 1), "vault parameters: time cost is too small"},
      {"p 0", set_kdf(8, 1, 0), "vault parameters: not enough threads"},
      {"p 16777216", set_kdf(8, 1, 16777216), too_small},
      {"p 16777216 with room", set_kdf(134217728, 1, 16777216), "vault parameters: too many threads"},
      {"mKib above 1 GiB", set_kdf(1048577, 1, 1), "vault parameters: memory cost is too large"},
      {"mKib u32 max", set_kdf(4294967295u, 1, 1), "vault parameters: memory cost is too large"},
      {"t above 64", set_kdf(8, 65, 1), "vault parameters: time cost is too large"},
      {"own checks come first: memory", set_kdf(7, 65, 1), too_small},
      {"own checks come first: time", set_kdf(2000000, 0, 1), "vault parameters: time cost is too small"},
      {"own checks come first: threads", set_kdf(2000000, 1, 0), "vault parameters: not enough threads"},
      {"salt not Base64", set("/kdf/salt", "!!!!"), bad_salt},
      {"data not Base64", set("/data", "%%%%"), bad_data},
      {"nonce not Base64", set("/nonce", "????"), bad_nonce},
      {"salt of 4 bytes", set("/kdf/salt", base64_encode(bytes(4))),
       "key derivation failed: salt is too short"},
      {"salt of 7 bytes", set("/kdf/salt", base64_encode(bytes(7))),
       "key derivation failed: salt is too short"},
      {"empty salt", set("/kdf/salt", ""), "key derivation failed: salt is too short"},
      {"salt of 8 bytes is accepted", set("/kdf/salt", base64_encode(bytes(8))), wrong},
      {"salt of 1000 bytes is accepted", set("/kdf/salt", base64_encode(bytes(1000))), wrong},
      {"nonce of 12 bytes", set("/nonce", base64_encode(bytes(12))), bad_nonce},
      {"nonce of 25 bytes", set("/nonce", base64_encode(bytes(25))), bad_nonce},
      {"data shorter than the tag", set("/data", base64_encode(bytes(15))), wrong},
      {"empty data", set("/data", ""), wrong},
      {"flipped ciphertext bit", json_edit([](Json& j) {
         std::string data = *base64_decode(j["data"].get<std::string>());
         data[0] = static_cast<char>(data[0] ^ 0x01);
         j["data"] = base64_encode(data);
       }),
       wrong},
      {"flipped tag bit", json_edit([](Json& j) {
         std::string data = *base64_decode(j["data"].get<std::string>());
         data.back() = static_cast<char>(data.back() ^ 0x80);
         j["data"] = base64_encode(data);
       }),
       wrong},
      {"plaintext not UTF-8", with_plaintext("sk-ant-\xff\xfe-0123456789"), "corrupt vault (key)"},
      {"plaintext with an overlong form", with_plaintext("sk-ant-\xc0\xaf-0123456789"),
       "corrupt vault (key)"},
      {"plaintext with a surrogate", with_plaintext("sk-ant-\xed\xa0\x80-0123456789"), "corrupt vault (key)"},
      {"wrong passphrase", set("/version", 1), wrong, "correct horse battery staple"},
      {"empty passphrase", set("/version", 1), wrong, ""},
      {"bad salt and bad nonce", json_edit([](Json& j) {
         j["kdf"]["salt"] = "@@@@";
         j["nonce"] = "@@@@";
       }),
       bad_salt},
  };

  // Every required key, missing.
  for (const char* pointer : {"/version", "/driveId", "/kdf", "/cipher", "/nonce", "/data", "/hint",
                              "/kdf/alg", "/kdf/mKib", "/kdf/t", "/kdf/p", "/kdf/salt"}) {
    cases.push_back({std::string("missing ") + pointer, json_edit([pointer](Json& j) {
                       Json::json_pointer p(pointer);
                       j[p.parent_pointer()].erase(p.back());
                     }),
                     corrupt});
  }
  // Base64 that is not in its one canonical form, in each field.
  struct Field {
    const char* pointer;
    std::string error;
  };
  for (const Field& field :
       {Field{"/kdf/salt", bad_salt}, Field{"/nonce", bad_nonce}, Field{"/data", bad_data}}) {
    const std::string good = Json::parse(serialize_vault_file(base))[Json::json_pointer(field.pointer)];
    std::vector<std::pair<std::string, std::string>> variants = {
        {"extra padding", good + "="},
        {"space inside", good.substr(0, 4) + " " + good.substr(4)},
        {"line break at the end", good + "\n"},
        {"URL-safe letter", "-" + good.substr(1)},
    };
    if (good.ends_with("==")) {
      // The last letter before "==" carries four bits that must be zero.
      const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string trailing_bits = good;
      char& last = trailing_bits[good.size() - 3];
      last = alphabet[alphabet.find(last) ^ 1];
      variants.push_back({"non-zero trailing bits", trailing_bits});
      variants.push_back({"padding left out", good.substr(0, good.size() - 2)});
      variants.push_back({"half the padding", good.substr(0, good.size() - 1)});
    }
    for (const auto& [what, text] : variants) {
      cases.push_back({std::string(field.pointer) + ": " + what, set(field.pointer, text), field.error});
    }
  }

  test::TempDir root;
  const auto path = root / "secrets.vault";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(path, c.edit());
    std::string outcome;
    auto read = read_vault_file(path);
    if (!read) {
      outcome = read.error().display();
    } else if (!read->has_value()) {
      outcome = "(no vault)";
    } else {
      auto opened = open_vault(**read, c.passphrase);
      if (!opened) {
        outcome = opened.error().display();
      } else {
        EXPECT_EQ(opened->view(), kKey);
      }
    }
    EXPECT_EQ(outcome, c.expected);
  }
}

TEST(Vault, Base64IsStrict) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases = {
      {"", ""},      {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"QR==", {}},   {"QUJ=", {}},
      {"QQ", {}},    {"QQ=", {}},   {"QQ===", {}},  {"Q===", {}},    {"QUJD\n", {}}, {" QUJD", {}},
      {"QU JD", {}}, {"QUJD=", {}}, {"Q-JD", {}},   {"Q_JD", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode(c.text), c.decoded);
  }
  EXPECT_EQ(base64_encode("ABC"), "QUJD");
  EXPECT_EQ(base64_encode("AB"), "QUI=");
}

TEST(Vault, ApiKeyFormat) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  struct Case {
    std::string key;
    std::string error;  // empty: accepted
  };
  const std::string length = "That doesn't look like an API key (wrong length).";
  const std::string characters = "An API key contains only letters, digits, '-' and '_'.";
  const std::vector<Case> cases = {
      {std::string(20, 'a'), ""},
      {std::string(512, 'Z'), ""},
      {letters, ""},
      {std::string(19, 'a'), length},
      {std::string(513, 'a'), length},
      {"", length},
      {"  \t" + std::string(20, 'k') + "\r\n", ""},
      // U+3000, U+00A0, U+0085, U+000B and U+2028 are white space too.
      {"\u3000\u00a0" + std::string(20, 'k') + "\u0085\v\u2028", ""},
      {"   " + std::string(19, 'k') + "   ", length},
      {std::string(10, 'k') + " " + std::string(10, 'k'), characters},
      {std::string(20, 'k') + "\u00e9", characters},
      {std::string(20, 'k') + ".", characters},
      {std::string(20, 'k') + "\u200b", characters},  // a zero-width space is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto checked = check_api_key_format(c.key);
    EXPECT_EQ(checked ? std::string() : checked.error().display(), c.error);
  }
  EXPECT_EQ(trim_white_space("\u3000 key \u2029"), "key");
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
}

TEST(Vault, HintDriveIdAndNoSecretOnTheDrive) {
  EXPECT_EQ(vault_hint("sk-ant-abcdwxyz"), "\u2026wxyz");
  EXPECT_EQ(vault_hint("ab\u20ac\u00fc\u2713x"), "\u2026\u20ac\u00fc\u2713x");
  EXPECT_EQ(vault_hint("ab"), "\u2026ab");

  const std::string a = new_drive_id();
  const std::string b = new_drive_id();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);

  test::TempDir root;
  auto sealed = seal_vault(kKey, kPassphrase, a);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(write_vault_file(root / "secrets.vault", *sealed).has_value());
  const std::string on_drive = all_file_bytes(root.path());
  EXPECT_NE(on_drive.find(a), std::string::npos);
  EXPECT_EQ(on_drive.find(kKey), std::string::npos);
  EXPECT_EQ(on_drive.find(kPassphrase), std::string::npos);
}

}  // namespace
}  // namespace quib
