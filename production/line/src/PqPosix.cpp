#include <dlfcn.h>

#include "Pq.hpp"

namespace velkor::line {

namespace {

struct Loaded {
  Pq pq;
  std::string why;  // empty once loaded
};

// The library stays loaded for the rest of the process: the calls of
// every store come from it.
Loaded Load() {
  Loaded loaded;
  void* library = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = dlerror();
    loaded.why = "libpq is not installed (" + std::string(error != nullptr ? error : "") + ")";
    return loaded;
  }
#define VELKOR_PQ_FIND(name)                                                          \
  loaded.pq.name = reinterpret_cast<decltype(loaded.pq.name)>(dlsym(library, #name)); \
  if (loaded.pq.name == nullptr) loaded.why = "libpq.so.5 lacks " #name;
  VELKOR_PQ_CALLS(VELKOR_PQ_FIND)
#undef VELKOR_PQ_FIND
  if (!loaded.why.empty()) dlclose(library);
  return loaded;
}

}  // namespace

const Pq* LoadPq(std::string& why) {
  static const Loaded loaded = Load();
  why = loaded.why;
  return loaded.why.empty() ? &loaded.pq : nullptr;
}

}  // namespace velkor::line
