/*
 * Loads the OpenVR runtime library on first use with dlopen, resolves its seven entry points into
 * one EntryPoints record, and forwards each exported VR_ function to the matching pointer.
 * Library() holds the process-wide record behind a mutex. InterfaceCache maps interface version
 * strings to the pointers the runtime returned and ties them to an init token: InitRuntime resets
 * the cache with the token it gets back, and Find resets it itself when VR_GetInitToken reports a
 * different one. This keeps pointers from an earlier initialisation from being handed out.
 */
#include "vive_publisher/openvr/openvr_runtime.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace nuvesta::distributed::vive_publisher::openvr {
namespace {

constexpr const char* kLibraryName = "libopenvr_api.so";

extern "C" {
using InitInternal2Function = std::uint32_t(std::int32_t*, std::int32_t, const char*);
using ShutdownInternalFunction = void();
using IsInterfaceVersionValidFunction = bool(const char*);
using GetGenericInterfaceFunction = std::intptr_t(const char*, std::int32_t*);
using GetInitTokenFunction = std::uint32_t();
using GetInitErrorDescriptionFunction = const char*(std::int32_t);
using GetRuntimePathFunction = bool(char*, std::uint32_t, std::uint32_t*);
}

// Deleter for the handle in EntryPoints. If a later dlsym throws inside LoadEntryPoints, unwinding
// destroys the local record, and this closes the half-loaded library.
struct LibraryCloser {
  void operator()(void* handle) const { ::dlclose(handle); }
};

// After LoadEntryPoints returns, every pointer here is set, because any symbol that cannot be
// found throws instead.
struct EntryPoints {
  std::unique_ptr<void, LibraryCloser> library;
  InitInternal2Function* initInternal2 = nullptr;
  ShutdownInternalFunction* shutdownInternal = nullptr;
  IsInterfaceVersionValidFunction* isInterfaceVersionValid = nullptr;
  GetGenericInterfaceFunction* getGenericInterface = nullptr;
  GetInitTokenFunction* getInitToken = nullptr;
  GetInitErrorDescriptionFunction* getInitErrorDescription = nullptr;
  GetRuntimePathFunction* getRuntimePath = nullptr;
};

[[noreturn]] void ThrowLoadFailure(const std::string& libraryName) {
  // dlerror returns the text of the most recent dlopen or dlsym failure and clears it. It must be
  // read before any other loader call.
  const char* text = ::dlerror();
  throw std::runtime_error("OpenVR runtime library " + libraryName + " could not be loaded: " +
                           (text != nullptr ? text : "unknown loader error") +
                           " (to run without a headset runtime, use --backend fake)");
}

template <typename Function>
Function* LoadEntryPoint(void* library, const char* name, const std::string& libraryName) {
  ::dlerror();
  void* address = ::dlsym(library, name);
  if (address == nullptr) {
    ThrowLoadFailure(libraryName);
  }
  return reinterpret_cast<Function*>(address);
}

EntryPoints LoadEntryPoints(const std::string& libraryName) {
  EntryPoints entryPoints;
  // RTLD_NOW resolves the library's own dependencies here, so a broken install fails at load
  // rather than at a later call. RTLD_LOCAL keeps its symbols out of the global namespace.
  entryPoints.library.reset(::dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!entryPoints.library) {
    ThrowLoadFailure(libraryName);
  }
  void* library = entryPoints.library.get();
  entryPoints.initInternal2 = LoadEntryPoint<InitInternal2Function>(library, "VR_InitInternal2", libraryName);
  entryPoints.shutdownInternal =
      LoadEntryPoint<ShutdownInternalFunction>(library, "VR_ShutdownInternal", libraryName);
  entryPoints.isInterfaceVersionValid =
      LoadEntryPoint<IsInterfaceVersionValidFunction>(library, "VR_IsInterfaceVersionValid", libraryName);
  entryPoints.getGenericInterface =
      LoadEntryPoint<GetGenericInterfaceFunction>(library, "VR_GetGenericInterface", libraryName);
  entryPoints.getInitToken = LoadEntryPoint<GetInitTokenFunction>(library, "VR_GetInitToken", libraryName);
  entryPoints.getInitErrorDescription = LoadEntryPoint<GetInitErrorDescriptionFunction>(
      library, "VR_GetVRInitErrorAsEnglishDescription", libraryName);
  entryPoints.getRuntimePath = LoadEntryPoint<GetRuntimePathFunction>(library, "VR_GetRuntimePath", libraryName);
  return entryPoints;
}

// Loaded once per process and kept to its end; a failed load is tried again on the next call.
const EntryPoints& Library() {
  static std::mutex mutex;
  static std::unique_ptr<EntryPoints> loaded;
  // The lock is held for the whole load, so threads that arrive at the same time load once. A
  // throw leaves loaded null and releases the lock.
  const std::lock_guard<std::mutex> lock(mutex);
  if (!loaded) {
    loaded = std::make_unique<EntryPoints>(LoadEntryPoints(kLibraryName));
  }
  return *loaded;
}

// The interfaces of the current initialisation, by version.
class InterfaceCache {
 public:
  // Called by InitRuntime with the token VR_InitInternal2 returned.
  void Clear(std::uint32_t initToken) {
    const std::lock_guard<std::mutex> lock(mutex_);
    interfaces_.clear();
    initToken_ = initToken;
  }

