#pragma once
// The catalogue as the page sees it, and the user's country that decides what
// it sees and how Russian destinations are routed.
#include <string>

namespace orb {

// The user's two-letter country code, upper case; "" until the start-up probe
// learns it. Empty or "RU" counts as being in Russia.
std::string getUserCC();
void setUserCC(const std::string& cc);

// Page binding: {"countries":[...],"test":[...],"version":...}.
std::string goServers();

}  // namespace orb
