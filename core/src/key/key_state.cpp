#include "key/key_state.hpp"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "key/vault.hpp"

namespace quib {

namespace {

std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// The vault as key_status and the start-up see it: anything unreadable
// counts as none.
std::optional<VaultFile> readable_vault(const KeyVault& vault) {
  auto read = read_vault_file(vault.path());
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

std::string_view key_source_name(KeySource source) {
  return source == KeySource::Keyring ? "keyring" : "vault";
}

nlohmann::ordered_json key_status_json(const KeyStatus& status) {
  nlohmann::ordered_json json;
  json["vault"] = status.vault;
  json["unlocked"] = status.unlocked;
  json["source"] = status.source ? nlohmann::ordered_json(*status.source) : nlohmann::ordered_json(nullptr);
  json["rememberedHere"] = status.remembered_here;
  json["keyringAvailable"] = status.keyring_available;
  json["hint"] = status.hint ? nlohmann::ordered_json(*status.hint) : nlohmann::ordered_json(nullptr);
  return json;
}

std::optional<Secret> KeyVault::copy_of_key() const {
  std::lock_guard lock(state_mutex_);
  return state_.key;
}

void set_unlocked_key(KeyVault& vault, Secret key, KeySource source) {
  std::lock_guard lock(vault.state_mutex_);
  wipe_secret(vault.state_.key);
  vault.state_.key = std::move(key);
  vault.state_.source = source;
}

void lock_api_key(KeyVault& vault) {
  std::lock_guard lock(vault.state_mutex_);
  wipe_secret(vault.state_.key);
}

KeyStatus key_status(KeyVault& vault) {
  KeyStatus status;
  const auto file = readable_vault(vault);
  status.vault = file.has_value();
  // The secret store is asked without the key-state lock held: it may take
  // up to its time limit to answer.
  status.remembered_here = file && keyring_api_key(file->drive_id, vault.keyring_limit()).has_value();
  status.keyring_available = keyring_available(vault.keyring_limit());
  if (file) status.hint = file->hint;
  std::lock_guard lock(vault.state_mutex_);
  status.unlocked = vault.state_.key.has_value();
  if (status.unlocked) status.source = std::string(key_source_name(vault.state_.source));
  return status;
}

Result<Secret> require_api_key(KeyVault& vault) {
  if (auto key = vault.copy_of_key()) return std::move(*key);
  // Only whether a vault exists decides the sentence; the secret store has
  // nothing to add to it.
  if (readable_vault(vault)) return fail(CoreError::plain(std::string(key_text::kUnlockFirst)));
  return fail(CoreError::plain(std::string(key_text::kAddKeyFirst)));
}

void unlock_from_keyring(KeyVault& vault) {
  std::lock_guard changes(vault.changes_);
  const auto file = readable_vault(vault);
  if (!file) return;
  auto key = keyring_api_key(file->drive_id, vault.keyring_limit());
  if (!key) return;
  set_unlocked_key(vault, std::move(*key), KeySource::Keyring);
  log::info(kKeyLogTarget, "{}", key_text::kUnlockedFromKeyring);
}

Result<KeyStatus> setup_key(KeyVault& vault, std::string_view api_key, std::string_view passphrase,
                            bool remember_here) {
  const std::string_view key = trim_white_space(api_key);
  TRY(check_api_key_format(key));
  if (count_characters(passphrase) < kMinPassphraseCharacters)
    return fail(CoreError::plain(std::string(key_text::kShortPassphrase)));
  {
    std::lock_guard changes(vault.changes_);
    const auto old = readable_vault(vault);
    std::string drive_id = old ? old->drive_id : new_drive_id();
    const VaultFile sealed = TRY(seal_vault(key, passphrase, drive_id));
    TRY(write_vault_file(vault.path(), sealed));
    // The new vault is on the drive: hold its key now, so that memory and
    // drive agree even when remembering below fails.
    set_unlocked_key(vault, Secret(key), KeySource::Vault);
    if (remember_here) {
      if (auto remembered = remember_in_keyring(drive_id, key, vault.keyring_limit()); !remembered) {
        // An older entry for this drive would still hold the previous key and
        // unlock it in the next session: take it away too.
        forget_keyring_entry(drive_id, vault.keyring_limit());
        return fail(std::move(remembered.error()));
      }
    } else {
      forget_keyring_entry(drive_id, vault.keyring_limit());
    }
  }
  return key_status(vault);
}

Result<KeyStatus> unlock_key(KeyVault& vault, std::string_view passphrase) {
  {
    std::lock_guard changes(vault.changes_);
    const auto file = TRY(read_vault_file(vault.path()));
    if (!file) return fail(CoreError::plain(std::string(key_text::kNoVaultToUnlock)));
    Secret key = TRY(open_vault(*file, passphrase));
    set_unlocked_key(vault, std::move(key), KeySource::Vault);
  }
  return key_status(vault);
}

KeyStatus lock_key(KeyVault& vault) {
  lock_api_key(vault);
  return key_status(vault);
}

Result<KeyStatus> remember_key_here(KeyVault& vault, bool remember) {
  {
    std::lock_guard changes(vault.changes_);
    const auto file = TRY(read_vault_file(vault.path()));
    if (!file) return fail(CoreError::plain(std::string(key_text::kNoVaultToRemember)));
    if (remember) {
      const auto key = vault.copy_of_key();
      if (!key) return fail(CoreError::plain(std::string(key_text::kUnlockTheKeyFirst)));
      TRY(remember_in_keyring(file->drive_id, key->view(), vault.keyring_limit()));
    } else {
      forget_keyring_entry(file->drive_id, vault.keyring_limit());
    }
  }
  return key_status(vault);
}

Result<KeyStatus> forget_key(KeyVault& vault) {
  {
    std::lock_guard changes(vault.changes_);
    if (const auto file = readable_vault(vault)) forget_keyring_entry(file->drive_id, vault.keyring_limit());
    lock_api_key(vault);
    ::unlink(vault_temporary_path(vault.path()).c_str());  // a copy of the sealed key left by a failed write
    if (::unlink(vault.path().c_str()) != 0 && errno != ENOENT) return fail(CoreError::io_errno(errno));
  }
  return key_status(vault);
}

}  // namespace quib
