#include <cstring>
#include <string>

#include "tests/support/openxr_test_runtime/runtime_state.h"

namespace nuvesta::distributed::openxr_test_runtime {
namespace {

const FunctionTable& Functions() {
  static const FunctionTable table = [] {
    FunctionTable functions;
    AddInstanceFunctions(functions);
    AddInputFunctions(functions);
    return functions;
  }();
  return table;
}

// Before an instance exists only these may be asked for.
bool CallableWithoutInstance(const std::string& name) {
  return name == "xrEnumerateInstanceExtensionProperties" || name == "xrEnumerateApiLayerProperties" ||
         name == "xrCreateInstance";
}

XrResult XRAPI_CALL GetInstanceProcAddr(XrInstance instance, const char* name, PFN_xrVoidFunction* function) {
  if (name == nullptr || function == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  *function = nullptr;
  Runtime& runtime = TheRuntime();
  const std::lock_guard<std::mutex> lock(runtime.mutex);
  const std::string wanted(name);
  if (instance == XR_NULL_HANDLE) {
    if (!CallableWithoutInstance(wanted)) {
      return XR_ERROR_HANDLE_INVALID;
    }
  } else if (FindHandle(runtime, Raw(instance), HandleKind::Instance) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (const auto scripted = ScriptedResult(runtime, "xrGetInstanceProcAddr:" + wanted)) {
    return *scripted;  // a scripted success hands out no function
  }
  const auto found = Functions().find(wanted);
  if (found == Functions().end()) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  const std::string& extension = found->second.second;
  if (!extension.empty() && !Enabled(runtime, extension)) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  *function = found->second.first;
  return XR_SUCCESS;
}

bool ValidLoaderInfo(const NegotiateLoaderInfo* info) {
  return info != nullptr && info->structType == kLoaderInfoStruct &&
         info->structVersion == kLoaderInfoStructVersion && info->structSize == sizeof(NegotiateLoaderInfo) &&
         info->minInterfaceVersion <= kRuntimeInterfaceVersion &&
         info->maxInterfaceVersion >= kRuntimeInterfaceVersion &&
         XR_VERSION_MAJOR(info->minApiVersion) <= 1 && XR_VERSION_MAJOR(info->maxApiVersion) >= 1;
}

bool ValidRuntimeRequest(const NegotiateRuntimeRequest* request) {
  return request != nullptr && request->structType == kRuntimeRequestStruct &&
         request->structVersion == kRuntimeRequestStructVersion &&
         request->structSize == sizeof(NegotiateRuntimeRequest);
}

}  // namespace
}  // namespace nuvesta::distributed::openxr_test_runtime

extern "C" __attribute__((visibility("default"))) XrResult XRAPI_CALL xrNegotiateLoaderRuntimeInterface(
    const nuvesta::distributed::openxr_test_runtime::NegotiateLoaderInfo* loaderInfo,
    nuvesta::distributed::openxr_test_runtime::NegotiateRuntimeRequest* runtimeRequest) {
  using namespace nuvesta::distributed::openxr_test_runtime;
  if (!ValidLoaderInfo(loaderInfo) || !ValidRuntimeRequest(runtimeRequest)) {
    return XR_ERROR_INITIALIZATION_FAILED;
  }
  runtimeRequest->runtimeInterfaceVersion = kRuntimeInterfaceVersion;
  runtimeRequest->runtimeApiVersion = XR_CURRENT_API_VERSION;
  runtimeRequest->getInstanceProcAddr = GetInstanceProcAddr;
  return XR_SUCCESS;
}
