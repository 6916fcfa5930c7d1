// A stand-in for the OpenVR runtime library libopenvr_api.so: the seven entry points with C linkage and the
// interfaces IVRSystem_026 and IVRTrackedCamera_006 as raw vtables, filled from the runtime's published slot
// table without the project's own declarations. Every slot the backend has no business calling points at a
// trap that names the slot and aborts, so a wrong slot or signature fails a test instead of agreeing with
// itself. Functions take the object pointer first, as member calls do on this platform.
//
// Scripted through the control API (openvr_double_control.h) or, for program tests, through the file named
// by NUVESTA_OPENVR_DOUBLE_SCRIPT, read when the library is loaded. Its lines:
//   init-errors <error>...                 interface-valid <version> <0|1>
//   interface-missing <version> <error>    runtime-check <result>
//   runtime-path <text> <required size> <0|1>
//   pose <device> <12 matrix> <3 velocity> <3 angular velocity> <valid> <connected>
//   role <role> <device>                   controller-state <device> <pressed> <touched> <10 axes>
//   bool-property|float-property|int32-property <device> <property> <value>
//   matrix-property <device> <property> <12 values>
//   property-error <device> <property> <error>
//   vsync <0|1> <seconds> <frame counter>  call-log <file>   (each call appended as a line)
//   has-camera <result> <0|1>              frame-size <type> <result> <width> <height> <buffer size>
//   texture-size <type> <result> <width> <height>
//   acquire <application type> <result> <handle>
//   frame-results <type> <result>...       frame-header <width> <height> <bytes per pixel>
//   intrinsics <result> <fx> <fy> <cx> <cy>  projection <result> <16 values>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/openvr_double/openvr_double_control.h"

// Entry points and control functions get C linkage so that they are exported under their plain,
// unmangled names.
#define DOUBLE_EXPORT extern "C"

namespace {

// The runtime's Linux layouts, packed to 4 bytes.
#pragma pack(push, 4)
struct Matrix34 {
  float m[12];
};
struct Matrix44 {
  float m[16];
};
struct Vector2 {
  float v[2];
};
// With no member wider than 4 bytes the struct is 78 bytes padded to 80, and it is copied whole
// into and out of callers' arrays.
struct Pose {
  Matrix34 matrix;
  float velocity[3];
  float angularVelocity[3];
  int32_t trackingResult;
  bool valid;
  bool connected;
};
// Packing to 4 puts pressed at offset 4 instead of 8, making the struct 60 bytes;
// GetControllerState refuses any size the caller passes other than this one.
struct ControllerState {
  uint32_t packetNum;
  uint64_t pressed;
  uint64_t touched;
  float axes[10];
};
// The embedded 80-byte pose starts at offset 20, so exposureTime sits at offset 100 and the struct
// is 108 bytes; GetVideoStreamFrameBuffer refuses any headerSize other than that.
struct FrameHeader {
  int32_t frameType;
  uint32_t width;
  uint32_t height;
  uint32_t bytesPerPixel;
  uint32_t frameSequence;
  Pose pose;
  uint64_t exposureTime;
};
#pragma pack(pop)

// Poses exist only for devices below this count: SetPose ignores any other device, and pose
// queries fill at most this many entries.
constexpr uint32_t kDeviceCount = 64;
// Returned for a controller role with no scripted device.
constexpr uint32_t kNoDevice = 0xFFFFFFFF;
// The error FindProperty gives for a property that was never scripted or was scripted with another
// kind.
constexpr int32_t kUnknownPropertyError = 2;
// Past this many lines Log keeps no more in memory, while a call-log file still gets every line.
constexpr size_t kMaxLoggedCalls = 200000;

enum class PropertyKind { Bool, Float, Int32, Matrix };

// One entry per device and property. kind says which value a getter may return, and a nonzero
// error wins over kind.
struct Property {
  PropertyKind kind = PropertyKind::Bool;
  int32_t error = 0;
  bool boolValue = false;
  float floatValue = 0;
  int32_t int32Value = 0;
  Matrix34 matrix{};
};

// requiredSize is reported on every query, and the text is copied only when succeeds is set and
// the caller's buffer is big enough.
struct RuntimePath {
  std::string text;
  uint32_t requiredSize = 0;
  bool succeeds = false;
};

struct CameraSize {
  // Until a test scripts them, the size queries return this nonzero result with zero sizes.
  int32_t result = 100;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bufferSize = 0;
};

// Used for any application type with no scripted outcome: result 0 and the default handle.
struct AcquireOutcome {
  int32_t result = 0;
  uint64_t handle = 0x5EED;
};

// Frame types 0 to 2 index the per-type arrays; camera calls give 114 for any other type, and the
// setters ignore it.
constexpr int kFrameTypeCount = 3;

// Every scripted answer and counter. Each access holds stateMutex, and a reset replaces the whole
// object with these defaults.
struct DoubleState {
  // Results for successive init calls, the last repeating once the list is used up; never empty,
  // so by default every init succeeds.
  std::vector<int32_t> initErrors{0};
  size_t initCalls = 0;
  // Incremented by every init call, failed or not.
  uint32_t initToken = 0;
  std::set<std::string> invalidVersions;
  std::map<std::string, int32_t> missingInterfaces;
  int32_t runtimeCheckResult = 0;
  RuntimePath runtimePath;
  // Zeroed by default, so every pose reads as neither valid nor connected until scripted.
  Pose poses[kDeviceCount]{};
  std::map<int32_t, uint32_t> roles;
  std::map<uint32_t, ControllerState> controllerStates;
  std::map<std::pair<uint32_t, int32_t>, Property> properties;
  bool vsyncAvailable = false;
  float secondsSinceVsync = 0;
  uint64_t vsyncFrameCounter = 0;
  // Set by each init call; it picks the outcome of AcquireVideoStreamingService.
  int32_t lastApplicationType = 0;
  int32_t hasCameraResult = 0;
  bool hasCamera = false;
  CameraSize frameSizes[kFrameTypeCount];
  CameraSize textureSizes[kFrameTypeCount];
  std::map<int32_t, AcquireOutcome> acquireOutcomes;
  // Until scripted, every frame request of every type fails with this code.
  std::vector<int32_t> frameResults[kFrameTypeCount] = {{113}, {113}, {113}};
  // Frame requests per type, failed ones included; they index frameResults and restart when new
  // results are set.
  size_t frameCalls[kFrameTypeCount] = {};
  uint32_t frameWidth = 0;
  uint32_t frameHeight = 0;
  uint32_t frameBytesPerPixel = 4;
  // Counts successful frames across all types, so the first frame carries sequence 1.
  uint32_t frameSequence = 0;
  int32_t intrinsicsResult = 100;
  float intrinsics[4] = {};
  int32_t projectionResult = 100;
  Matrix44 projection{};
  std::vector<std::string> calls;
  std::string callLogFile;
};

// One mutex guards all of the state; Log expects its caller to hold it.
std::mutex stateMutex;
DoubleState state;

// Called with the state locked.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf cuts a line longer than 511 characters.
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (state.calls.size() < kMaxLoggedCalls) {
    state.calls.emplace_back(line);
  }
  if (!state.callLogFile.empty()) {
    // The file is reopened in append mode for each line and closed at the end of the block, so it
    // holds every call up to the last one even if the process later aborts.
    std::ofstream file(state.callLogFile, std::ios::app);
    file << line << '\n';
  }
}

