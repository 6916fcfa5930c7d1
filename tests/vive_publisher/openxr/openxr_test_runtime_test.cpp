// The test runtime refuses what a validating runtime refuses, so that the backend's tests catch such calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "tests/support/openxr_test_runtime/runtime_interface.h"
#include "tests/support/openxr_test_runtime/test_runtime_control.h"

// The runtime's entry point is declared here and called directly, so negotiation is tested without
// the loader in between.
extern "C" XrResult xrNegotiateLoaderRuntimeInterface(
    const nuvesta::distributed::openxr_test_runtime::NegotiateLoaderInfo* loaderInfo,
    nuvesta::distributed::openxr_test_runtime::NegotiateRuntimeRequest* runtimeRequest);

namespace nuvesta::distributed::openxr_test_runtime {
namespace {

// Zero-initialises an OpenXR structure and sets its type tag, which the runtime checks before it
// reads the rest.
template <typename Structure>
Structure Typed(XrStructureType type) {
  Structure structure{};
  structure.type = type;
  return structure;
}

TEST(OpenXrTestRuntime, NegotiationChecksTheLoadersStructures) {
  // A well-formed loader info that asks for interface version 1 and API versions 1.0.0 to 1.0.20.
  const NegotiateLoaderInfo good{kLoaderInfoStruct, 1, sizeof(NegotiateLoaderInfo), 1, 1, XR_MAKE_VERSION(1, 0, 0),
                                 XR_MAKE_VERSION(1, 0, 20)};
  // The request's interface version and function pointer start at zero and null, so the checks
  // after a success see only what the runtime filled in.
  NegotiateRuntimeRequest request{kRuntimeRequestStruct, 1, sizeof(NegotiateRuntimeRequest), 0, 0, nullptr};
  ASSERT_EQ(xrNegotiateLoaderRuntimeInterface(&good, &request), XR_SUCCESS);
  EXPECT_EQ(request.runtimeInterfaceVersion, 1U);
  EXPECT_NE(request.getInstanceProcAddr, nullptr);

  // Each spoiler breaks one field of the good info: the wrong structure type, a newer structure
  // version, a size 8 bytes short, or an interface range that excludes version 1. Every one must
  // fail negotiation.
  const std::vector<std::function<void(NegotiateLoaderInfo&)>> spoilers = {
      [](NegotiateLoaderInfo& info) { info.structType = kRuntimeRequestStruct; },
      [](NegotiateLoaderInfo& info) { info.structVersion = 2; },
      [](NegotiateLoaderInfo& info) { info.structSize -= 8; },
      [](NegotiateLoaderInfo& info) { info.minInterfaceVersion = info.maxInterfaceVersion = 2; },
  };
  for (std::size_t row = 0; row < spoilers.size(); ++row) {
    SCOPED_TRACE(row);
    // Each row starts from a fresh copy of good, so a spoiled field never carries over into the
    // next row.
    NegotiateLoaderInfo bad = good;
    spoilers[row](bad);
    EXPECT_EQ(xrNegotiateLoaderRuntimeInterface(&bad, &request), XR_ERROR_INITIALIZATION_FAILED);
  }
  // The runtime checks the request as well: a size of 8 is too short for the structure.
  NegotiateRuntimeRequest shortRequest = request;
  shortRequest.structSize = 8;
  EXPECT_EQ(xrNegotiateLoaderRuntimeInterface(&good, &shortRequest), XR_ERROR_INITIALIZATION_FAILED);
}

TEST(OpenXrTestRuntime, RefusesWhatAValidatingRuntimeRefuses) {
  test_support::UseOpenXrTestRuntime();
  // Only the D3D11 binding and face tracking 2 are offered and enabled, so the eye tracker and
  // LOCAL_FLOOR are refused later because nothing enabled their extensions.
  nxrt_SetOfferedExtensions("XR_KHR_D3D11_enable,XR_FB_face_tracking2");
  auto createInfo = Typed<XrInstanceCreateInfo>(XR_TYPE_INSTANCE_CREATE_INFO);
  std::snprintf(createInfo.applicationInfo.applicationName, XR_MAX_APPLICATION_NAME_SIZE, "%s", "runtime test");
  createInfo.applicationInfo.apiVersion = XR_CURRENT_API_VERSION;
  const char* extensions[] = {"XR_KHR_D3D11_enable", "XR_FB_face_tracking2"};
  createInfo.enabledExtensionCount = 2;
  createInfo.enabledExtensionNames = extensions;
  XrInstance instance = XR_NULL_HANDLE;
  ASSERT_EQ(xrCreateInstance(&createInfo, &instance), XR_SUCCESS);
  XrInstance second = XR_NULL_HANDLE;
  // The runtime allows one instance at a time, so a second one fails while the first still exists.
  EXPECT_EQ(xrCreateInstance(&createInfo, &second), XR_ERROR_LIMIT_REACHED);

  auto getInfo = Typed<XrSystemGetInfo>(XR_TYPE_SYSTEM_GET_INFO);
  getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  XrSystemId system = XR_NULL_SYSTEM_ID;
  ASSERT_EQ(xrGetSystem(instance, &getInfo, &system), XR_SUCCESS);

  // A D3D11 session needs the requirements asked first and a device.
  GraphicsBindingD3D11 binding{kGraphicsBindingD3D11, nullptr, nullptr};
  auto sessionInfo = Typed<XrSessionCreateInfo>(XR_TYPE_SESSION_CREATE_INFO);
  sessionInfo.systemId = system;
  sessionInfo.next = &binding;
  XrSession session = XR_NULL_HANDLE;
  // With no device set, the binding is refused on the device first.
  EXPECT_EQ(xrCreateSession(instance, &sessionInfo, &session), XR_ERROR_GRAPHICS_DEVICE_INVALID);
  int device = 0;
  // Any non-null device moves the refusal on to the missing requirements call; these two
  // expectations fix the order of the checks.
  binding.device = &device;
  EXPECT_EQ(xrCreateSession(instance, &sessionInfo, &session), XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING);
  PFN_xrVoidFunction function = nullptr;
  // The requirements function is only reachable through xrGetInstanceProcAddr and is called
  // through a cast to its signature.
  ASSERT_EQ(xrGetInstanceProcAddr(instance, "xrGetD3D11GraphicsRequirementsKHR", &function), XR_SUCCESS);
  GraphicsRequirementsD3D11 requirements{kGraphicsRequirementsD3D11, nullptr, 0, 0, 0};
  ASSERT_EQ(reinterpret_cast<XrResult (*)(XrInstance, XrSystemId, GraphicsRequirementsD3D11*)>(function)(
                instance, system, &requirements),
            XR_SUCCESS);
  ASSERT_EQ(xrCreateSession(instance, &sessionInfo, &session), XR_SUCCESS);

  // An event buffer must be announced as one before every poll.
  auto event = Typed<XrEventDataBuffer>(XR_TYPE_EVENT_DATA_BUFFER);
  ASSERT_EQ(xrPollEvent(instance, &event), XR_SUCCESS);
  EXPECT_EQ(event.type, XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED);
  // The first poll overwrote the type with SESSION_STATE_CHANGED, so polling again into the same
  // buffer is refused.
  EXPECT_EQ(xrPollEvent(instance, &event), XR_ERROR_VALIDATION_FAILURE);

  // Functions of extensions that are not enabled are not handed out.
  EXPECT_EQ(xrGetInstanceProcAddr(instance, "xrCreateEyeTrackerFB", &function), XR_ERROR_FUNCTION_UNSUPPORTED);
  // A refused lookup also clears the output pointer, which until then still held the requirements
  // function.
  EXPECT_EQ(function, nullptr);

  // Expression reads take exactly the counts the extension defines.
  ASSERT_EQ(xrGetInstanceProcAddr(instance, "xrCreateFaceTracker2FB", &function), XR_SUCCESS);
  // The tracker asks for one data source, the visual one.
  std::int32_t source = kDataSourceVisual;
  FaceTrackerCreateInfo2 trackerInfo{kFaceTrackerCreateInfo2, nullptr, 0, 1, &source};
  std::uint64_t tracker = 0;
  ASSERT_EQ(reinterpret_cast<XrResult (*)(XrSession, const FaceTrackerCreateInfo2*, std::uint64_t*)>(function)(
                session, &trackerInfo, &tracker),
            XR_SUCCESS);
  ASSERT_EQ(xrGetInstanceProcAddr(instance, "xrGetFaceExpressionWeights2FB", &function), XR_SUCCESS);
  const auto readWeights =
      reinterpret_cast<XrResult (*)(std::uint64_t, const FaceExpressionInfo2*, FaceExpressionWeights2*)>(function);
  std::vector<float> weights(kFaceExpression2Count);
  std::vector<float> confidences(2);
  FaceExpressionInfo2 readInfo{kFaceExpressionInfo2, nullptr, 1};
  // 63 weights is not the count face tracking 2 defines, so the read is refused; the two
  // confidence slots are accepted as given.
  FaceExpressionWeights2 result{kFaceExpressionWeights2, nullptr, 63, weights.data(), 2, confidences.data(), 0, 0, 0, 0};
  EXPECT_EQ(readWeights(tracker, &readInfo, &result), XR_ERROR_VALIDATION_FAILURE);
  result.weightCount = kFaceExpression2Count;
  EXPECT_EQ(readWeights(tracker, &readInfo, &result), XR_SUCCESS);
  // A handle the runtime never issued is refused, even one that differs from a real one by 1.
  EXPECT_EQ(readWeights(tracker + 1, &readInfo, &result), XR_ERROR_HANDLE_INVALID);

  // LOCAL_FLOOR is listed, as an OpenXR 1.1 runtime lists it, but made only with its extension enabled.
  std::uint32_t spaceCount = 0;
  ASSERT_EQ(xrEnumerateReferenceSpaces(session, 0, &spaceCount, nullptr), XR_SUCCESS);
  std::vector<XrReferenceSpaceType> spaces(spaceCount);
  ASSERT_EQ(xrEnumerateReferenceSpaces(session, spaceCount, &spaceCount, spaces.data()), XR_SUCCESS);
  // LOCAL_FLOOR appears in the listing, yet creating it fails because XR_EXT_local_floor was not
  // enabled when the instance was made.
  EXPECT_NE(std::find(spaces.begin(), spaces.end(), kReferenceSpaceLocalFloor), spaces.end());
  auto spaceInfo = Typed<XrReferenceSpaceCreateInfo>(XR_TYPE_REFERENCE_SPACE_CREATE_INFO);
  spaceInfo.referenceSpaceType = kReferenceSpaceLocalFloor;
  spaceInfo.poseInReferenceSpace.orientation.w = 1.0F;
  XrSpace space = XR_NULL_HANDLE;
  EXPECT_EQ(xrCreateReferenceSpace(session, &spaceInfo, &space), XR_ERROR_REFERENCE_SPACE_UNSUPPORTED);

  // A frame ends at the display time its wait predicted.
  event = Typed<XrEventDataBuffer>(XR_TYPE_EVENT_DATA_BUFFER);
  // The first poll returned the first state change; this one has to be READY before the session
  // can begin.
  ASSERT_EQ(xrPollEvent(instance, &event), XR_SUCCESS);
  ASSERT_EQ(reinterpret_cast<XrEventDataSessionStateChanged&>(event).state, XR_SESSION_STATE_READY);
  auto beginInfo = Typed<XrSessionBeginInfo>(XR_TYPE_SESSION_BEGIN_INFO);
  beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  ASSERT_EQ(xrBeginSession(session, &beginInfo), XR_SUCCESS);
  auto frameState = Typed<XrFrameState>(XR_TYPE_FRAME_STATE);
  ASSERT_EQ(xrWaitFrame(session, nullptr, &frameState), XR_SUCCESS);
  ASSERT_EQ(xrBeginFrame(session, nullptr), XR_SUCCESS);
  auto endInfo = Typed<XrFrameEndInfo>(XR_TYPE_FRAME_END_INFO);
  endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  // A display time just one nanosecond past the prediction is already refused, so the end time has
  // to match exactly.
  endInfo.displayTime = frameState.predictedDisplayTime + 1;
  EXPECT_EQ(xrEndFrame(session, &endInfo), XR_ERROR_TIME_INVALID);
  endInfo.displayTime = frameState.predictedDisplayTime;
  EXPECT_EQ(xrEndFrame(session, &endInfo), XR_SUCCESS);

  // A running session ends only from STOPPING, which an exit request leads to.
  EXPECT_EQ(xrEndSession(session), XR_ERROR_SESSION_NOT_STOPPING);
  ASSERT_EQ(xrRequestExitSession(session), XR_SUCCESS);
  XrSessionState last = XR_SESSION_STATE_UNKNOWN;
  // Each pass resets the type tag as the rule above requires. The loop stops at the first result
  // other than XR_SUCCESS, which includes the success code XR_EVENT_UNAVAILABLE once the queue is
  // empty.
  for (event = Typed<XrEventDataBuffer>(XR_TYPE_EVENT_DATA_BUFFER); xrPollEvent(instance, &event) == XR_SUCCESS;
       event = Typed<XrEventDataBuffer>(XR_TYPE_EVENT_DATA_BUFFER)) {
    last = reinterpret_cast<XrEventDataSessionStateChanged&>(event).state;
  }
  // The last state queued after the exit request is STOPPING, the only state from which
  // xrEndSession succeeds.
  EXPECT_EQ(last, XR_SESSION_STATE_STOPPING);
  EXPECT_EQ(xrEndSession(session), XR_SUCCESS);

  EXPECT_EQ(xrDestroyInstance(instance), XR_SUCCESS);
  // The instance took everything with it.
  EXPECT_EQ(readWeights(tracker, &readInfo, &result), XR_ERROR_HANDLE_INVALID);
  // With the first instance destroyed, the one-instance limit allows a new one.
  ASSERT_EQ(xrCreateInstance(&createInfo, &second), XR_SUCCESS);
  EXPECT_EQ(xrDestroyInstance(second), XR_SUCCESS);
}

}  // namespace
}  // namespace nuvesta::distributed::openxr_test_runtime
