#pragma once
// Signing in to the service account (one-time code, Telegram bot, browser),
// the session check at start, and signing out.
#include <cstdint>
#include <string>
#include <vector>

#include "util/clock.h"

namespace orb {

// Sends the code to the service and stores what a successful sign-in brings.
// The result is a JSON object text for the page (keys in alphabetical order);
// "" when a sign-out or another sign-in came while the request was out (then
// nothing is stored and nothing is to be told).
std::string doLogin(const std::string& code);
std::string doLoginWith(const std::vector<std::string>& bases, const std::string& code);

// The addresses a sign-in with a poll token opens in the browser.
std::string telegramSignInLink(const std::string& token);
std::string browserSignInLink(const std::string& provider, const std::string& token);

// Polls doLogin(token) up to polls times, each after period, until the account
// is confirmed; the obLogin argument to push, or "" when shutdown cut it short.
std::string signInPollWith(const std::vector<std::string>& bases, const std::string& token, int polls, Ms period,
                           const std::string& failure);

// The session check; the script to push ("obSessionOk()", "obNoSub(...)"),
// or "" when nothing is to be pushed. Its answer is applied only while the
// account generation is still gen (noted when the check began).
std::string sessionCheckWith(const std::vector<std::string>& bases);
std::string sessionCheckWith(const std::vector<std::string>& bases, uint64_t gen);

// The body of a sign-out after its files are gone: ends the connection as a
// user operation with the given id, lifts the kill switch, logs.
void logoutTask(int64_t id);

// Page bindings.
std::string goLogin(const std::string& code);
std::string goTgLogin();
std::string goOauthLogin(const std::string& provider);
std::string goRefreshSession();
std::string goLogout();
std::string goHasToken();

}  // namespace orb