[[noreturn]] void Trap(const char* interfaceName, int slot) {
  std::fprintf(stderr, "openvr double: unnamed slot %d of %s was called\n", slot, interfaceName);
  // Flushed before abort so the slot's name reaches standard error.
  std::fflush(stderr);
  std::abort();
}

// One function per slot index lets the trap name the slot; it ignores every argument after the
// object pointer.
template <int Slot>
void TrapSystemSlot(void*) {
  Trap("IVRSystem_026", Slot);
}

template <int Slot>
void TrapCameraSlot(void*) {
  Trap("IVRTrackedCamera_006", Slot);
}

template <size_t... Slots>
constexpr auto SystemTraps(std::index_sequence<Slots...>) {
  // Entry i of the table points at the trap instantiated for slot i.
  return std::array<void*, sizeof...(Slots)>{reinterpret_cast<void*>(&TrapSystemSlot<Slots>)...};
}

template <size_t... Slots>
constexpr auto CameraTraps(std::index_sequence<Slots...>) {
  return std::array<void*, sizeof...(Slots)>{reinterpret_cast<void*>(&TrapCameraSlot<Slots>)...};
}

// ---- IVRSystem_026 ----

bool SystemGetTimeSinceLastVsync(void*, float* seconds, uint64_t* frameCounter) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("IVRSystem_026.GetTimeSinceLastVsync");
  // When vsync is off, which is the default, the outputs are left untouched.
  if (!state.vsyncAvailable) {
    return false;
  }
  *seconds = state.secondsSinceVsync;
  *frameCounter = state.vsyncFrameCounter;
  return true;
}

void SystemGetDeviceToAbsoluteTrackingPose(void*, int32_t origin, float predictedSeconds, Pose* poses,
                                           uint32_t count) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // Origin and prediction time are only logged; the same scripted poses come back for any value.
  Log("IVRSystem_026.GetDeviceToAbsoluteTrackingPose %d %g %" PRIu32, origin, predictedSeconds, count);
  // Copies the smaller of count and 64 entries; with count 100, entries 0 to 63 are filled and the
  // rest of the caller's array is left as it was.
  for (uint32_t device = 0; device < count && device < kDeviceCount; ++device) {
    poses[device] = state.poses[device];
  }
}

uint32_t SystemGetTrackedDeviceIndexForControllerRole(void*, int32_t role) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("IVRSystem_026.GetTrackedDeviceIndexForControllerRole %d", role);
  // Answers with the scripted device, or kNoDevice for a role never scripted.
  const auto found = state.roles.find(role);
  return found == state.roles.end() ? kNoDevice : found->second;
}

