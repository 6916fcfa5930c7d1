#include "web/receive_buffer.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuvesta::distributed::web {
namespace {

std::string Contents(const ReceiveBuffer& buffer) {
  const auto data = buffer.data();
  return std::string(static_cast<const char*>(data.data()), data.size());
}

// Appends bytes the way a read does: prepare, write, commit.
void Receive(ReceiveBuffer& buffer, const std::string& bytes) {
  buffer.commit(boost::asio::buffer_copy(buffer.prepare(bytes.size()), boost::asio::buffer(bytes)));
}

std::string Pattern(std::size_t bytes, std::size_t seed) {
  std::string text(bytes, '\0');
  for (std::size_t index = 0; index < bytes; ++index) {
    text[index] = static_cast<char>('a' + (index * 7 + seed) % 26);
  }
  return text;
}

// Grows through every kind of block (small ones from the allocator, from 1 MiB up from the system, grown in place)
// and shrinks back: the bytes received stay whole and in order at each step.
TEST(ReceiveBufferTest, KeepsItsBytesWhileItGrowsAndShrinksAcrossEveryKindOfBlock) {
  constexpr std::size_t kMiB = ReceiveBuffer::kMinSystemBlockBytes;
  ReceiveBuffer buffer;
  std::string expected;
  const std::vector<std::size_t> capacities = {100, 4096, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB, 7 * kMiB + 5};
  for (std::size_t step = 0; step < capacities.size(); ++step) {
    buffer.reserve(capacities[step]);
    ASSERT_EQ(buffer.capacity(), capacities[step]);
    ASSERT_EQ(Contents(buffer), expected) << "reserve " << capacities[step];
    const std::string more = Pattern(capacities[step] - buffer.size(), step);
    Receive(buffer, more);
    expected += more;
    ASSERT_EQ(buffer.capacity(), capacities[step]) << "filling the room grew the buffer";
    ASSERT_EQ(Contents(buffer), expected);
  }
  buffer.consume(expected.size() - 1000);
  buffer.shrink_to_fit();
  EXPECT_EQ(buffer.capacity(), 1000u);
  EXPECT_EQ(Contents(buffer), expected.substr(expected.size() - 1000));
  buffer.clear();
  buffer.shrink_to_fit();
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(ReceiveBufferTest, ReadsAfterAPartialConsumeAndRefusesToPassItsMaximum) {
  ReceiveBuffer buffer;
  buffer.reserve(10);
  Receive(buffer, "0123456789");
  buffer.consume(4);
  Receive(buffer, "abcd");  // fits once the consumed bytes' room is used again
  EXPECT_EQ(buffer.capacity(), 10u);
  EXPECT_EQ(Contents(buffer), "456789abcd");
  buffer.commit(buffer.prepare(3).size() + 5);  // a commit counts no more than was prepared
  EXPECT_EQ(buffer.size(), 13u);
  buffer.max_size(20);
  EXPECT_THROW(buffer.prepare(8), std::length_error);
  EXPECT_EQ(buffer.prepare(7).size(), 7u);
  buffer.consume(100);
  EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
}  // namespace nuvesta::distributed::web
