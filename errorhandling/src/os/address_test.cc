/*
 * Checks the conversion between dotted IPv4 text and a network-order address in both directions.
 * Each text is parsed with a fresh error pool, so the error count shows whether that one call was
 * refused. The last test formats addresses, tries unusable buffers and ends with a round trip.
 */
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace qvr = QvNRtosAbstraction;

namespace {

TEST(StringToIpV4, AcceptsStrictDottedQuadsOnly) {
  struct Case {
    const char* text;
    uint32_t hostOrder;  // 0 = must be refused
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7F000001},   {"0.0.0.0", 0},        {"10.1.2.3", 0x0A010203},
      {"192.168.001.010", 0xC0A8010A}, {"255.255.255.254", 0xFFFFFFFE},
      {"", 0},          {"1.2.3", 0},       {"1.2.3.4.5", 0},   {"256.1.1.1", 0},
      {"1.2.3.4 ", 0},  {" 1.2.3.4", 0},    {"1..3.4", 0},      {"1.2.3.", 0},
      {".1.2.3", 0},    {"0x7f.0.0.1", 0},  {"1.2.3.0004", 0},  {"-1.2.3.4", 0},
      {"+1.2.3.4", 0},  {"localhost", 0},   {"1.2.3.4x", 0},    {"127.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QvCErrorListPool errors(0, 1, QvSErrorListLimits{20, 5, 300});
    const unsigned long address = qvr::stringToIpV4(errors, c.text);
    // Zero marks a refusal in the table, so the one valid address whose value is zero is picked
    // out by its text.
    const bool good = c.hostOrder != 0 || std::string(c.text) == "0.0.0.0";
    if (good) {
      EXPECT_EQ(address, htonl(c.hostOrder));
      EXPECT_EQ(errors.getErrorCount(), 0u);
    } else {
      EXPECT_EQ(address, 0xFFFFFFFFul);
      ASSERT_EQ(errors.getErrorCount(), 1u);
      const QvSErrorEntry e = errors.getErrorList().getEntry(0);
      EXPECT_EQ(e.code, QvEHErrors::kInvalidIpText);
      ASSERT_EQ(e.arguments.size(), 1u);
      EXPECT_EQ(e.arguments[0].text, c.text);
    }
  }

  // The broadcast text is valid even though its value is the invalid one:
  // callers tell failure by the error count.
  QvCErrorListPool errors(0, 1, QvSErrorListLimits{20, 5, 300});
  EXPECT_EQ(qvr::stringToIpV4(errors, "255.255.255.255"), 0xFFFFFFFFul);
  EXPECT_EQ(errors.getErrorCount(), 0u);
  // A null text is refused before it is read, and its recorded %s argument renders as (null).
  EXPECT_EQ(qvr::stringToIpV4(errors, nullptr), 0xFFFFFFFFul);
  ASSERT_EQ(errors.getErrorCount(), 1u);
  EXPECT_EQ(errors.getErrorList().getText(0), "Invalid IPv4 address text '(null)'.");
}

TEST(IpToString, WritesDottedTextOfANetworkOrderAddress) {
  char buffer[16];
  EXPECT_TRUE(qvr::ipToString(htonl(0xC0A8010A), buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "192.168.1.10");
  EXPECT_TRUE(qvr::ipToString(0xFFFFFFFFul, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "255.255.255.255");
  // The size is checked against the longest address, 15 characters plus the terminator, so 15 is
  // refused even for the short 0.0.0.0.
  EXPECT_FALSE(qvr::ipToString(0, buffer, 15));
  EXPECT_FALSE(qvr::ipToString(0, nullptr, 16));

  QvCErrorListPool errors(0, 1, QvSErrorListLimits{20, 5, 300});
  ASSERT_TRUE(qvr::ipToString(qvr::stringToIpV4(errors, "10.20.30.40"), buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "10.20.30.40");
}

}  // namespace