// Called with the state locked: the property when scripted with this kind, else null with the error set.
const Property* FindProperty(uint32_t device, int32_t property, PropertyKind kind, int32_t* error) {
  const auto found = state.properties.find({device, property});
  int32_t result = kUnknownPropertyError;
  // A nonzero scripted error is returned whatever kind is asked for; an error-free entry counts
  // only when its kind matches. A float property read as bool therefore gives error 2 and null.
  if (found != state.properties.end() && (found->second.error != 0 || found->second.kind == kind)) {
    result = found->second.error;
  }
  if (error != nullptr) {
    *error = result;
  }
  // result is 0 only when an entry was found, so found is never the end iterator here.
  return result == 0 ? &found->second : nullptr;
}

bool SystemGetBoolProperty(void*, uint32_t device, int32_t property, int32_t* error) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("IVRSystem_026.GetBoolTrackedDeviceProperty %" PRIu32 " %d", device, property);
  const Property* found = FindProperty(device, property, PropertyKind::Bool, error);
  // Each getter returns its type's zero value when FindProperty gives null, and passes the
  // caller's error pointer through, which may be null.
  return found != nullptr && found->boolValue;
}

float SystemGetFloatProperty(void*, uint32_t device, int32_t property, int32_t* error) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("IVRSystem_026.GetFloatTrackedDeviceProperty %" PRIu32 " %d", device, property);
  const Property* found = FindProperty(device, property, PropertyKind::Float, error);
  return found != nullptr ? found->floatValue : 0.0f;
}

int32_t SystemGetInt32Property(void*, uint32_t device, int32_t property, int32_t* error) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("IVRSystem_026.GetInt32TrackedDeviceProperty %" PRIu32 " %d", device, property);
  const Property* found = FindProperty(device, property, PropertyKind::Int32, error);
  return found != nullptr ? found->int32Value : 0;
}

Matrix34 SystemGetMatrix34Property(void*, uint32_t device, int32_t property, int32_t* error) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("IVRSystem_026.GetMatrix34TrackedDeviceProperty %" PRIu32 " %d", device, property);
  const Property* found = FindProperty(device, property, PropertyKind::Matrix, error);
  return found != nullptr ? found->matrix : Matrix34{};
}

bool SystemGetControllerState(void*, uint32_t device, ControllerState* controllerState, uint32_t size) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("IVRSystem_026.GetControllerState %" PRIu32 " %" PRIu32, device, size);
  const auto found = state.controllerStates.find(device);
  // An unscripted device or a wrong size gives false and leaves the output untouched.
  if (size != sizeof(ControllerState) || found == state.controllerStates.end()) {
    return false;
  }
  *controllerState = found->second;
  return true;
}

void SystemTriggerHapticPulse(void*, uint32_t device, uint32_t axis, unsigned short microseconds) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // Only logged; nothing in the state changes.
  Log("IVRSystem_026.TriggerHapticPulse %" PRIu32 " %" PRIu32 " %u", device, axis, microseconds);
}

int32_t SystemCheckRuntime(void*, uint32_t a, uint32_t b, uint32_t c) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // Logged under its slot number; the scripted runtime-check value is returned whatever the three
  // arguments are.
  Log("IVRSystem_026.Slot50 %" PRIu32 " %" PRIu32 " %" PRIu32, a, b, c);
  return state.runtimeCheckResult;
}

// Slots 0 to 50; every slot not assigned in BuildSystemVtable keeps its trap.
constexpr size_t kSystemSlotCount = 51;

std::array<void*, kSystemSlotCount> BuildSystemVtable() {
  auto slots = SystemTraps(std::make_index_sequence<kSystemSlotCount>());
  // Each index must match the function's slot in IVRSystem_026, and each function's parameters
  // must match that slot's signature, with the object pointer first.
  slots[6] = reinterpret_cast<void*>(&SystemGetTimeSinceLastVsync);
  slots[12] = reinterpret_cast<void*>(&SystemGetDeviceToAbsoluteTrackingPose);
  slots[18] = reinterpret_cast<void*>(&SystemGetTrackedDeviceIndexForControllerRole);
  slots[22] = reinterpret_cast<void*>(&SystemGetBoolProperty);
  slots[23] = reinterpret_cast<void*>(&SystemGetFloatProperty);
  slots[24] = reinterpret_cast<void*>(&SystemGetInt32Property);
  slots[26] = reinterpret_cast<void*>(&SystemGetMatrix34Property);
  slots[37] = reinterpret_cast<void*>(&SystemGetControllerState);
  slots[39] = reinterpret_cast<void*>(&SystemTriggerHapticPulse);
  slots[50] = reinterpret_cast<void*>(&SystemCheckRuntime);
  return slots;
}

// ---- IVRTrackedCamera_006 ----

bool IsFrameType(int32_t frameType) { return frameType >= 0 && frameType < kFrameTypeCount; }

