#pragma once
// The Roblox guard's block in the hosts file: put in or taken out, only while
// the file's markers are exactly ours (util/hostsedit.h).
#include <string>
#include <vector>

#include "os/fs.h"

namespace orb {

// Edits the file at path through editSharedFile. When the path is the
// system's hosts file and this process may not change it, orbelline-helper
// makes the edit (useHelper, os/privhelper.h) and answers in the same terms.
// refused gets the text edit's refusal ("" when it made or left the block).
FileEditResult editHostsBlock(const std::string& path, bool enable, const std::vector<std::string>& domains,
                              std::string& refused);

// The stage's name in the helper's replies ("done", "open", ...).
const char* editStageName(EditStage stage);

}  // namespace orb
