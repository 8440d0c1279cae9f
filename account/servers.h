#pragma once
// The catalogue as the page sees it, and the user's country that decides what
// it sees and how Russian destinations are routed.
#include <chrono>
#include <string>

namespace orb {

// The user's two-letter country code, upper case; "" until the start-up probe
// learns it. Empty or "RU" counts as being in Russia. While a detection is
// under way every reader waits for its answer (at most until its deadline),
// so nobody routes by a country that has not been asked yet.
std::string getUserCC();
void setUserCC(const std::string& cc);

// A detection has started; readers wait for userCCAnswered or the deadline.
void userCCAsking(std::chrono::steady_clock::time_point deadline);
// The detection's end: the country learned, or "" when none was.
void userCCAnswered(const std::string& cc);

// Page binding: {"countries":[...],"test":[...],"version":...}.
std::string goServers();

}  // namespace orb