int32_t CameraHasCamera(void*, uint32_t device, bool* hasCamera) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // The device is only logged: every device gets the same answer, and hasCamera is written even
  // when the result is nonzero.
  Log("IVRTrackedCamera_006.HasCamera %" PRIu32, device);
  *hasCamera = state.hasCamera;
  return state.hasCameraResult;
}

int32_t CameraGetCameraFrameSize(void*, uint32_t device, int32_t frameType, uint32_t* width, uint32_t* height,
                                 uint32_t* bufferSize) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("IVRTrackedCamera_006.GetCameraFrameSize %" PRIu32 " %d", device, frameType);
  // A bad frame type leaves the outputs untouched; for a good one they are written whatever the
  // scripted result is.
  if (!IsFrameType(frameType)) {
    return 114;
  }
  const CameraSize& size = state.frameSizes[frameType];
  *width = size.width;
  *height = size.height;
  *bufferSize = size.bufferSize;
  return size.result;
}

int32_t CameraGetCameraIntrinsics(void*, uint32_t device, uint32_t cameraIndex, int32_t frameType,
                                  Vector2* focalLength, Vector2* center) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("IVRTrackedCamera_006.GetCameraIntrinsics %" PRIu32 " %" PRIu32 " %d", device, cameraIndex, frameType);
  // Outputs are written only when the scripted result is 0; camera index and frame type are only
  // logged, and the frame type is not range-checked here.
  if (state.intrinsicsResult == 0) {
    *focalLength = Vector2{{state.intrinsics[0], state.intrinsics[1]}};
    *center = Vector2{{state.intrinsics[2], state.intrinsics[3]}};
  }
  return state.intrinsicsResult;
}

int32_t CameraGetCameraProjection(void*, uint32_t device, uint32_t cameraIndex, int32_t frameType, float zNear,
                                  float zFar, Matrix44* projection) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("IVRTrackedCamera_006.GetCameraProjection %" PRIu32 " %" PRIu32 " %d %g %g", device, cameraIndex, frameType,
      zNear, zFar);
  // The matrix is written only when the scripted result is 0; the other arguments are only logged.
  if (state.projectionResult == 0) {
    *projection = state.projection;
  }
  return state.projectionResult;
}

int32_t CameraAcquireVideoStreamingService(void*, uint32_t device, uint64_t* handle) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("IVRTrackedCamera_006.AcquireVideoStreamingService %" PRIu32, device);
  const auto found = state.acquireOutcomes.find(state.lastApplicationType);
  const AcquireOutcome outcome = found == state.acquireOutcomes.end() ? AcquireOutcome{} : found->second;
  *handle = outcome.result == 0 ? outcome.handle : 0;
  return outcome.result;
}

int32_t CameraReleaseVideoStreamingService(void*, uint64_t handle) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("IVRTrackedCamera_006.ReleaseVideoStreamingService %" PRIu64, handle);
  // Always succeeds, whatever handle is given.
  return 0;
}

// Writes OpenVrDoublePixelByte at every offset: one period of the pattern, then copies of what is already written,
// so that a frame costs about what a runtime's copy out of its shared memory costs.
void FillPixelPattern(uint8_t* bytes, uint64_t size) {
  // If the period were 4 and size 10, it writes 4 bytes, copies 4 to reach 8, then copies the last
  // 2; a size below one period is written directly.
  const uint64_t period = std::min<uint64_t>(size, OPENVR_DOUBLE_PIXEL_PERIOD);
  for (uint64_t offset = 0; offset < period; ++offset) {
    bytes[offset] = OpenVrDoublePixelByte(offset);
  }
  // What is written is always a whole number of periods, so each copy continues the pattern.
  for (uint64_t written = period; written < size;) {
    // Each copy doubles what is written until the tail is shorter, so the copies number about the
    // base-2 logarithm of size over period.
    const uint64_t chunk = std::min(written, size - written);
    std::memcpy(bytes + written, bytes, chunk);
    written += chunk;
  }
}

int32_t CameraGetVideoStreamFrameBuffer(void*, uint64_t handle, int32_t frameType, void* buffer, uint32_t bufferSize,
                                        FrameHeader* header, uint32_t headerSize) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("IVRTrackedCamera_006.GetVideoStreamFrameBuffer %" PRIu64 " %d %" PRIu32 " %" PRIu32, handle, frameType,
      bufferSize, headerSize);
  // Checked in this order: header size (102), then frame type (114), then the scripted result.
  if (headerSize != sizeof(FrameHeader)) {
    return 102;
  }
  if (!IsFrameType(frameType)) {
    return 114;
  }
  const std::vector<int32_t>& results = state.frameResults[frameType];
  // Call n uses entry n, or the last entry once n runs past the list: with results {113, 0} the
  // first call fails and every later call succeeds. The counter grows even for failing calls.
  const int32_t result = results[std::min(state.frameCalls[frameType]++, results.size() - 1)];
  if (result != 0) {
    return result;
  }
  *header = FrameHeader{};
  header->frameType = frameType;
  header->width = state.frameWidth;
  header->height = state.frameHeight;
  header->bytesPerPixel = state.frameBytesPerPixel;
  header->frameSequence = ++state.frameSequence;
  // Computed in 64 bits so that a large width times height times bytes per pixel cannot wrap;
  // bytes past the smaller of this and bufferSize stay untouched.
  const uint64_t imageBytes = uint64_t{state.frameWidth} * state.frameHeight * state.frameBytesPerPixel;
  FillPixelPattern(static_cast<uint8_t*>(buffer), std::min<uint64_t>(imageBytes, bufferSize));
  return 0;
}

