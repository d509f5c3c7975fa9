#include "native/macsim/object.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "native/macsim/sim_control.h"

namespace vorlane::sim {
namespace {

struct Entry {
  Object* object;
  long references;
  bool immortal;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<const void*, Entry> entries;
  size_t immortals = 0;
};

// Never destroyed: objects may be released from static destructors of other units.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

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
  r.entries[handle] = Entry{object, 1, immortal};
  if (immortal) {
    ++r.immortals;
  }
}

Object& lookup(const void* handle, const char* call) {
  if (handle == nullptr) {
    crash(call, "NULL object");
  }
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(handle);
  if (it == r.entries.end()) {
    crash(call, "object is not alive (released already, or never made here)");
  }
  return *it->second.object;
}

InternalScope::InternalScope() { ++internalDepth; }
InternalScope::~InternalScope() { --internalDepth; }
bool insideSimulation() { return internalDepth > 0; }

size_t liveObjects() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.entries.size() - r.immortals;
}

}  // namespace vorlane::sim

using vorlane::sim::crash;
using vorlane::sim::registry;

extern "C" {

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, {}};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, {}};
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, {}};

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf == nullptr) {
    crash("CFRetain", "NULL object");
  }
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(cf);
  if (it == r.entries.end()) {
    crash("CFRetain", "object is not alive");
  }
  if (!it->second.immortal) {
    ++it->second.references;
  }
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (cf == nullptr) {
    crash("CFRelease", "NULL object");
  }
  vorlane::sim::Object* doomed = nullptr;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.entries.find(cf);
    if (it == r.entries.end()) {
      crash("CFRelease", "object is not alive (released twice?)");
    }
    if (it->second.immortal) {
      return;
    }
    if (--it->second.references == 0) {
      doomed = it->second.object;
      r.entries.erase(it);
    }
  }
  // Outside the lock: a collection releases what it holds.
  delete doomed;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  if (cf == nullptr) {
    crash("CFGetRetainCount", "NULL object");
  }
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(cf);
  if (it == r.entries.end()) {
    crash("CFGetRetainCount", "object is not alive");
  }
  return it->second.immortal ? LONG_MAX : it->second.references;
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return vorlane::sim::lookup(cf, "CFGetTypeID").typeId(); }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  const vorlane::sim::Object& x = vorlane::sim::lookup(a, "CFEqual");
  const vorlane::sim::Object& y = vorlane::sim::lookup(b, "CFEqual");
  return (&x == &y || (x.typeId() == y.typeId() && x.equals(y))) ? 1 : 0;
}

}  // extern "C"
