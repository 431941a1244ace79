#include "key/key_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "key/vault.hpp"
#include "session_bus.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

constexpr std::string_view kKey = "sk-ant-api03-session-key-0123456789abcdef";
constexpr std::string_view kPassphrase = "a passphrase of mine";
constexpr std::string_view kOtherKey = "sk-ant-api03-another-drive-ABCDEFGHIJ";
constexpr std::string_view kOtherPassphrase = "the other drive's words";

// Every file under a folder, run together.
std::string all_file_bytes(const std::filesystem::path& root) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file()) all += test::read_file(entry.path());
  return all;
}

// A portable root with its config folder.
struct Drive {
  test::TempDir root{"quib-root"};
  std::filesystem::path vault_path() const { return root / "config" / "secrets.vault"; }
  Drive() { std::filesystem::create_directories(root / "config"); }

  std::string drive_id() const {
    auto read = read_vault_file(vault_path());
    return read && *read ? (*read)->drive_id : std::string();
  }
  // Neither the key nor a passphrase appears anywhere under the root.
  void expect_no_secrets() const {
    const std::string all = all_file_bytes(root.path());
    for (std::string_view secret : {kKey, kPassphrase, kOtherKey, kOtherPassphrase})
      EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
};

std::string key_text(const Result<Secret>& key) {
  return key ? std::string(key->view()) : key.error().display();
}

KeyStatus status_of(bool vault, bool unlocked, std::optional<std::string> source, bool remembered,
                    bool available, std::optional<std::string> hint) {
  return KeyStatus{vault, unlocked, std::move(source), remembered, available, std::move(hint)};
}

const std::string kHint =
    "\u2026"
    "cdef";

TEST(KeyState, StatusJsonHasItsKeysInOrder) {
  EXPECT_EQ(key_status_json(status_of(true, true, "keyring", true, false, kHint)).dump(),
            "{\"vault\":true,\"unlocked\":true,\"source\":\"keyring\",\"rememberedHere\":true,"
            "\"keyringAvailable\":false,\"hint\":\"\u2026cdef\"}");
  EXPECT_EQ(key_status_json(KeyStatus{}).dump(),
            "{\"vault\":false,\"unlocked\":false,\"source\":null,\"rememberedHere\":false,"
            "\"keyringAvailable\":false,\"hint\":null}");
}

TEST(KeyState, SetUpUnlockAndLock) {
  test::SessionBus bus(test::SessionBus::Secrets::None);
  ASSERT_EQ(bus.problem(), "");
  Drive drive;
  KeyVault vault(drive.vault_path());

  EXPECT_EQ(key_text(require_api_key(vault)), "Add your Anthropic API key in Settings \u2192 Claude first.");
  EXPECT_EQ(key_status(vault), KeyStatus{});

  // The key is stored without the white space around it.
  auto set_up = setup_key(vault, " \t" + std::string(kKey) + "\u3000\n", kPassphrase, false);
  ASSERT_TRUE(set_up.has_value()) << set_up.error().display();
  EXPECT_EQ(*set_up, status_of(true, true, "vault", false, false, kHint));
  EXPECT_EQ(key_text(require_api_key(vault)), kKey);
  auto on_drive = open_vault(**read_vault_file(vault.path()), kPassphrase);
  ASSERT_TRUE(on_drive.has_value());
  EXPECT_EQ(on_drive->view(), kKey);
  EXPECT_EQ(drive.drive_id().size(), 16u);

  EXPECT_EQ(lock_key(vault), status_of(true, false, std::nullopt, false, false, kHint));
  lock_api_key(vault);  // locking a locked vault does nothing
  EXPECT_EQ(key_text(require_api_key(vault)), "Unlock your API key first.");

  for (std::string_view passphrase : {std::string_view("a passphrase of mine "), std::string_view("")}) {
    auto refused = unlock_key(vault, passphrase);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Wrong passphrase.");
  }
  auto unlocked = unlock_key(vault, kPassphrase);
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().display();
  EXPECT_EQ(*unlocked, status_of(true, true, "vault", false, false, kHint));

  // A copy handed out stays with its holder when the vault locks.
  auto held = require_api_key(vault);
  lock_api_key(vault);
  EXPECT_EQ(key_text(held), kKey);

  drive.expect_no_secrets();
}

TEST(KeyState, SetUpRefusesBadInputBeforeWritingAnything) {
  test::SessionBus bus(test::SessionBus::Secrets::None);
  ASSERT_EQ(bus.problem(), "");
  Drive drive;
  KeyVault vault(drive.vault_path());
  struct Case {
    std::string key, passphrase, error;
  };
  const std::vector<Case> cases = {
      {"sk-short", std::string(kPassphrase), "That doesn't look like an API key (wrong length)."},
      {"sk-ant-api03-has a space-0123456789", std::string(kPassphrase),
       "An API key contains only letters, digits, '-' and '_'."},
      {std::string(kKey), "seven c", "Use a passphrase of at least 8 characters."},
      // Seven characters in fourteen bytes.
      {std::string(kKey), "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "Use a passphrase of at least 8 characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.passphrase);
    auto result = setup_key(vault, c.key, c.passphrase, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_FALSE(std::filesystem::exists(vault.path()));
  }
  // Eight characters, counted as characters, pass; spaces count too.
  auto eight = setup_key(vault, kKey, "\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9", false);
  EXPECT_TRUE(eight.has_value());
}

TEST(KeyState, ASecondSetUpKeepsTheDriveIdUnlessTheVaultIsUnreadable) {
  test::SessionBus bus(test::SessionBus::Secrets::None);
  ASSERT_EQ(bus.problem(), "");
  Drive drive;
  KeyVault vault(drive.vault_path());
  ASSERT_TRUE(setup_key(vault, kKey, kPassphrase, false).has_value());
  const std::string first_id = drive.drive_id();

  ASSERT_TRUE(setup_key(vault, kOtherKey, kOtherPassphrase, false).has_value());
  EXPECT_EQ(drive.drive_id(), first_id);
  EXPECT_EQ(key_text(require_api_key(vault)), kOtherKey);
  auto old_passphrase = unlock_key(vault, kPassphrase);
  ASSERT_FALSE(old_passphrase.has_value());
  EXPECT_EQ(old_passphrase.error().display(), "Wrong passphrase.");

  test::write_file(vault.path(), "{}");
  ASSERT_TRUE(setup_key(vault, kKey, kPassphrase, false).has_value());
  EXPECT_EQ(drive.drive_id().size(), 16u);
  EXPECT_NE(drive.drive_id(), first_id);
  drive.expect_no_secrets();
}

TEST(KeyState, AnUnreadableVaultShowsAsNoVault) {
  test::SessionBus bus(test::SessionBus::Secrets::None);
  ASSERT_EQ(bus.problem(), "");
  Drive drive;
  KeyVault vault(drive.vault_path());
  ASSERT_TRUE(setup_key(vault, kKey, kPassphrase, false).has_value());
  const std::string sealed = test::read_file(vault.path());
  lock_api_key(vault);

  for (const std::string& damaged : {std::string("{}"), sealed.substr(0, sealed.size() / 2)}) {
    SCOPED_TRACE(damaged);
    test::write_file(vault.path(), damaged);
    EXPECT_EQ(key_status(vault), KeyStatus{});
    EXPECT_EQ(key_text(require_api_key(vault)),
              "Add your Anthropic API key in Settings \u2192 Claude first.");
    for (auto result : {unlock_key(vault, kPassphrase), remember_key_here(vault, false)}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), "The key vault file is corrupt.");
    }
    unlock_from_keyring(vault);
    EXPECT_FALSE(key_status(vault).unlocked);
  }
}