int32_t CameraGetVideoStreamTextureSize(void*, uint32_t device, int32_t frameType, float* bounds, uint32_t* width,
                                        uint32_t* height) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("IVRTrackedCamera_006.GetVideoStreamTextureSize %" PRIu32 " %d", device, frameType);
  if (!IsFrameType(frameType)) {
    return 114;
  }
  const CameraSize& size = state.textureSizes[frameType];
  const float fullTexture[4] = {0, 0, 1, 1};
  // For a valid frame type, bounds always covers the whole texture, whatever the scripted result.
  std::memcpy(bounds, fullTexture, sizeof fullTexture);
  *width = size.width;
  *height = size.height;
  return size.result;
}

// Slots 0 to 8; slot 0 keeps its trap.
constexpr size_t kCameraSlotCount = 9;

std::array<void*, kCameraSlotCount> BuildCameraVtable() {
  auto slots = CameraTraps(std::make_index_sequence<kCameraSlotCount>());
  slots[1] = reinterpret_cast<void*>(&CameraHasCamera);
  slots[2] = reinterpret_cast<void*>(&CameraGetCameraFrameSize);
  slots[3] = reinterpret_cast<void*>(&CameraGetCameraIntrinsics);
  slots[4] = reinterpret_cast<void*>(&CameraGetCameraProjection);
  slots[5] = reinterpret_cast<void*>(&CameraAcquireVideoStreamingService);
  slots[6] = reinterpret_cast<void*>(&CameraReleaseVideoStreamingService);
  slots[7] = reinterpret_cast<void*>(&CameraGetVideoStreamFrameBuffer);
  slots[8] = reinterpret_cast<void*>(&CameraGetVideoStreamTextureSize);
  return slots;
}

// An interface object: its first word points at its table of slots.
struct InterfaceObject {
  void* const* vtable;
};

// Built during static initialisation; the two objects point into these tables for the life of the
// library.
const std::array<void*, kSystemSlotCount> systemVtable = BuildSystemVtable();
const std::array<void*, kCameraSlotCount> cameraVtable = BuildCameraVtable();
InterfaceObject systemObject{systemVtable.data()};
InterfaceObject cameraObject{cameraVtable.data()};

// ---- scripting ----

void ResetLocked() { state = DoubleState{}; }

// Reads count whitespace-separated numbers, in order, into values.
void ReadFloats(std::istringstream& line, float* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    line >> values[i];
  }
}

