// Internal to the simulation: the one simulated desktop, its records and fault plans,
// behind one mutex. Rule: never call a framework function (or anything that creates or
// releases an object) while holding the mutex; take a copy, release the lock, then build.
#ifndef VORLANE_NATIVE_MACSIM_STATE_H
#define VORLANE_NATIVE_MACSIM_STATE_H

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "native/macsim/sim_control.h"

namespace vorlane::sim {

struct FaultPlan {
  int after = 0;   // successful calls still to let through
  int times = -1;  // failures still to give; negative: for good
};

struct State {
  std::mutex mu;
  Desktop desktop;
  std::map<std::string, FaultPlan, std::less<>> callFaults;
  std::optional<FaultPlan> allocationFault;
  std::set<std::string, std::less<>> removedSymbols;
  std::vector<PostedEvent> events;
  std::vector<HidDevice> devices;
  std::vector<HidReport> reports;
  std::vector<Prompt> prompts;
  std::vector<Capture> captures;
  std::vector<std::string> errors;  // kept whatever keepHistory says: a test must see them
  // The four histories above grow only while a test asks for them (sim::keepHistory), so
  // a long-running service stays the same size; VORLANE_SIM_LOG is its outside record.
  bool keepHistory = false;
  int logFd = -1;  // VORLANE_SIM_LOG, opened for appending

  template <class T>
  void remember(std::vector<T>& history, T record) {
    if (keepHistory) {
      history.push_back(std::move(record));
    }
  }
};

// The desktop, set up from the environment on first use. Lock state().mu to touch it.
[[nodiscard]] State& state();

// Runs fn on the state under its lock.
template <class Fn>
auto withState(Fn&& fn) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return fn(s);
}

// Appends one JSON line to the VORLANE_SIM_LOG file, when there is one. Call with the
// state's lock held (it orders the lines).
void appendLogLine(State& s, const nlohmann::ordered_json& line);

// Records a breach of a documented rule (sim::errors) and logs it as an "error" line.
// Call with the state's lock held.
void recordError(State& s, const char* call, const char* what);

// A permission prompt shown while `granted` is false: it grants when the desktop says the
// prompt does (`promptGrants`), and is recorded and logged with its answer either way.
// As on a Mac the prompt does not block the call that asked for it: that call answers
// the state from before the prompt (returned here), and the user's grant shows from the
// next check on. Call with the state's lock held.
[[nodiscard]] bool showPrompt(State& s, const char* permission, bool& granted, bool promptGrants);

// Reads a desktop description (format in README.md) into `out`; missing keys keep the
// default desktop's values. On failure `out` is left as it was.
[[nodiscard]] Status parseDesktop(const std::string& text, Desktop& out);

}  // namespace vorlane::sim

#endif