TEST(KeyState, UnlockAndRememberNeedAVaultAndAKey) {
  test::SessionBus bus(test::SessionBus::Secrets::None);
  ASSERT_EQ(bus.problem(), "");
  Drive drive;
  KeyVault vault(drive.vault_path());
  auto unlock = unlock_key(vault, kPassphrase);
  ASSERT_FALSE(unlock.has_value());
  EXPECT_EQ(unlock.error().display(), "No API key has been set up on this drive yet.");
  auto remember = remember_key_here(vault, true);
  ASSERT_FALSE(remember.has_value());
  EXPECT_EQ(remember.error().display(), "No API key has been set up yet.");

  ASSERT_TRUE(setup_key(vault, kKey, kPassphrase, false).has_value());
  lock_api_key(vault);
  remember = remember_key_here(vault, true);
  ASSERT_FALSE(remember.has_value());
  EXPECT_EQ(remember.error().display(), "Unlock the key first.");
}

TEST(KeyState, ForgetRemovesTheVaultAndLocks) {
  test::SessionBus bus(test::SessionBus::Secrets::None);
  ASSERT_EQ(bus.problem(), "");
  Drive drive;
  KeyVault vault(drive.vault_path());
  ASSERT_TRUE(setup_key(vault, kKey, kPassphrase, false).has_value());
  // What a write that died before its rename leaves behind.
  test::write_file(vault_temporary_path(vault.path()), test::read_file(vault.path()));

  auto forgotten = forget_key(vault);
  ASSERT_TRUE(forgotten.has_value()) << forgotten.error().display();
  EXPECT_EQ(*forgotten, KeyStatus{});
  EXPECT_FALSE(std::filesystem::exists(vault.path()));
  EXPECT_FALSE(std::filesystem::exists(vault_temporary_path(vault.path())));
  EXPECT_EQ(key_text(require_api_key(vault)), "Add your Anthropic API key in Settings \u2192 Claude first.");
  EXPECT_TRUE(forget_key(vault).has_value());  // nothing left: still fine

  // A vault path that cannot be removed reports the I/O error.
  std::filesystem::create_directories(vault.path() / "inside");
  auto blocked = forget_key(vault);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().display(), "I/O error: Is a directory (os error 21)");
}