// Every command except call-log goes through the control function a test would call, so a script
// and the control API set the state the same way.
void ApplyScriptLine(const std::string& text) {
  std::istringstream line(text);
  std::string command;
  line >> command;
  uint32_t device = 0;
  int32_t property = 0;
  // Blank lines and lines whose first word starts with '#' are skipped; an unknown command aborts
  // the process.
  if (command.empty() || command[0] == '#') {
    return;
  }
  if (command == "init-errors") {
    std::vector<int32_t> errors;
    for (int32_t error = 0; line >> error;) {
      errors.push_back(error);
    }
    NuvestaOpenVrDouble_SetInitErrors(errors.data(), errors.size());
  } else if (command == "interface-valid") {
    std::string version;
    int valid = 1;
    line >> version >> valid;
    NuvestaOpenVrDouble_SetInterfaceValid(version.c_str(), valid);
  } else if (command == "interface-missing") {
    std::string version;
    int32_t error = 0;
    line >> version >> error;
    NuvestaOpenVrDouble_SetInterfaceMissing(version.c_str(), error);
  } else if (command == "runtime-check") {
    int32_t result = 0;
    line >> result;
    NuvestaOpenVrDouble_SetRuntimeCheckResult(result);
  } else if (command == "runtime-path") {
    std::string path;
    uint32_t required = 0;
    int succeeds = 0;
    line >> path >> required >> succeeds;
    // The path is a single word without spaces; its length is passed so the stored text carries no
    // terminator.
    NuvestaOpenVrDouble_SetRuntimePath(path.c_str(), static_cast<uint32_t>(path.size()), required, succeeds);
  } else if (command == "pose") {
    float values[18];
    int valid = 0;
    int connected = 0;
    line >> device;
    ReadFloats(line, values, 18);
    line >> valid >> connected;
    // The 18 floats are split as a 12-value matrix, 3 velocity values and 3 angular velocity
    // values.
    NuvestaOpenVrDouble_SetPose(device, values, values + 12, values + 15, valid, connected);
  } else if (command == "role") {
    int32_t role = 0;
    line >> role >> device;
    NuvestaOpenVrDouble_SetRoleIndex(role, device);
  } else if (command == "controller-state") {
    uint64_t pressed = 0;
    uint64_t touched = 0;
    float axes[10];
    line >> device >> pressed >> touched;
    ReadFloats(line, axes, 10);
    NuvestaOpenVrDouble_SetControllerState(device, pressed, touched, axes);
  } else if (command == "bool-property") {
    int value = 0;
    line >> device >> property >> value;
    NuvestaOpenVrDouble_SetBoolProperty(device, property, value);
  } else if (command == "float-property") {
    float value = 0;
    line >> device >> property >> value;
    NuvestaOpenVrDouble_SetFloatProperty(device, property, value);
  } else if (command == "int32-property") {
    int32_t value = 0;
    line >> device >> property >> value;
    NuvestaOpenVrDouble_SetInt32Property(device, property, value);
  } else if (command == "matrix-property") {
    float values[12];
    line >> device >> property;
    ReadFloats(line, values, 12);
    NuvestaOpenVrDouble_SetMatrixProperty(device, property, values);
  } else if (command == "property-error") {
    int32_t error = 0;
    line >> device >> property >> error;
    NuvestaOpenVrDouble_SetPropertyError(device, property, error);
  } else if (command == "vsync") {
    int available = 0;
    float seconds = 0;
    uint64_t counter = 0;
    line >> available >> seconds >> counter;
    NuvestaOpenVrDouble_SetVsync(available, seconds, counter);
  } else if (command == "has-camera") {
    int32_t result = 0;
    int hasCamera = 0;
    line >> result >> hasCamera;
    NuvestaOpenVrDouble_SetHasCamera(result, hasCamera);
  } else if (command == "frame-size" || command == "texture-size") {
    int32_t frameType = 0;
    int32_t result = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bufferSize = 0;
    // Both commands read the same four fields; only frame-size goes on to read a buffer size.
    line >> frameType >> result >> width >> height;
    if (command == "frame-size") {
      line >> bufferSize;
      NuvestaOpenVrDouble_SetCameraFrameSize(frameType, result, width, height, bufferSize);
    } else {
      NuvestaOpenVrDouble_SetCameraTextureSize(frameType, result, width, height);
    }
  } else if (command == "acquire") {
    int32_t applicationType = 0;
    int32_t result = 0;
    uint64_t handle = 0;
    line >> applicationType >> result >> handle;
    NuvestaOpenVrDouble_SetAcquireResult(applicationType, result, handle);
  } else if (command == "frame-results") {
    int32_t frameType = 0;
    line >> frameType;
    std::vector<int32_t> results;
    for (int32_t result = 0; line >> result;) {
      results.push_back(result);
    }
    NuvestaOpenVrDouble_SetFrameResults(frameType, results.data(), results.size());
  } else if (command == "frame-header") {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerPixel = 0;
    line >> width >> height >> bytesPerPixel;
    NuvestaOpenVrDouble_SetFrameHeader(width, height, bytesPerPixel);
  } else if (command == "intrinsics") {
    int32_t result = 0;
    float values[4];
    line >> result;
    ReadFloats(line, values, 4);
    NuvestaOpenVrDouble_SetCameraIntrinsics(result, values[0], values[1], values[2], values[3]);
  } else if (command == "projection") {
    int32_t result = 0;
    float values[16];
    line >> result;
    ReadFloats(line, values, 16);
    NuvestaOpenVrDouble_SetCameraProjection(result, values);
  } else if (command == "call-log") {
    std::string file;
    line >> file;
    // No control function sets the log file, so this takes the lock itself; ApplyScriptLine runs
    // without it.
    const std::lock_guard<std::mutex> lock(stateMutex);
    state.callLogFile = file;
  } else {
    std::fprintf(stderr, "openvr double: unknown script command %s\n", command.c_str());
    std::abort();
  }
}

void ReadScriptFile() {
  const char* path = std::getenv("NUVESTA_OPENVR_DOUBLE_SCRIPT");
  // Without the variable the state stays at its defaults; a named file that cannot be opened
  // aborts.
  if (path == nullptr) {
    return;
  }
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "openvr double: cannot read script %s\n", path);
    std::abort();
  }
  // Lines apply in file order, so a later line for the same key overwrites an earlier one.
  for (std::string line; std::getline(file, line);) {
    ApplyScriptLine(line);
  }
}

// Initialised after the state above (same file, later definition), so the script lands in the ready state.
const bool scriptRead = (ReadScriptFile(), true);

// operator[] inserts a default entry when none exists; its callers hold the lock and replace the
// whole entry, so no earlier kind or error survives.
Property& PropertySlot(uint32_t device, int32_t property) { return state.properties[{device, property}]; }

}  // namespace

// ---- entry points ----

