// The host's secret store (the Secret Service on the session D-Bus), where a
// drive's API key can be remembered on one computer.
//
// Every call is bounded by a time limit and never opens an unlock or
// password prompt: a locked or hung secret store reads as nothing stored, or
// as not available. Only the session bus that DBUS_SESSION_BUS_ADDRESS (or
// $XDG_RUNTIME_DIR/bus) names is used; no bus is ever started for a call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "key/secret.hpp"

namespace quib {

namespace keyring_text {
inline constexpr std::string_view kNoService = "this computer has no keyring service";
inline constexpr std::string_view kSaveFailed = "couldn't save to this computer's keyring: ";
// Reasons of our own that can follow kSaveFailed.
inline constexpr std::string_view kTimedOut = "the keyring did not answer in time";
inline constexpr std::string_view kPromptRefused = "the keyring is locked";
}  // namespace keyring_text

inline constexpr std::string_view kKeyringService = "QuibOS";
inline constexpr std::string_view kKeyringProbeUser = "quibos-probe";
inline constexpr std::string_view kKeyringUserPrefix = "anthropic-api-key:";

// How long one secret-store call may take in all.
inline constexpr std::chrono::milliseconds kKeyringTimeLimit{5000};

// A secret-store entry is named by a service and a user name.
struct KeyringEntry {
  std::string service;
  std::string user;
};

// The entry of a drive's API key: service "QuibOS", user
// "anthropic-api-key:{drive id}".
KeyringEntry keyring_entry(std::string_view drive_id);

// Whether the secret store answers and can keep an entry without a prompt:
// reading the probe entry succeeds (finding nothing is fine) and the default
// collection exists and is unlocked. Stores nothing.
bool keyring_available(std::chrono::milliseconds limit = kKeyringTimeLimit);

// The key remembered for the drive; none when nothing is stored, the entry is
// locked or anything fails.
std::optional<Secret> keyring_api_key(std::string_view drive_id,
                                      std::chrono::milliseconds limit = kKeyringTimeLimit);

// Stores the key as the drive's entry, replacing what was there. Errors are
// `Unavailable`: "this computer has no keyring service", or "couldn't save to
// this computer's keyring: {reason}".
Result<void> remember_in_keyring(std::string_view drive_id, std::string_view key,
                                 std::chrono::milliseconds limit = kKeyringTimeLimit);

// Deletes the drive's entry; every failure is ignored. Entries of other
// drives are not touched.
void forget_keyring_entry(std::string_view drive_id, std::chrono::milliseconds limit = kKeyringTimeLimit);

}  // namespace quib
