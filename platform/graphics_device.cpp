#include "platform/graphics_device.h"

namespace nuvesta::distributed::platform {
namespace {

// What stands behind a null device or context: something to point at, nothing to draw with.
struct NullGraphicsObject {
  std::uint32_t tag = 0;
};

class NullGraphicsSystem final : public IGraphicsSystem {
 public:
  HResult OpenAdapterList() override { return kHResultOk; }

  HResult EnumAdapter(std::uint32_t index) override { return index == 0 ? kHResultOk : kHResultAdapterNotFound; }

  HResult DescribeAdapter(std::uint32_t index, GraphicsAdapterDescription& description) override {
    if (index != 0) {
      return kHResultAdapterNotFound;
    }
    description = {kNullAdapterLuid, "Null graphics adapter"};
    return kHResultOk;
  }

  HResult CreateDevice(std::uint32_t adapterIndex, const std::vector<GraphicsFeatureLevel>& featureLevels,
                       GraphicsDevice& device) override {
    if (adapterIndex != 0) {
      return kHResultFail;
    }
    for (const GraphicsFeatureLevel level : featureLevels) {
      if (level <= GraphicsFeatureLevel::Level11_1) {
        device = {std::make_shared<NullGraphicsObject>(), std::make_shared<NullGraphicsObject>(), level};
        return kHResultOk;
      }
    }
    return kHResultFail;
  }
};

}  // namespace

std::shared_ptr<IGraphicsSystem> DefaultGraphicsSystem() { return std::make_shared<NullGraphicsSystem>(); }

}  // namespace nuvesta::distributed::platform
