#pragma once
// The update check the page asks for, the manual update up to the verified
// package, the install step's entry, and the cores' versions for the page.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "os/fs.h"

namespace orb {

// {"beta","current","newer","notes","remote"}, or {"err":"нет связи"}.
std::string doCheckUpdate();
// Binding: returns at once; the result arrives as obUpd(result).
std::string goCheckUpdate();

// {"ok","msg"} (and "latest" when no newer release exists).
std::string doUpdate();
// Binding: returns at once; the result arrives as obUpdMsg(result). A press
// while an update runs gets "Обновление уже идёт…" at once.
std::string goUpdate();

// The start-up check, run as a task beside the window: waits at most 5 s for
// the manifest (a later answer is dropped); a newer release is downloaded
// under the progress window and handed to the install step. Without one, or
// when anything fails, it returns and the window is shown again.
void autoUpdateOnStartup();

// Hands the verified package at path (of size and sha256) to the install
// step, the client's machinery shut down first; on success the client ends
// soon. On failure the reason is logged and normal operation is back.
Error startInstall(const std::string& path, int64_t size, const std::string& sha256);

// Runs each core (file name, path) with "version" (4 s each) and pushes
// obVersions({"app","hysteria","singbox","xray"}) when any answered.
void initCoreVersions(const std::vector<std::pair<std::string, std::string>>& cores);
// The first line of a core's version output, trimmed, at most 80 bytes.
std::string coreVersionLine(const std::string& output);

}  // namespace orb