TEST(KeyState, RememberedKeyUnlocksTheNextSession) {
  test::SessionBus bus(test::SessionBus::Secrets::GnomeKeyring);
  ASSERT_EQ(bus.problem(), "");
  Drive drive;
  {
    KeyVault vault(drive.vault_path());
    auto set_up = setup_key(vault, kKey, kPassphrase, true);
    ASSERT_TRUE(set_up.has_value()) << set_up.error().display();
    EXPECT_EQ(*set_up, status_of(true, true, "vault", true, true, kHint));
  }
  // Remembered, the key is still not in the clear in the keyring's files or
  // its log.
  const std::string keyring_side = all_file_bytes(bus.keyring_home()) + bus.keyring_log();
  EXPECT_EQ(keyring_side.find(kKey), std::string::npos);
  EXPECT_EQ(keyring_side.find(kPassphrase), std::string::npos);
  {
    // A new session on this computer: unlocked from the keyring at start.
    KeyVault vault(drive.vault_path());
    EXPECT_EQ(key_status(vault), status_of(true, false, std::nullopt, true, true, kHint));
    unlock_from_keyring(vault);
    EXPECT_EQ(key_status(vault), status_of(true, true, "keyring", true, true, kHint));
    EXPECT_EQ(key_text(require_api_key(vault)), kKey);

    // Remembering again keeps the source; not remembering removes the entry.
    EXPECT_EQ(remember_key_here(vault, true).value_or(KeyStatus{}).source, "keyring");
    auto unremembered = remember_key_here(vault, false);
    ASSERT_TRUE(unremembered.has_value());
    EXPECT_EQ(*unremembered, status_of(true, true, "keyring", false, true, kHint));
  }
  {
    KeyVault vault(drive.vault_path());
    unlock_from_keyring(vault);
    EXPECT_FALSE(key_status(vault).unlocked);
    ASSERT_TRUE(unlock_key(vault, kPassphrase).has_value());
    auto remembered = remember_key_here(vault, true);
    ASSERT_TRUE(remembered.has_value());
    EXPECT_EQ(*remembered, status_of(true, true, "vault", true, true, kHint));
    // A set-up without "remember" forgets this computer's entry.
    ASSERT_TRUE(setup_key(vault, kKey, kPassphrase, false).has_value());
    EXPECT_FALSE(key_status(vault).remembered_here);
  }
  drive.expect_no_secrets();
}

