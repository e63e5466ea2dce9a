/*
 * Checks the message tables from the outside, through the error manager's lookup and the text
 * rendered for a recorded error. The tests register nothing themselves and rely on the tables
 * having been registered when the library was loaded. Some record an error in a fresh pool and
 * compare the whole text; others only ask whether a code has a text, mostly at the borders of
 * groups, where a wrong start index would show.
 */
#include "frame/messages.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/frame.h>
#include <QvONCRPC/socketfifo.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Records a single error in a new pool, so entry 0 is the one just made. A non-null format must
// consume exactly one string argument; with a null format, text is ignored.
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
  // The cases also pin spacing that is easy to lose: the blank at the end of 0x1B000001 and the
  // two blanks before the port. In the last one only %1 is supplied, so %2 stays in the text as
  // written.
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
  // 0x1B000009 would land on index 9, where the next group's first text is, so it must be stopped
  // by the end of its group and not by the end of the array. The last two codes lie in the first
  // group beyond each table.
  const uint32_t absent[] = {0x1B000009, 0x1B000803, 0x1B001002, 0x13500004, 0x13500824,
                             0x1B001800, 0x13501000};
  for (uint32_t code : present) EXPECT_NE(manager.findMessage(code), nullptr) << std::hex << code;
  for (uint32_t code : absent) EXPECT_EQ(manager.findMessage(code), nullptr) << std::hex << code;
  EXPECT_STREQ(manager.findMessage(0x13500810),
               "FTP error. Unable to open file for download. The given file does not exist or is "
               "not accessible.");
}

// Every code the library's own families record, as their headers list them.
TEST(MessageTables, EveryGenericAndSocketFifoCodeHasAText) {
  namespace G = QvEGenericError;
  namespace F = QvSocketFifoError;
  // A new code in either family needs a text in messages.cc and an entry here.
  const uint32_t codes[] = {
      G::kNullArgument,    G::kOutOfMemory,      G::kMutexNotObtained, G::kMutexNotReleased,
      F::kSocketCreate,    F::kBind,             F::kAddressQuery,     F::kListen,
      F::kConnectToServer, F::kInvalidSocket,    F::kConnectAtOnce,    F::kSocketOption,
      F::kSelect,          F::kMessageTooLarge,  F::kConnectForGood,   F::kCallback,
      F::kSetFull,         F::kAccept,           F::kSocketMode,       F::kMultiFull,
      F::kPendingErrorQuery, F::kConnectionError, F::kNoAddress,       F::kNoPort,
      F::kNotManualAccept,
  };
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  for (uint32_t code : codes) EXPECT_NE(manager.findMessage(code), nullptr) << std::hex << code;
  // Codes between the named ones, and the neighbours of the groups, stay textless.
  for (uint32_t code : {1023u, 1026u, 1029u, 0x1210180Cu, 0x12101810u, 0x12101818u, 0x12100800u,
                        0x12101000u, 0x12103000u}) {
    // These have no text for different reasons: 1026, 0x1210180C and 0x12101810 are null entries,
    // 0x12101818 is one past the 24 socket texts, 0x12100800 and 0x12101000 fall in empty groups,
    // and 0x12103000 is in a group the table does not have.
    EXPECT_EQ(manager.findMessage(code), nullptr) << std::hex << code;
  }
}

TEST(MessageTables, SystemErrorNumbersShowTheirWords) {
  QvCErrorListPool pool(0, 1, {20, 5, 300});
  // The number is passed as an integer, and %E1 turns it into words; 111 is ECONNREFUSED on Linux.
  pool.getErrorList().setError(QvSocketFifoError::kConnectionError, 1, "test", "%i", 111);
  EXPECT_EQ(pool.getErrorList().getText(0),
            "Socket FIFO error. The connection failed: Connection refused (111).");
  EXPECT_EQ(render(QvEGenericError::kOutOfMemory, nullptr, nullptr),
            "Internal error. Qvix Support information: Out of memory.");
  // The text wants a server and a port, but only the server is given, so %2 remains visible.
  EXPECT_EQ(render(QvSocketFifoError::kConnectToServer, "%s", "10.0.0.7"),
            "Socket FIFO error. Unable to connect to the server 10.0.0.7 (port: %2).");
}

TEST(MessageTables, CodeWithoutTextStillRendersItsArguments) {
  const std::string text = render(0x13500824, "%s", "detail");
  // 0x13500824 is one past the last file transfer text. Only the code and the argument are
  // searched for, which leaves the rest of the fallback wording free to change.
  EXPECT_NE(text.find("0x13500824"), std::string::npos) << text;
  EXPECT_NE(text.find("detail"), std::string::npos) << text;
}

}  // namespace
