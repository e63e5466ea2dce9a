// The version header against the project's version, and the run-time
// functions against the header.
#include <QvONCRPC/version.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks that the version header, the project's version string and the functions of the built
// library agree with each other, both as text and as a packed number.
TEST(Version, HeaderCarriesTheProjectVersion) {
  EXPECT_STREQ(QVONCRPC_VERSION_STRING, QV_PROJECT_VERSION);
  EXPECT_EQ(std::to_string(QVONCRPC_VERSION_MAJOR) + "." + std::to_string(QVONCRPC_VERSION_MINOR) +
                "." + std::to_string(QVONCRPC_VERSION_PATCH),
            QV_PROJECT_VERSION);
}

TEST(Version, RunTimeFunctionsReportTheHeadersVersion) {
  EXPECT_EQ(rpc_library_version(), static_cast<uint32_t>(QVONCRPC_VERSION_NUMBER));
  // The number packs three decimal fields, so 2.5.7 has to be 2005007: dividing gives 2, the
  // middle three digits 5, the last three 7.
  EXPECT_EQ(rpc_library_version() / 1000000, static_cast<uint32_t>(QVONCRPC_VERSION_MAJOR));
  EXPECT_EQ(rpc_library_version() / 1000 % 1000, static_cast<uint32_t>(QVONCRPC_VERSION_MINOR));
  EXPECT_EQ(rpc_library_version() % 1000, static_cast<uint32_t>(QVONCRPC_VERSION_PATCH));
  EXPECT_STREQ(rpc_library_version_string(), QVONCRPC_VERSION_STRING);
}

}  // namespace
