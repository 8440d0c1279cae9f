#pragma once
// The page bindings in their registration order.
#include <string>
#include <vector>

#include "app/host.h"

namespace orb {

struct BindingSlot {
  const char* name;
  Binding fn;  // empty: that behaviour is not in this build yet, so not registered
};

// All names, in order; the window commands come last.
const std::vector<BindingSlot>& bindingTable();

// Registers every built binding with the host, in table order.
void registerBindings(Host& host);

// Names of the built bindings, in table order.
std::vector<std::string> builtBindingNames();

// A page call (the JSON array [name, args...]) whose binding may wait, for
// the user's country for instance: the window answers it from a worker so
// that its UI thread never waits with it.
bool callMayWait(const std::string& message);

}  // namespace orb
