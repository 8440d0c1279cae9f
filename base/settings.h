#pragma once
// Settings and remembered state: one small file each in appDir, read afresh at
// every use and written whole at every change. Setters ignore write errors.
#include <optional>
#include <stdexcept>
#include <string>

namespace orb {

// Trimmed content of a flag or value file; "" when missing or unreadable.
std::string readFlagFile(const std::string& name);
// Replaces the file with the value (mode 0644).
void writeFlagFile(const std::string& name, const std::string& value);

// Account files ("sub.txt", "uuid.txt", "token.txt", "subs.json"): stored
// protected for the current user, mode 0600. Read returns the plain content
// ("" when missing or unreadable); plain files of an earlier install are read
// as they are and protected at their next write. Nothing while the file is
// sealed and the key store has not answered yet: such a file is there and is
// never to be taken for an absent one.
std::optional<std::string> readAccountFile(const std::string& name);
void writeAccountFile(const std::string& name, const std::string& content);
void removeAccountFile(const std::string& name);
// Whether every account file can be read now.
bool accountFilesReady();

// The message for the user when an account file cannot be read yet.
inline constexpr const char* kErrKeyStoreWait = "хранилище ключей ещё не ответило — повторите чуть позже";

// Thrown by a binding that needs an account file the key store keeps closed
// for now: the page's call is refused and the page keeps what it shows.
struct KeyStoreNotReady : std::runtime_error {
  KeyStoreNotReady() : std::runtime_error("key store not ready") {}
};

// A switch value from the page: "1" and "true" are on.
bool switchOn(const std::string& v);

// Page bindings.
std::string goSetTheme(const std::string& name);
std::string goThemeState();
std::string goSetPerf(const std::string& v);
std::string goPerfState();
std::string goSetMapTab(const std::string& v);
std::string goMapTabState();
std::string goSetFrag(const std::string& v);
std::string goFragState();
std::string goSetAutoSwitch(const std::string& v);
std::string goAutoSwitchState();
std::string goGetSub();  // throws KeyStoreNotReady
std::string goSetSub(const std::string& text);
std::string goBeta(const std::string& v);
std::string goBetaState();

// Internal readers.
bool fragEnabled();
bool autoSwitchEnabled();
bool geoEnabled();
std::string betaChoice();          // "1", "0" or "" for no choice
std::string killSwitchSetting();   // trimmed content of killswitch.txt
bool killSwitchSettingOn();        // exactly "1"
bool killVPNEnabled();
bool zapretPauseEnabled();
bool robloxGuardEnabled();
bool discordEnabled();
std::string subsListText();        // subs.json when longer than one byte, else "[]"; throws KeyStoreNotReady
std::string hasTokenText();        // "1" when token.txt is not empty, else "0"; "wait" until the key store answers

}  // namespace orb
