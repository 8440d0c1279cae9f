#pragma once
// Per-user protection of account files: content sealed with a key that only
// the current user can get at (the desktop's secret store), read back through it.
//
// The key is asked for in the background and never on the caller's thread: a
// store may answer late (a locked keyring waits for its password). Until it
// has answered, sealed content cannot be opened and says so; a new key is made
// only when the store answers that it holds none.
#include <string>
#include <string_view>

namespace orb {

// The sealed form of plain text; plain text itself while no key is at hand
// (no store, or not answered yet). Either way the caller writes it readable by
// the user only.
std::string protectForUser(std::string_view plain);

enum class Unsealed {
  ok,        // plain holds the content
  notReady,  // sealed, and the key store has not answered yet
  failed,    // sealed, and the key at hand does not open it (damaged, or another key)
};
// The plain text of stored content: sealed content is opened; content that was
// never sealed (an earlier install, or written while the store was silent) is
// returned as it is.
Unsealed unprotectForUser(std::string_view stored, std::string& plain);

// Whether stored content is in the sealed form.
bool isProtected(std::string_view stored);

// Starts asking the secret store for the key in the background (once); asked
// again with growing pauses until it answers.
void warmUserProtection();

// Whether the key is at hand, or there is no store to ask in this session.
bool userProtectionSettled();

// Ends the background asking; waits for it (a call in flight is cancelled).
void stopUserProtection();

// Which protection is in force, for the log: e.g. "secret-service" or "file-mode-only".
std::string protectionKind();

// Tests: forgets the key and the store connection, as at a new start.
void resetUserProtectionForTest();

}  // namespace orb