  void* Find(const char* version, EVRInitError* error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // VR_GetInitToken goes through Library(), which takes a different mutex than this one. A
    // re-initialisation that bypassed InitRuntime still changes the token, and this drops the
    // stale pointers.
    const std::uint32_t currentToken = VR_GetInitToken();
    if (currentToken != initToken_) {
      interfaces_.clear();
      initToken_ = currentToken;
    }
    *error = kInitErrorNone;
    if (const auto cached = interfaces_.find(version); cached != interfaces_.end()) {
      return cached->second;
    }
    void* found = reinterpret_cast<void*>(VR_GetGenericInterface(version, error));
    // Only successful lookups are cached. After a failure, *error keeps the runtime's code, and
    // the next Find asks the runtime again.
    if (found != nullptr && *error == kInitErrorNone) {
      interfaces_.emplace(version, found);
      return found;
    }
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::uint32_t initToken_ = 0;
  // Keyed by a std::string copy, so the caller's version pointer need not outlive the call.
  std::map<std::string, void*> interfaces_;
};

InterfaceCache& Interfaces() {
  // Function-local static, constructed once on first call even when called from several threads.
  static InterfaceCache cache;
  return cache;
}

}  // namespace

std::uint32_t VR_InitInternal2(EVRInitError* error, std::int32_t applicationType, const char* startupInfo) {
  return Library().initInternal2(error, applicationType, startupInfo);
}

void VR_ShutdownInternal() { Library().shutdownInternal(); }

bool VR_IsInterfaceVersionValid(const char* version) { return Library().isInterfaceVersionValid(version); }

std::intptr_t VR_GetGenericInterface(const char* version, EVRInitError* error) {
  return Library().getGenericInterface(version, error);
}

std::uint32_t VR_GetInitToken() { return Library().getInitToken(); }

const char* VR_GetVRInitErrorAsEnglishDescription(EVRInitError error) {
  return Library().getInitErrorDescription(error);
}

bool VR_GetRuntimePath(char* buffer, std::uint32_t bufferSize, std::uint32_t* requiredSize) {
  return Library().getRuntimePath(buffer, bufferSize, requiredSize);
}

std::uint32_t InitRuntime(EVRInitError* error, std::int32_t applicationType) {
  // No startup info is passed.
  const std::uint32_t initToken = VR_InitInternal2(error, applicationType, nullptr);
  Interfaces().Clear(initToken);
  return initToken;
}

IVRSystem_026* FindSystemInterface(EVRInitError* error) {
  return static_cast<IVRSystem_026*>(Interfaces().Find(kSystemInterfaceVersion, error));
}

IVRTrackedCamera_006* FindTrackedCameraInterface(EVRInitError* error) {
  return static_cast<IVRTrackedCamera_006*>(Interfaces().Find(kTrackedCameraInterfaceVersion, error));
}

// Uses a temporary record, not the shared one. For example, "libmissing.so" throws runtime_error
// naming it; on success the record is destroyed at return and dlclose releases the handle.
void CheckOpenVrLibraryLoads(const std::string& libraryName) { LoadEntryPoints(libraryName); }

}  // namespace nuvesta::distributed::vive_publisher::openvr
