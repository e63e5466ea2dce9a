/*
 * Records three errors into one list, two through a Reporter and one through the free function,
 * then reads them back by index in the order they were made.
 */
#include "frame/record.h"

#include <QvONCRPC/frame.h>
#include <gtest/gtest.h>

namespace {

TEST(Record, FillsInTheLineOfTheReportingStatementAndTheName) {
  QvCErrorListPool pool(0, 1, {20, 5, 300});
  const qv::frame::Reporter report(pool, "QvCFTPClient::doPassive");
  // The expected line is the next one, where the constant turns into a Code, so nothing may come
  // between them.
  const uint32_t plainLine = __LINE__ + 1;
  report(QvEGenericError::kNullArgument);
  const uint32_t argumentsLine = __LINE__ + 1;
  report(0x13500805, "%s%i", "229 odd", 7);
  qv::frame::record(pool, "other", QvEGenericError::kOutOfMemory);

  ASSERT_EQ(pool.getErrorCount(), 3u);
  const QvSErrorEntry plain = pool.getErrorList().getEntry(0);
  EXPECT_EQ(plain.code, QvEGenericError::kNullArgument);
  EXPECT_EQ(plain.line, plainLine);
  EXPECT_EQ(plain.function, "QvCFTPClient::doPassive");
  EXPECT_TRUE(plain.arguments.empty());
  const QvSErrorEntry withArguments = pool.getErrorList().getEntry(1);
  EXPECT_EQ(withArguments.line, argumentsLine);
  ASSERT_EQ(withArguments.arguments.size(), 2u);
  EXPECT_EQ(withArguments.arguments[0].text, "229 odd");
  EXPECT_EQ(withArguments.arguments[1].number, 7);
  EXPECT_EQ(pool.getErrorList().getEntry(2).function, "other");
}

}  // namespace
