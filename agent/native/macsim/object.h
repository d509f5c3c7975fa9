// Internal to the simulation: the reference-counted object model behind every CF handle.
// A handle is the address of an object derived from Object; a registry maps live handles
// to their objects, so that a stale or foreign handle is caught (abort, as a Mac would
// crash) instead of being dereferenced. Constants are registered as immortal: retain and
// release leave them alone and they are not counted as live.
#ifndef VORLANE_NATIVE_MACSIM_OBJECT_H
#define VORLANE_NATIVE_MACSIM_OBJECT_H

#include <new>
#include <utility>

#include "native/macsim/cf.h"

namespace vorlane::sim {

enum TypeId : CFTypeID {
  kStringTypeId = 7,
  kDictionaryTypeId = 18,
  kArrayTypeId = 19,
  kDataTypeId = 20,
  kBooleanTypeId = 21,
  kNumberTypeId = 22,
  kUrlTypeId = 29,
  kImageTypeId = 270,
  kImageDestinationTypeId = 271,
  kAxElementTypeId = 272,
  kEventTypeId = 273,
  kEventSourceTypeId = 274,
  kHidUserDeviceTypeId = 275,
};

class Object {
 public:
  explicit Object(CFTypeID typeId) : typeId_(typeId) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  [[nodiscard]] CFTypeID typeId() const { return typeId_; }
  // Value equality for CFEqual and dictionary keys; identity unless a type says more.
  [[nodiscard]] virtual bool equals(const Object& other) const { return this == &other; }

 private:
  CFTypeID typeId_;
};

// Aborts the process with a message naming the call, as the Mac would crash.
[[noreturn]] void crash(const char* call, const char* what);

// The registered object behind a handle; aborts when the handle is NULL or not live.
[[nodiscard]] Object& lookup(const void* handle, const char* call);
template <class T>
[[nodiscard]] T& lookupAs(const void* handle, const char* call) {
  T* typed = dynamic_cast<T*>(&lookup(handle, call));
  if (typed == nullptr) {
    crash(call, "object of the wrong type");
  }
  return *typed;
}

void registerObject(const void* handle, Object* object, bool immortal);

// While a scope is open on a thread, the simulation is building its own answers: the
// Create calls it makes are not counted against fault plans.
class InternalScope final {
 public:
  InternalScope();
  ~InternalScope();
  InternalScope(const InternalScope&) = delete;
  InternalScope& operator=(const InternalScope&) = delete;
};
[[nodiscard]] bool insideSimulation();

// True when the caller's allocation is to fail (see sim::failAllocationAfter).
[[nodiscard]] bool allocationFails();
// True when the named call is to fail (see sim::failCall).
[[nodiscard]] bool callFails(const char* name);

// A new object owned by its caller with one reference, or nullptr when an allocation
// fault is planned. T's handle type is T* (the C declarations name T itself).
template <class T, class... Args>
[[nodiscard]] T* create(Args&&... args) {
  if (allocationFails()) {
    return nullptr;
  }
  T* object = new (std::nothrow) T(std::forward<Args>(args)...);
  if (object != nullptr) {
    registerObject(static_cast<const void*>(object), object, false);
  }
  return object;
}

// A process-lifetime constant.
template <class T, class... Args>
[[nodiscard]] T* createImmortal(Args&&... args) {
  T* object = new T(std::forward<Args>(args)...);
  registerObject(static_cast<const void*>(object), object, true);
  return object;
}

}  // namespace vorlane::sim

#endif
