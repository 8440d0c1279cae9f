#pragma once
// Page calls: turning the page's JSON arguments into the parameter types of
// the bindings, and answering one call.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/host.h"

namespace orb {

// An argument the binding cannot take; the host rejects the call with it.
struct BadArgument : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Argument i of the page's call, converted. A missing or null argument gives
// the empty value ("", 0, false, empty list).
//  text: strings as they are; true/false as "true"/"false"; numbers in
//        decimal ("1", "7", "1.5"). Objects and arrays are refused.
//  whole number: integral numbers, integral decimal text ("7", "-2"),
//        true/false as 1/0. Fractions and anything else are refused.
//  truth value: true/false; numbers (non-zero is true); texts "1" and "true"
//        are true, every other text false.
//  list of texts: an array whose elements convert as text.
std::string argText(const nlohmann::json& args, size_t i);
int64_t argInt(const nlohmann::json& args, size_t i);
bool argBool(const nlohmann::json& args, size_t i);
std::vector<std::string> argList(const nlohmann::json& args, size_t i);

namespace detail {
template <class T>
struct ArgOf;
template <>
struct ArgOf<std::string> {
  static std::string get(const nlohmann::json& a, size_t i) { return argText(a, i); }
};
template <>
struct ArgOf<int64_t> {
  static int64_t get(const nlohmann::json& a, size_t i) { return argInt(a, i); }
};
template <>
struct ArgOf<int> {
  static int get(const nlohmann::json& a, size_t i) {
    int64_t v = argInt(a, i);
    if (v < INT32_MIN || v > INT32_MAX) throw BadArgument("number out of range");
    return static_cast<int>(v);
  }
};
template <>
struct ArgOf<bool> {
  static bool get(const nlohmann::json& a, size_t i) { return argBool(a, i); }
};
template <>
struct ArgOf<std::vector<std::string>> {
  static std::vector<std::string> get(const nlohmann::json& a, size_t i) { return argList(a, i); }
};

template <class... P, size_t... I>
Binding bindWith(std::string (*fn)(P...), std::index_sequence<I...>) {
  return [fn](const nlohmann::json& args) {
    return fn(ArgOf<std::remove_cvref_t<P>>::get(args, I)...);
  };
}
}  // namespace detail

// A binding that converts the page's arguments to fn's parameters in order.
template <class... P>
Binding bindFn(std::string (*fn)(P...)) {
  return detail::bindWith(fn, std::index_sequence_for<P...>{});
}

// One page call: the message is the JSON array [name, args...]. Returns true
// with the binding's text in answer, or false with the reason in answer
// (unknown binding, malformed call, refused argument, a fault inside).
bool answerCall(const std::string& message, std::string& name, std::string& answer);

// The registered bindings by name; answerCall looks here.
void addBinding(const std::string& name, Binding fn);
void clearBindings();

}  // namespace orb
