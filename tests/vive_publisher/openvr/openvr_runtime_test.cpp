/*
 * Tests the OpenVR runtime wrapper against a test double of the runtime library, whose state is
 * reset before each test and whose call log records every entry point and interface slot it
 * receives. One test checks the error text when the library cannot be loaded; the others check
 * that the exported entry points and the IVRSystem_026 slots reach the double with their arguments
 * and return its values. Further tests check that interface pointers are cached per init token and
 * that a missing interface gives null with the reported error. Death tests check that the unnamed
 * slots abort in the double.
 */
#include "vive_publisher/openvr/openvr_runtime.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/openvr_double/openvr_double_control.h"

namespace nuvesta::distributed::vive_publisher::openvr {
namespace {

using testing::HasSubstr;

class OpenVrRuntimeTest : public testing::Test {
 protected:
  // The double keeps its state between calls, so each test begins from a reset double with an
  // empty call log.
  void SetUp() override { NuvestaOpenVrDouble_Reset(); }

  IVRSystem_026& InitializedSystem() {
    // Starts at -1 so that the check below shows InitRuntime really wrote 0.
    EVRInitError error = -1;
    InitRuntime(&error, 3);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void, and this one returns a reference.
    EXPECT_EQ(error, 0);
    IVRSystem_026* system = FindSystemInterface(&error);
    EXPECT_NE(system, nullptr);
    return *system;
  }
};

TEST_F(OpenVrRuntimeTest, MissingLibraryOrEntryPointGivesTheLoadError) {
  struct Case {
    std::string library;
    std::string loaderText;
  };
  // The first library does not exist, so opening it fails; libm.so.6 opens but lacks
  // VR_InitInternal2, so the symbol lookup fails.
  const Case cases[] = {
      {"libnuvesta-no-such-openvr.so", "cannot open shared object file"},
      {"libm.so.6", "undefined symbol: VR_InitInternal2"},
  };
  for (const Case& testCase : cases) {
    try {
      CheckOpenVrLibraryLoads(testCase.library);
      ADD_FAILURE() << testCase.library << " loaded";
    } catch (const std::runtime_error& failure) {
      EXPECT_THAT(failure.what(), HasSubstr("OpenVR runtime library " + testCase.library + " could not be loaded: "));
      EXPECT_THAT(failure.what(), HasSubstr(testCase.loaderText));
    }
  }
}

TEST_F(OpenVrRuntimeTest, EntryPointsReachTheLoadedLibrary) {
  const std::int32_t errors[] = {121, 0};
  // The double hands out these init errors in order: 121 for the first init call, then 0 for the
  // second.
  NuvestaOpenVrDouble_SetInitErrors(errors, 2);
  // Marks IVRSystem_026 as invalid, while IVRTrackedCamera_006, which is not set here, is reported
  // valid below.
  NuvestaOpenVrDouble_SetInterfaceValid("IVRSystem_026", 0);
  EVRInitError error = 0;
  const std::uint32_t firstToken = VR_InitInternal2(&error, 3, nullptr);
  EXPECT_EQ(error, 121);
  // Each init gives a new token, so the second one differs from the first.
  EXPECT_NE(InitRuntime(&error, 1), firstToken);
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(VR_IsInterfaceVersionValid("IVRSystem_026"));
  EXPECT_TRUE(VR_IsInterfaceVersionValid("IVRTrackedCamera_006"));
  EXPECT_STREQ(VR_GetVRInitErrorAsEnglishDescription(121), "double init error 121");
  VR_ShutdownInternal();
  EXPECT_EQ(OpenVrDoubleCallLog(),
            "VR_InitInternal2 3 null\nVR_InitInternal2 1 null\nVR_IsInterfaceVersionValid IVRSystem_026\n"
            "VR_IsInterfaceVersionValid IVRTrackedCamera_006\nVR_ShutdownInternal\n");
}

TEST_F(OpenVrRuntimeTest, EveryNamedSystemSlotIsReachedWithItsArguments) {
  const float matrix[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const float velocity[3] = {0.5f, 0.25f, -1};
  const float angular[3] = {3, 2, 1};
  const float axes[10] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f};
  NuvestaOpenVrDouble_SetPose(3, matrix, velocity, angular, 1, 1);
  NuvestaOpenVrDouble_SetRoleIndex(1, 3);
  // Pressed mask has bits 33 and 1 set, touched mask bit 32; setting bits above 31 shows that all
  // 64 bits of each mask get through.
  NuvestaOpenVrDouble_SetControllerState(3, (1ull << 33) | 2, 1ull << 32, axes);
  NuvestaOpenVrDouble_SetBoolProperty(0, 1025, 1);
  NuvestaOpenVrDouble_SetFloatProperty(0, 2002, 90.5f);
  NuvestaOpenVrDouble_SetInt32Property(0, 1039, 2);
  NuvestaOpenVrDouble_SetMatrixProperty(0, 2016, matrix);
  // Makes property 2003 report error 7, so the read below shows that the error pointer gets
  // filled.
  NuvestaOpenVrDouble_SetPropertyError(0, 2003, 7);
  NuvestaOpenVrDouble_SetVsync(1, 0.004f, 77);
  NuvestaOpenVrDouble_SetRuntimeCheckResult(108);
  IVRSystem_026& system = InitializedSystem();

  float seconds = 0;
  std::uint64_t frameCounter = 0;
  EXPECT_TRUE(system.GetTimeSinceLastVsync(&seconds, &frameCounter));
  EXPECT_FLOAT_EQ(seconds, 0.004f);
  EXPECT_EQ(frameCounter, 77u);

  TrackedDevicePose_t poses[kMaxTrackedDeviceCount]{};
  // The 64 in the expected call log below is kMaxTrackedDeviceCount passed through as the array
  // length.
  system.GetDeviceToAbsoluteTrackingPose(1, 0.0f, poses, kMaxTrackedDeviceCount);
  EXPECT_EQ(std::memcmp(poses[3].mDeviceToAbsoluteTracking.m, matrix, sizeof matrix), 0);
  EXPECT_FLOAT_EQ(poses[3].vVelocity.v[2], -1);
  EXPECT_FLOAT_EQ(poses[3].vAngularVelocity.v[0], 3);
  EXPECT_TRUE(poses[3].bPoseIsValid && poses[3].bDeviceIsConnected);
  // Only device 3 was given a pose, so the other entries show up as not connected.
  EXPECT_FALSE(poses[2].bDeviceIsConnected);

  EXPECT_EQ(system.GetTrackedDeviceIndexForControllerRole(1), 3u);
  // Role 2 was never assigned, so the invalid index comes back.
  EXPECT_EQ(system.GetTrackedDeviceIndexForControllerRole(2), kInvalidTrackedDeviceIndex);

  ETrackedPropertyError propertyError = -1;
  EXPECT_TRUE(system.GetBoolTrackedDeviceProperty(0, 1025, &propertyError));
  EXPECT_EQ(propertyError, 0);
  EXPECT_FLOAT_EQ(system.GetFloatTrackedDeviceProperty(0, 2002, &propertyError), 90.5f);
  EXPECT_EQ(system.GetInt32TrackedDeviceProperty(0, 1039, &propertyError), 2);
  system.GetFloatTrackedDeviceProperty(0, 2003, &propertyError);
  EXPECT_EQ(propertyError, 7);

  // Returned by value through the hidden result pointer: every element arrives in place.
  propertyError = -1;
  const HmdMatrix34_t returned = system.GetMatrix34TrackedDeviceProperty(0, 2016, &propertyError);
  EXPECT_EQ(propertyError, 0);
  EXPECT_EQ(std::memcmp(returned.m, matrix, sizeof matrix), 0);

  VRControllerState_t state{};
  // The double logs size 60 for this call, which is the size of this platform's packed state.
  EXPECT_TRUE(system.GetControllerState(3, &state, sizeof state));
  // The masks sit at offset 4 of the packed state: read them by value, as no reference may bind to them.
  EXPECT_EQ(std::uint64_t{state.ulButtonPressed}, (1ull << 33) | 2);
  EXPECT_EQ(std::uint64_t{state.ulButtonTouched}, 1ull << 32);
  EXPECT_FLOAT_EQ(state.rAxis[1].x, 0.3f);
  EXPECT_FLOAT_EQ(state.rAxis[4].y, 1.0f);
  // Device 4 has no state set, so the call returns false.
  EXPECT_FALSE(system.GetControllerState(4, &state, sizeof state));

  system.TriggerHapticPulse(3, 0, 3999);
  // CheckRuntime appears in the double's log as Slot50, so the expected log names it that way.
  EXPECT_EQ(system.CheckRuntime(2, 15, 6), 108);

  EXPECT_THAT(OpenVrDoubleCallLog(),
              HasSubstr("IVRSystem_026.GetTimeSinceLastVsync\n"
                        "IVRSystem_026.GetDeviceToAbsoluteTrackingPose 1 0 64\n"
                        "IVRSystem_026.GetTrackedDeviceIndexForControllerRole 1\n"
                        "IVRSystem_026.GetTrackedDeviceIndexForControllerRole 2\n"
                        "IVRSystem_026.GetBoolTrackedDeviceProperty 0 1025\n"
                        "IVRSystem_026.GetFloatTrackedDeviceProperty 0 2002\n"
                        "IVRSystem_026.GetInt32TrackedDeviceProperty 0 1039\n"
                        "IVRSystem_026.GetFloatTrackedDeviceProperty 0 2003\n"
                        "IVRSystem_026.GetMatrix34TrackedDeviceProperty 0 2016\n"
                        "IVRSystem_026.GetControllerState 3 60\n"
                        "IVRSystem_026.GetControllerState 4 60\n"
                        "IVRSystem_026.TriggerHapticPulse 3 0 3999\n"
                        "IVRSystem_026.Slot50 2 15 6\n"));
}

TEST_F(OpenVrRuntimeTest, TheDoubleRefusesAControllerStateOfAnotherPlatformsSize) {
  const float axes[10] = {};
  NuvestaOpenVrDouble_SetControllerState(1, 1, 0, axes);
  IVRSystem_026& system = InitializedSystem();
  unsigned char windowsSized[64] = {};
  // A 64-byte buffer gives another layout's size; the double refuses it even though device 1 has a
  // state.
  EXPECT_FALSE(system.GetControllerState(1, reinterpret_cast<VRControllerState_t*>(windowsSized), 64));
}

TEST_F(OpenVrRuntimeTest, InterfacesAreCachedUntilTheInitTokenChanges) {
  // Counts each time the system interface was fetched from the library, so cache hits can be told
  // apart from new fetches.
  auto fetches = [] {
    const std::string log = OpenVrDoubleCallLog();
    std::size_t count = 0;
    for (std::size_t at = log.find("VR_GetGenericInterface IVRSystem_026"); at != std::string::npos;
         at = log.find("VR_GetGenericInterface IVRSystem_026", at + 1)) {
      ++count;
    }
    return count;
  };
  IVRSystem_026* first = &InitializedSystem();
  EVRInitError error = -1;
  // Asking again under the same init token returns the cached pointer without fetching again.
  EXPECT_EQ(FindSystemInterface(&error), first);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(fetches(), 1u);
  // A new init gives a new token, which makes the next lookup fetch again; the double gives back
  // the same pointer.
  InitRuntime(&error, 3);
  EXPECT_EQ(FindSystemInterface(&error), first);
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(OpenVrRuntimeTest, AMissingInterfaceIsNullWithTheReportedError) {
  NuvestaOpenVrDouble_SetInterfaceMissing("IVRTrackedCamera_006", 108);
  // Missing with error 0: the result is still null, and the -1 left from before is overwritten
  // with 0.
  NuvestaOpenVrDouble_SetInterfaceMissing("IVRSystem_026", 0);
  EVRInitError error = -1;
  InitRuntime(&error, 3);
  EXPECT_EQ(FindTrackedCameraInterface(&error), nullptr);
  EXPECT_EQ(error, 108);
  EXPECT_EQ(FindSystemInterface(&error), nullptr);
  EXPECT_EQ(error, 0);
}

TEST_F(OpenVrRuntimeTest, AnUnnamedSlotHitsTheDoublesTrap) {
  IVRSystem_026& system = InitializedSystem();
  // Slot 7 is not named in the wrapper, and the double aborts with this message when it is called.
  EXPECT_DEATH(system.Unused7(), "unnamed slot 7 of IVRSystem_026");
  EVRInitError error = -1;
  IVRTrackedCamera_006* camera = FindTrackedCameraInterface(&error);
  ASSERT_NE(camera, nullptr);
  EXPECT_DEATH(camera->Unused0(), "unnamed slot 0 of IVRTrackedCamera_006");
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher::openvr
