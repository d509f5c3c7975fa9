/*
 * Keeps one registry, behind a single mutex, that maps each handle address to its object, its
 * reference count and whether it is immortal. registerObject enters an object with one reference,
 * CFRetain and CFRelease move the count, and CFRelease deletes the object once the count reaches
 * zero. lookup, the CF calls and the retain-count query all go through liveEntry, which aborts on
 * a NULL or unregistered handle. A thread-local depth counter separately records whether an
 * InternalScope is open on the calling thread.
 */
#include "native/macsim/object.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "native/macsim/sim_control.h"

namespace vorlane::sim {
namespace {

// One registered handle; references is ignored for immortal entries.
struct Entry {
  Object* object;
  long references;
  bool immortal;
};

using Entries = std::unordered_map<const void*, Entry>;

struct Registry {
  std::mutex mu;
  Entries entries;
  // Counted apart so liveObjects can leave constants out of the total.
  size_t immortals = 0;
};

// Never destroyed: objects may be released from static destructors of other units.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// The entry of a live handle, with r.mu held. NULL, or a handle that is not alive (`dead`
// words it for the call), crashes as the call does on a Mac.
Entries::iterator liveEntry(Registry& r, const void* handle, const char* call, const char* dead) {
  if (handle == nullptr) {
    crash(call, "NULL object");
  }
  auto it = r.entries.find(handle);
  if (it == r.entries.end()) {
    crash(call, dead);
  }
  return it;
}

// A depth, not a flag, so nested InternalScopes on one thread keep the thread inside until the
// outermost one closes.
thread_local int internalDepth = 0;

}  // namespace

void crash(const char* call, const char* what) {
  std::fprintf(stderr, "macsim: %s: %s\n", call, what);
  std::fflush(stderr);
  std::abort();
}

void registerObject(const void* handle, Object* object, bool immortal) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // operator[] replaces any entry already held for this address, and the count starts at one,
  // owned by the creator.
  r.entries[handle] = Entry{object, 1, immortal};
  if (immortal) {
    ++r.immortals;
  }
}

Object& lookup(const void* handle, const char* call) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const char* dead = "object is not alive (released already, or never made here)";
  // The reference outlives the lock, so it stays usable only while the caller still holds a
  // reference to the object.
  return *liveEntry(r, handle, call, dead)->second.object;
}

InternalScope::InternalScope() { ++internalDepth; }
InternalScope::~InternalScope() { --internalDepth; }
bool insideSimulation() { return internalDepth > 0; }

size_t liveObjects() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Example: three registered objects, one of them immortal, gives 2.
  return r.entries.size() - r.immortals;
}

}  // namespace vorlane::sim

using vorlane::sim::crash;
using vorlane::sim::registry;

extern "C" {

// Empty callback tables; only their addresses are passed to the collection calls.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, {}};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, {}};
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, {}};

CFTypeRef CFRetain(CFTypeRef cf) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = liveEntry(r, cf, "CFRetain", "object is not alive");
  // Immortal counts never move, so retain and release on a constant are balanced by construction.
  if (!it->second.immortal) {
    ++it->second.references;
  }
  return cf;
}

void CFRelease(CFTypeRef cf) {
  vorlane::sim::Object* doomed = nullptr;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = liveEntry(r, cf, "CFRelease", "object is not alive (released twice?)");
    if (it->second.immortal) {
      return;
    }
    // The entry is erased under the lock before deletion, so the handle is already dead to any
    // other thread by the time the destructor runs.
    if (--it->second.references == 0) {
      doomed = it->second.object;
      r.entries.erase(it);
    }
  }
  // Outside the lock: a collection releases what it holds.
  delete doomed;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = liveEntry(r, cf, "CFGetRetainCount", "object is not alive");
  // Constants report LONG_MAX rather than a count that never changes.
  return it->second.immortal ? LONG_MAX : it->second.references;
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return vorlane::sim::lookup(cf, "CFGetTypeID").typeId(); }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  const vorlane::sim::Object& x = vorlane::sim::lookup(a, "CFEqual");
  const vorlane::sim::Object& y = vorlane::sim::lookup(b, "CFEqual");
  // The same object is equal without calling equals, and objects of different type IDs are never
  // equal, so equals only ever sees its own type.
  return (&x == &y || (x.typeId() == y.typeId() && x.equals(y))) ? 1 : 0;
}

}  // extern "C"