TEST(KeyState, ForgetRemovesOnlyThisDrivesEntry) {
  test::SessionBus bus(test::SessionBus::Secrets::GnomeKeyring);
  ASSERT_EQ(bus.problem(), "");
  Drive first, second;
  KeyVault first_vault(first.vault_path());
  KeyVault second_vault(second.vault_path());
  ASSERT_TRUE(setup_key(first_vault, kKey, kPassphrase, true).has_value());
  ASSERT_TRUE(setup_key(second_vault, kOtherKey, kOtherPassphrase, true).has_value());
  const std::string first_id = first.drive_id();
  const std::string second_id = second.drive_id();
  ASSERT_NE(first_id, second_id);

  auto forgotten = forget_key(first_vault);
  ASSERT_TRUE(forgotten.has_value());
  EXPECT_EQ(*forgotten, status_of(false, false, std::nullopt, false, true, std::nullopt));
  EXPECT_FALSE(keyring_api_key(first_id).has_value());
  auto other = keyring_api_key(second_id);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->view(), kOtherKey);
  EXPECT_TRUE(key_status(second_vault).remembered_here);
  first.expect_no_secrets();
  second.expect_no_secrets();
}

TEST(KeyState, WithoutASecretServiceTheKeyStaysLockedSilently) {
  test::SessionBus bus(test::SessionBus::Secrets::None);
  ASSERT_EQ(bus.problem(), "");
  Drive drive;
  KeyVault vault(drive.vault_path());
  test::StderrCapture stderr_capture;

  // Remembering fails, but the new vault is written and its key held, so
  // memory and drive agree.
  auto set_up = setup_key(vault, kKey, kPassphrase, true);
  ASSERT_FALSE(set_up.has_value());
  EXPECT_EQ(set_up.error().display(), "Not available on this system: this computer has no keyring service");
  EXPECT_EQ(key_status(vault), status_of(true, true, "vault", false, false, kHint));
  auto remember = remember_key_here(vault, true);
  ASSERT_FALSE(remember.has_value());
  EXPECT_EQ(remember.error().display(), "Not available on this system: this computer has no keyring service");

  KeyVault next_session(drive.vault_path());
  unlock_from_keyring(next_session);
  EXPECT_EQ(key_status(next_session), status_of(true, false, std::nullopt, false, false, kHint));
  EXPECT_EQ(stderr_capture.finish(), "");
}

TEST(KeyState, SetUpsAtTheSameTimeLeaveVaultAndMemoryAgreeing) {
  test::SessionBus bus(test::SessionBus::Secrets::None);
  ASSERT_EQ(bus.problem(), "");
  Drive drive;
  KeyVault vault(drive.vault_path());
  Result<KeyStatus> first = fail(CoreError::plain("not run")), second = first;
  std::thread a([&] { first = setup_key(vault, kKey, kPassphrase, false); });
  std::thread b([&] { second = setup_key(vault, kOtherKey, kOtherPassphrase, false); });
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(second.has_value()) << second.error().display();

  // Whichever came last is both on the drive and in memory.
  const std::string held = key_text(require_api_key(vault));
  const auto file = read_vault_file(vault.path());
  ASSERT_TRUE(file.has_value() && file->has_value());
  const std::string_view passphrase = held == kKey ? kPassphrase : kOtherPassphrase;
  auto opened = open_vault(**file, passphrase);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->view(), held);
  EXPECT_FALSE(std::filesystem::exists(vault_temporary_path(vault.path())));
  drive.expect_no_secrets();
}

}  // namespace
}  // namespace quib
