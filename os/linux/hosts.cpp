#include "os/hosts.h"

#include <nlohmann/json.hpp>

#include "os/paths.h"
#include "os/privhelper.h"
#include "util/hostsedit.h"

namespace orb {

namespace {

// Stage names as the helper sends them.
constexpr std::pair<EditStage, const char*> kStages[] = {
    {EditStage::done, "done"},   {EditStage::open, "open"},         {EditStage::read, "read"},
    {EditStage::tooBig, "tooBig"}, {EditStage::write, "write"},     {EditStage::truncate, "truncate"},
    {EditStage::sync, "sync"},
};

FileEditResult askHelper(bool enable, const std::vector<std::string>& domains, std::string& refused) {
  FileEditResult out;
  out.stage = EditStage::open;
  HelperAnswer a = helperCall(nlohmann::json{{"req", enable ? "hosts-block" : "hosts-unblock"}, {"domains", domains}}.dump());
  if (!a.reached) {
    out.err = hostsFilePath() + ": " + a.err;
    return out;
  }
  nlohmann::json r = nlohmann::json::parse(a.reply, nullptr, false);
  if (!r.is_object()) {
    out.err = hostsFilePath() + ": helper: unreadable reply";
    return out;
  }
  if (!r.value("ok", false)) {
    out.err = hostsFilePath() + ": helper: " + r.value("err", std::string("refused"));
    return out;
  }
  std::string stage = r.value("stage", "");
  for (const auto& [s, name] : kStages)
    if (stage == name) out.stage = s;
  out.err = r.value("detail", "");
  out.changed = r.value("changed", false);
  out.inPlace = r.value("inPlace", false);
  refused = r.value("refused", "");
  return out;
}

}  // namespace

const char* editStageName(EditStage stage) {
  for (const auto& [s, name] : kStages)
    if (s == stage) return name;
  return "open";
}

FileEditResult editHostsBlock(const std::string& path, bool enable, const std::vector<std::string>& domains,
                              std::string& refused) {
  refused.clear();
  if (path == hostsFilePath() && useHelper()) {
    // The guard asks every 1.2 s; the file is readable by all, so the helper
    // is asked only when there is something to change.
    LimitedRead now = readFileLimited(path, kHostsMax, true);
    if (now.content) {
      HostsEdit e = robloxHostsEdit(*now.content, enable, domains);
      if (!e.err.empty() || e.content == *now.content) {
        refused = e.err;
        return {};
      }
    }
    return askHelper(enable, domains, refused);
  }
  return editSharedFile(path, kHostsMax, [&](const std::string& content) -> std::optional<std::string> {
    HostsEdit e = robloxHostsEdit(content, enable, domains);
    if (!e.err.empty()) {
      refused = e.err;
      return std::nullopt;
    }
    return e.content;
  });
}

}  // namespace orb
