// Dictionaries and arrays of the simulated CoreFoundation.
#include <utility>
#include <vector>

#include "native/macsim/cf.h"
#include "native/macsim/object.h"

using vorlane::sim::Object;

namespace {

// With the kCFType callbacks a collection holds references; with NULL ones, plain pointers.
struct Holder {
  // Taken from whether a callbacks pointer was passed at all; the contents of the callbacks struct
  // are never read. When false, hold and drop do nothing.
  bool retains;
  void hold(const void* p) const {
    if (retains) {
      CFRetain(p);
    }
  }
  void drop(const void* p) const {
    if (retains) {
      CFRelease(p);
    }
  }
};

}  // namespace

// Entries live in a vector in the order their keys were first set, which gives
// CFDictionaryGetKeysAndValues its order. Every lookup is a linear scan.
struct VorlSimCFDictionary final : Object {
  VorlSimCFDictionary(bool keysRetained, bool valuesRetained)
      : Object(vorlane::sim::kDictionaryTypeId), keys{keysRetained}, values{valuesRetained} {}
  // Releases each key and value that setValue retained; in a plain-pointer dictionary nothing is
  // released.
  ~VorlSimCFDictionary() override {
    for (auto& [k, v] : entries) {
      keys.drop(k);
      values.drop(v);
    }
  }
  // Keys of CF objects compare by value; plain pointers by identity.
  [[nodiscard]] std::pair<const void*, const void*>* find(const void* key) {
    for (auto& entry : entries) {
      // Identity is tried first, so a NULL key in a plain-pointer dictionary matches without
      // calling CFEqual. CFEqual is only used when keys are retained.
      if (entry.first == key || (keys.retains && CFEqual(entry.first, key))) {
        return &entry;
      }
    }
    return nullptr;
  }
  Holder keys;
  Holder values;
  std::vector<std::pair<const void*, const void*>> entries;
};

struct VorlSimCFArray final : Object {
  explicit VorlSimCFArray(bool retained) : Object(vorlane::sim::kArrayTypeId), values{retained} {}
  ~VorlSimCFArray() override {
    for (const void* v : items) {
      values.drop(v);
    }
  }
  Holder values;
  std::vector<const void*> items;
};

namespace {

using vorlane::sim::lookupAs;

VorlSimCFDictionary& dictionary(const void* handle, const char* call) {
  return lookupAs<VorlSimCFDictionary>(handle, call);
}

void setValue(VorlSimCFDictionary& d, const void* key, const void* value) {
  // Only a retaining dictionary rejects a NULL key, and it does so by crashing; a plain-pointer
  // dictionary stores it.
  if (key == nullptr && d.keys.retains) {
    vorlane::sim::crash("CFDictionarySetValue", "NULL key");
  }
  // The new value is retained before the old one is dropped. If an object replaces itself while
  // its count is 1, hold raises the count to 2 and drop lowers it back to 1, so it stays alive.
  // Dropping first would free it.
  d.values.hold(value);
  if (auto* entry = d.find(key)) {
    d.values.drop(entry->second);
    entry->second = value;
    return;
  }
  // A key is retained only when it is new. On a replace, the stored key is kept and the passed one
  // is neither retained nor stored.
  d.keys.hold(key);
  d.entries.emplace_back(key, value);
}

}  // namespace

extern "C" {

CFTypeID CFDictionaryGetTypeID(void) { return vorlane::sim::kDictionaryTypeId; }
CFTypeID CFArrayGetTypeID(void) { return vorlane::sim::kArrayTypeId; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  // A negative count, or a count above 0 with a missing array, gives NULL. A count of 0 with NULL
  // arrays gives an empty dictionary.
  if (numValues < 0 || (numValues > 0 && (keys == nullptr || values == nullptr))) {
    return nullptr;
  }
  // Duplicate keys in the input collapse through setValue, so the last value for a key wins and
  // the count shrinks.
  auto* d =
      vorlane::sim::create<VorlSimCFDictionary>(keyCallBacks != nullptr, valueCallBacks != nullptr);
  if (d != nullptr) {
    for (CFIndex i = 0; i < numValues; ++i) {
      setValue(*d, keys[i], values[i]);
    }
  }
  return d;
}

// The capacity argument is ignored; the entry vector grows as needed.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  return vorlane::sim::create<VorlSimCFDictionary>(keyCallBacks != nullptr,
                                                   valueCallBacks != nullptr);
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
  setValue(dictionary(dict, "CFDictionarySetValue"), key, value);
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
  auto& d = dictionary(dict, "CFDictionaryGetValue");
  auto* entry = d.find(key);
  // A missing key also answers NULL, so in a plain-pointer dictionary it cannot be told apart from
  // a stored NULL value.
  return entry != nullptr ? entry->second : nullptr;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  return CFIndex(dictionary(dict, "CFDictionaryGetCount").entries.size());
}

// Each non-NULL array must have room for CFDictionaryGetCount entries.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values) {
  const auto& d = dictionary(dict, "CFDictionaryGetKeysAndValues");
  for (size_t i = 0; i < d.entries.size(); ++i) {
    if (keys != nullptr) keys[i] = d.entries[i].first;
    if (values != nullptr) values[i] = d.entries[i].second;
  }
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) {
  if (numValues < 0 || (numValues > 0 && values == nullptr)) {
    return nullptr;
  }
  auto* a = vorlane::sim::create<VorlSimCFArray>(callBacks != nullptr);
  if (a != nullptr) {
    for (CFIndex i = 0; i < numValues; ++i) {
      // Each element is retained only when callbacks were given, matching the drop in the
      // destructor.
      a->values.hold(values[i]);
      a->items.push_back(values[i]);
    }
  }
  return a;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks) {
  // The capacity argument is ignored.
  return vorlane::sim::create<VorlSimCFArray>(callBacks != nullptr);
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
  auto& a = lookupAs<VorlSimCFArray>(array, "CFArrayAppendValue");
  a.values.hold(value);
  a.items.push_back(value);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  return CFIndex(lookupAs<VorlSimCFArray>(array, "CFArrayGetCount").items.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  auto& a = lookupAs<VorlSimCFArray>(array, "CFArrayGetValueAtIndex");
  // Both ends are checked. With 3 items, indexes 0..2 are answered, while 3 or -1 crash.
  if (index < 0 || size_t(index) >= a.items.size()) {
    vorlane::sim::crash("CFArrayGetValueAtIndex", "index out of bounds");
  }
  return a.items[size_t(index)];
}

}  // extern "C"
