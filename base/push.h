#pragma once
// Scripts for the page, bringing the window forward, and the common form of
// operation results.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace orb {

// Runs the script in the page on the UI thread; dropped while no page exists.
void push(const std::string& script);

// The host installs the function that delivers a push (null: no page).
void setPushSink(std::function<void(const std::string&)> sink);

// Brings the window forward, where the host has one; false while no host is
// installed.
bool presentWindow();

// The host installs the function that brings its window forward (null: no host).
void setPresentSink(std::function<void()> sink);

// The result text as an object with the extra keys set (replacing); a result
// that is not an object becomes {"ok":false,"err":"внутренняя ошибка ответа"}.
std::string mergeResult(const std::string& result, const nlohmann::json& extra);

}  // namespace orb
