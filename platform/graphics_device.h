#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nuvesta::distributed::platform {

// Results of the graphics calls, as the Windows graphics API reports them: negative means failure.
using HResult = std::int32_t;

inline constexpr HResult kHResultOk = 0;
// The adapter index is past the last adapter.
inline constexpr HResult kHResultAdapterNotFound = static_cast<HResult>(0x887A0002u);
inline constexpr HResult kHResultFail = static_cast<HResult>(0x80004005u);

// Direct3D feature levels, by their D3D_FEATURE_LEVEL values.
enum class GraphicsFeatureLevel : std::int32_t {
  Level10_0 = 0xa000,
  Level10_1 = 0xa100,
  Level11_0 = 0xb000,
  Level11_1 = 0xb100,
};

// The locally unique id of an adapter.
struct AdapterLuid {
  std::uint32_t lowPart = 0;
  std::int32_t highPart = 0;

  bool operator==(const AdapterLuid&) const = default;
};

struct GraphicsAdapterDescription {
  AdapterLuid luid;
  std::string description;
};

// A device and its immediate context, both opaque and reference-counted; releasing the last copy releases them.
struct GraphicsDevice {
  std::shared_ptr<void> device;
  std::shared_ptr<void> context;
  GraphicsFeatureLevel featureLevel = GraphicsFeatureLevel::Level10_0;
};

// The graphics adapters and devices of the machine. Every call reports its outcome as an HResult.
class IGraphicsSystem {
 public:
  virtual ~IGraphicsSystem() = default;
  // Prepares the adapter listing (the DXGI factory).
  virtual HResult OpenAdapterList() = 0;
  // Whether the adapter at index exists: kHResultOk, kHResultAdapterNotFound past the last one, or a failure.
  virtual HResult EnumAdapter(std::uint32_t index) = 0;
  virtual HResult DescribeAdapter(std::uint32_t index, GraphicsAdapterDescription& description) = 0;
  // Creates a device on the adapter with the first feature level of the list that it supports.
  virtual HResult CreateDevice(std::uint32_t adapterIndex, const std::vector<GraphicsFeatureLevel>& featureLevels,
                               GraphicsDevice& device) = 0;
};

// The machine's graphics system. Outside Windows it has one adapter (kNullAdapterLuid, "Null graphics adapter")
// whose devices reach feature level 11_1 and draw nothing.
std::shared_ptr<IGraphicsSystem> DefaultGraphicsSystem();

inline constexpr AdapterLuid kNullAdapterLuid{0x4e555631u, 0};

}  // namespace nuvesta::distributed::platform
