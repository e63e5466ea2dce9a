#include "frame/messages.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::string render(uint32_t code, const char* format, const char* text) {
  std::unique_ptr<QvCErrorListPool> pool(new QvCErrorListPool(0, 1, {20, 5, 300}));
  if (format) {
    pool->getErrorList().setError(code, 1, "test", format, text);
  } else {
    pool->getErrorList().setError(code, 1, "test", nullptr);
  }
  return pool->getErrorList().getText(0);
}

TEST(MessageTables, RenderRegisteredTextsWithArguments) {
  struct Case {
    uint32_t code;
    const char* argument;
    const char* expected;
  };
  const Case cases[] = {
      {0x1B000001, nullptr, "Internal error. Qvix Support information: Cannot obtain mutex. "},
      {0x1B000801, "10.0.0.7",
       "Internal error. Qvix Support information: Invalid remote IP address (10.0.0.7)."},
      {0x1B001000, "10.0.0.7",
       "Internal error. Qvix Support information: Invalid remote IP address (10.0.0.7)."},
      {0x1B001001, "no sync",
       "Internal error. Qvix Support information: PTP error (detailed message: no sync)."},
      {0x13500000, nullptr, "Internal error. Qvix Support information: Invalid file transfer handle."},
      {0x13500806, "0",
       "FTP error. Unable to establish FTP connection. The remote server did not provide a valid "
       "port. Qvix Support information: FTP server provided port  0."},
      {0x13500823, "LIST",
       "FTP error. Qvix Support information: the FTP connection has expired after being idle for "
       "several minutes. Create a new FTP connection. FTP command: LIST, parameter: %2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    EXPECT_EQ(render(c.code, c.argument ? "%s" : nullptr, c.argument), c.expected);
  }
}

TEST(MessageTables, GroupBoundsFollowTheStartIndices) {
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  // Last text of each group, and the first code past it.
  const uint32_t present[] = {0x1B000008, 0x1B000802, 0x1B001001, 0x13500003, 0x13500823};
  const uint32_t absent[] = {0x1B000009, 0x1B000803, 0x1B001002, 0x13500004, 0x13500824,
                             0x1B001800, 0x13501000};
  for (uint32_t code : present) EXPECT_NE(manager.findMessage(code), nullptr) << std::hex << code;
  for (uint32_t code : absent) EXPECT_EQ(manager.findMessage(code), nullptr) << std::hex << code;
  EXPECT_STREQ(manager.findMessage(0x13500810),
               "FTP error. Unable to open file for download. The given file does not exist or is "
               "not accessible.");
}

TEST(MessageTables, CodeWithoutTextStillRendersItsArguments) {
  const std::string text = render(0x13500824, "%s", "detail");
  EXPECT_NE(text.find("0x13500824"), std::string::npos) << text;
  EXPECT_NE(text.find("detail"), std::string::npos) << text;
}

}  // namespace
