// The run-time symbol table of the simulated frameworks.
#include <string>

#include "native/macsim/coregraphics.h"
#include "native/macsim/dl.h"
#include "native/macsim/state.h"

// Declared with C linkage here so that its address can go in the table. The header deliberately
// leaves it out.
extern "C" CGImageRef VorlSimCGWindowListCreateImage(CGRect, CGWindowListOption, CGWindowID,
                                                     CGWindowImageOption);

namespace {

struct Symbol {
  const char* name;
  void* address;
};

const Symbol kSymbols[] = {
    {"CGWindowListCreateImage", reinterpret_cast<void*>(&VorlSimCGWindowListCreateImage)},
};

// Each thread keeps its own error text and flag, so a failure on one thread is never reported by
// dlerror on another.
thread_local std::string lastError;
thread_local bool errorPending = false;

}  // namespace

extern "C" {

void* vorl_sim_dlsym(void*, const char* symbol) {
  // A NULL name is looked up as the empty name, which no table entry has.
  const std::string name = symbol != nullptr ? symbol : "";
  bool removed = vorlane::sim::withState(
      [&name](vorlane::sim::State& s) { return s.removedSymbols.contains(name); });
  if (!removed) {
    for (const auto& s : kSymbols) {
      if (name == s.name) {
        return s.address;
      }
    }
  }
  lastError = "dlsym(RTLD_DEFAULT, " + name + "): symbol not found";
  errorPending = true;
  return nullptr;
}

char* vorl_sim_dlerror(void) {
  if (!errorPending) {
    return nullptr;
  }
  errorPending = false;
  // Clearing the flag makes a second call answer NULL. The text stays in this thread's string
  // until the next failed lookup overwrites it.
  return lastError.data();
}

}  // extern "C"
