#include <QvONCRPC/multicall.h>

#include <gtest/gtest.h>

namespace {

TEST(AddressData, StartsZeroedAndCopiesOwnTheirArrays) {
  QvCRpcAddressData data(4);
  ASSERT_EQ(data.count, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(data.addresses[i], 0u);
    EXPECT_EQ(data.targetState[i], 0);
    data.addresses[i] = 100u + i;
    data.targetState[i] = -i;
  }

  QvCRpcAddressData copy(data);
  QvCRpcAddressData assigned(1);
  assigned = data;
  for (QvCRpcAddressData* other : {&copy, &assigned}) {
    ASSERT_EQ(other->count, 4);
    EXPECT_NE(other->addresses, data.addresses);
    EXPECT_NE(other->targetState, data.targetState);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(other->addresses[i], 100u + i);
      EXPECT_EQ(other->targetState[i], -i);
    }
  }
  copy.targetState[0] = 3;
  EXPECT_EQ(data.targetState[0], 0);

  // Assigning to itself keeps the arrays; each array is freed once when the
  // three objects go (ASan reports a double free).
  QvCRpcAddressData& same = assigned;
  assigned = same;
  EXPECT_EQ(assigned.addresses[3], 103u);
}

TEST(AddressData, NoCountGivesAnEmptyObject) {
  for (int32_t count : {0, -3}) {
    SCOPED_TRACE(count);
    QvCRpcAddressData data(count);
    EXPECT_EQ(data.count, 0);
    EXPECT_EQ(data.addresses, nullptr);
    EXPECT_EQ(data.targetState, nullptr);
    QvCRpcAddressData copy(data);
    EXPECT_EQ(copy.count, 0);
  }
}

}  // namespace