DOUBLE_EXPORT uint32_t VR_InitInternal2(int32_t* error, int32_t applicationType, const char* startupInfo) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("VR_InitInternal2 %d %s", applicationType, startupInfo == nullptr ? "null" : startupInfo);
  state.lastApplicationType = applicationType;
  // The index stops at the last scripted error: with {7, 0} the first call reports 7 and every
  // later call 0.
  const size_t index = std::min(state.initCalls, state.initErrors.size() - 1);
  ++state.initCalls;
  *error = state.initErrors[index];
  // The token is returned and incremented whatever error is reported.
  return ++state.initToken;
}

DOUBLE_EXPORT void VR_ShutdownInternal() {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // Only logged: neither the state nor the init token is reset.
  Log("VR_ShutdownInternal");
}

DOUBLE_EXPORT bool VR_IsInterfaceVersionValid(const char* version) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("VR_IsInterfaceVersionValid %s", version);
  // Every version is valid unless scripted invalid; known and unknown names are treated alike.
  return state.invalidVersions.count(version) == 0;
}

DOUBLE_EXPORT intptr_t VR_GetGenericInterface(const char* version, int32_t* error) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("VR_GetGenericInterface %s", version);
  *error = 0;
  // A version scripted as missing comes first, even for the two served names; a missing version
  // scripted with error 0 returns 0 with error 0.
  if (const auto missing = state.missingInterfaces.find(version); missing != state.missingInterfaces.end()) {
    *error = missing->second;
    return 0;
  }
  if (std::strcmp(version, "IVRSystem_026") == 0) {
    return reinterpret_cast<intptr_t>(&systemObject);
  }
  if (std::strcmp(version, "IVRTrackedCamera_006") == 0) {
    return reinterpret_cast<intptr_t>(&cameraObject);
  }
  *error = 105;
  return 0;
}

DOUBLE_EXPORT uint32_t VR_GetInitToken() {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // Not logged, so it adds nothing to the call log.
  return state.initToken;
}

DOUBLE_EXPORT const char* VR_GetVRInitErrorAsEnglishDescription(int32_t error) {
  // thread_local makes the text last until the same thread's next call; no lock is taken because
  // no state is read.
  static thread_local char text[64];
  std::snprintf(text, sizeof text, "double init error %d", error);
  return text;
}

DOUBLE_EXPORT bool VR_GetRuntimePath(char* buffer, uint32_t size, uint32_t* requiredSize) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Log("VR_GetRuntimePath %" PRIu32, size);
  const RuntimePath& path = state.runtimePath;
  *requiredSize = path.requiredSize;
  if (!path.succeeds || size < path.requiredSize) {
    return false;
  }
  // Copies the smaller of the text length and size, and writes no terminator.
  std::memcpy(buffer, path.text.data(), std::min<size_t>(path.text.size(), size));
  return true;
}

// ---- control API ----

