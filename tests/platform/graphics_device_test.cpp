#include "platform/graphics_device.h"

#include <gtest/gtest.h>

namespace nuvesta::distributed::platform {
namespace {

TEST(NullGraphicsSystem, ListsOneAdapterAndMakesDevicesThatDrawNothing) {
  const auto graphics = DefaultGraphicsSystem();
  ASSERT_EQ(graphics->OpenAdapterList(), kHResultOk);
  EXPECT_EQ(graphics->EnumAdapter(0), kHResultOk);
  EXPECT_EQ(graphics->EnumAdapter(1), kHResultAdapterNotFound);
  GraphicsAdapterDescription description;
  ASSERT_EQ(graphics->DescribeAdapter(0, description), kHResultOk);
  EXPECT_EQ(description.luid, kNullAdapterLuid);
  EXPECT_FALSE(description.description.empty());

  GraphicsDevice device;
  ASSERT_EQ(graphics->CreateDevice(0, {GraphicsFeatureLevel::Level11_1, GraphicsFeatureLevel::Level11_0}, device),
            kHResultOk);
  EXPECT_EQ(device.featureLevel, GraphicsFeatureLevel::Level11_1);
  EXPECT_NE(device.device, nullptr);
  EXPECT_NE(device.context, nullptr);
  // Asked only for lower levels, it gives the first of them.
  ASSERT_EQ(graphics->CreateDevice(0, {GraphicsFeatureLevel::Level10_1}, device), kHResultOk);
  EXPECT_EQ(device.featureLevel, GraphicsFeatureLevel::Level10_1);
  EXPECT_LT(graphics->CreateDevice(1, {GraphicsFeatureLevel::Level11_1}, device), 0);
}

}  // namespace
}  // namespace nuvesta::distributed::platform
