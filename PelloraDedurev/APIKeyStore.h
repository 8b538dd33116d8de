#pragma once

#include <QFuture>
#include <QString>

#include <optional>

// The Pellora API key between runs: one item in the user's keyring (service
// "app.pellora.dedurev", key "pellora_api_key", the key's UTF-8 bytes). Used by
// PelloraService alone. Main thread; each call blocks until the keyring answers
// and returns at once when no keyring service is running. Nothing is logged.

// The stored key; absent when there is none, the keyring cannot be reached or
// the stored bytes are not UTF-8.
std::optional<QString> loadAPIKeyFromKeychain();
// The same without blocking: the future finishes off the main thread when the
// keyring has answered (or has been given up on).
QFuture<std::optional<QString>> loadAPIKeyFromKeychainAsync();

// Replaces any stored key by `key`. A refused store is tried once more over a
// new connection to the keyring (started on demand if it is not running).
// True when the new item was stored; false leaves the earlier item as it was.
bool saveAPIKeyToKeychain(const QString &key);

// Removes the stored key; a missing item or an unreachable keyring is fine.
void deleteAPIKeyFromKeychain();
