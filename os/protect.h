#pragma once
// Per-user protection of account files: content sealed with a key that only
// the current user can get at (the desktop's secret store), read back through it.
#include <string>
#include <string_view>

namespace orb {

// The sealed form of plain text; plain text itself when no protection is
// available (the file is then still written readable by the user only).
std::string protectForUser(std::string_view plain);

// The plain text of stored content: sealed content is opened; content that was
// never sealed (an earlier install) is returned as it is. False when sealed
// content cannot be opened (key gone, store not answering, damaged).
bool unprotectForUser(std::string_view stored, std::string& plain);

// Whether stored content is in the sealed form.
bool isProtected(std::string_view stored);

// Starts asking the secret store for the key in the background, so the first
// account file the window reads or writes does not wait on the store.
void warmUserProtection();

// Which protection is in force, for the log: e.g. "secret-service" or "file-mode-only".
std::string protectionKind();

}  // namespace orb