DOUBLE_EXPORT void NuvestaOpenVrDouble_Reset(void) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // Everything goes back to its defaults, the call log and the call-log file name included; the
  // interface tables are not touched.
  ResetLocked();
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetInitErrors(const int32_t* errors, size_t count) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  state.initErrors.assign(errors, errors + count);
  // An empty list becomes {0}, keeping the list non-empty for the index in VR_InitInternal2, and
  // the sequence restarts at its first entry.
  if (state.initErrors.empty()) {
    state.initErrors.push_back(0);
  }
  state.initCalls = 0;
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetInterfaceValid(const char* version, int valid) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // A nonzero valid removes the version from the invalid set; zero adds it.
  if (valid != 0) {
    state.invalidVersions.erase(version);
  } else {
    state.invalidVersions.insert(version);
  }
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetInterfaceMissing(const char* version, int32_t error) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // Only a reset clears an entry once it is set.
  state.missingInterfaces[version] = error;
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetRuntimeCheckResult(int32_t result) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  state.runtimeCheckResult = result;
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetRuntimePath(const char* text, uint32_t length, uint32_t requiredSize,
                                                      int succeeds) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // The length, not a terminator, bounds the copied text.
  state.runtimePath = RuntimePath{std::string(text, length), requiredSize, succeeds != 0};
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetPose(uint32_t device, const float matrix[12], const float velocity[3],
                                               const float angularVelocity[3], int valid, int connected) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // A device at or above kDeviceCount is ignored without a trace.
  if (device >= kDeviceCount) {
    return;
  }
  Pose& pose = state.poses[device];
  std::memcpy(pose.matrix.m, matrix, sizeof pose.matrix.m);
  std::memcpy(pose.velocity, velocity, sizeof pose.velocity);
  std::memcpy(pose.angularVelocity, angularVelocity, sizeof pose.angularVelocity);
  // trackingResult is set to 200 whether or not the pose is valid.
  pose.trackingResult = 200;
  pose.valid = valid != 0;
  pose.connected = connected != 0;
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetRoleIndex(int32_t role, uint32_t device) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  state.roles[role] = device;
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetControllerState(uint32_t device, uint64_t pressed, uint64_t touched,
                                                          const float axes[10]) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // The entry is created on first use; packetNum starts at 1 and grows with every set, so each new
  // state carries a new packet number.
  ControllerState& controllerState = state.controllerStates[device];
  ++controllerState.packetNum;
  controllerState.pressed = pressed;
  controllerState.touched = touched;
  std::memcpy(controllerState.axes, axes, sizeof controllerState.axes);
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetBoolProperty(uint32_t device, int32_t property, int value) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Property& slot = PropertySlot(device, property);
  // The whole entry is replaced, which also clears an error set earlier by SetPropertyError.
  slot = Property{};
  slot.kind = PropertyKind::Bool;
  slot.boolValue = value != 0;
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetFloatProperty(uint32_t device, int32_t property, float value) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Property& slot = PropertySlot(device, property);
  slot = Property{};
  slot.kind = PropertyKind::Float;
  slot.floatValue = value;
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetInt32Property(uint32_t device, int32_t property, int32_t value) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Property& slot = PropertySlot(device, property);
  slot = Property{};
  slot.kind = PropertyKind::Int32;
  slot.int32Value = value;
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetMatrixProperty(uint32_t device, int32_t property,
                                                         const float matrix[12]) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Property& slot = PropertySlot(device, property);
  slot = Property{};
  slot.kind = PropertyKind::Matrix;
  std::memcpy(slot.matrix.m, matrix, sizeof slot.matrix.m);
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetPropertyError(uint32_t device, int32_t property, int32_t error) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  Property& slot = PropertySlot(device, property);
  // The entry keeps the default kind Bool, but a nonzero error wins in FindProperty whatever kind
  // is asked; with error 0 this becomes a bool property reading false.
  slot = Property{};
  slot.error = error;
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetVsync(int available, float secondsSinceVsync, uint64_t frameCounter) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // The values are stored as given; GetTimeSinceLastVsync hands them out only while available is
  // nonzero.
  state.vsyncAvailable = available != 0;
  state.secondsSinceVsync = secondsSinceVsync;
  state.vsyncFrameCounter = frameCounter;
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetHasCamera(int32_t result, int hasCamera) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  state.hasCameraResult = result;
  state.hasCamera = hasCamera != 0;
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetCameraFrameSize(int32_t frameType, int32_t result, uint32_t width,
                                                          uint32_t height, uint32_t bufferSize) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // An out-of-range frame type is ignored.
  if (IsFrameType(frameType)) {
    state.frameSizes[frameType] = CameraSize{result, width, height, bufferSize};
  }
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetCameraTextureSize(int32_t frameType, int32_t result, uint32_t width,
                                                            uint32_t height) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  if (IsFrameType(frameType)) {
    // Textures have no buffer size, so it is stored as 0.
    state.textureSizes[frameType] = CameraSize{result, width, height, 0};
  }
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetAcquireResult(int32_t applicationType, int32_t result, uint64_t handle) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  state.acquireOutcomes[applicationType] = AcquireOutcome{result, handle};
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetFrameResults(int32_t frameType, const int32_t* results, size_t count) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // An empty list is ignored, keeping the list non-empty for the index in
  // GetVideoStreamFrameBuffer; the call counter restarts.
  if (IsFrameType(frameType) && count > 0) {
    state.frameResults[frameType].assign(results, results + count);
    state.frameCalls[frameType] = 0;
  }
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetFrameHeader(uint32_t width, uint32_t height, uint32_t bytesPerPixel) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // One header size serves every frame type.
  state.frameWidth = width;
  state.frameHeight = height;
  state.frameBytesPerPixel = bytesPerPixel;
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetCameraIntrinsics(int32_t result, float focalX, float focalY, float centerX,
                                                           float centerY) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // The values are stored even with a nonzero result, but handed out only while the result is 0.
  state.intrinsicsResult = result;
  const float values[4] = {focalX, focalY, centerX, centerY};
  std::memcpy(state.intrinsics, values, sizeof values);
}

DOUBLE_EXPORT void NuvestaOpenVrDouble_SetCameraProjection(int32_t result, const float matrix[16]) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  // As with intrinsics, the matrix is stored always and handed out only when the result is 0.
  state.projectionResult = result;
  std::memcpy(state.projection.m, matrix, sizeof state.projection.m);
}

DOUBLE_EXPORT size_t NuvestaOpenVrDouble_CopyCallLog(char* buffer, size_t capacity) {
  const std::lock_guard<std::mutex> lock(stateMutex);
  std::string text;
  // Holds only the lines kept in memory, up to kMaxLoggedCalls, each followed by a newline.
  for (const std::string& call : state.calls) {
    text += call;
    text += '\n';
  }
  // Returns the full length without the terminator. With a 30-byte log and capacity 10, 9 bytes
  // and a terminator are copied and 30 returned; capacity 0 copies nothing, so a caller can learn
  // the size first and then pass that size plus 1.
  if (capacity > 0) {
    const size_t copied = std::min(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
  }
  return text.size();
}
