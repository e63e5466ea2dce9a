// An FTP server (pyftpdlib) killed during a transfer, in each direction: the
// transfer fails with errors recorded, within its bounds, and the handle
// can still be released.
#include <QvONCRPC/filetransfer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

#include "filetransfer/testing/test_ftp_server.h"
#include "filetransfer/testing/test_support.h"

namespace {

char kLoopback[] = "127.0.0.1";
constexpr size_t kFileSize = 4 << 20;

void writeFile(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string chunk(64 * 1024, 'q');
  for (size_t i = 0; i < kFileSize / chunk.size(); ++i) out << chunk;
}

struct Direction {
  const char* name;
  bool upload;
  friend void PrintTo(const Direction& d, std::ostream* out) { *out << d.name; }
};

class FtpKilled : public ::testing::TestWithParam<Direction> {};

TEST_P(FtpKilled, DuringATransferTheTransferFailsAndTheHandleIsReleased) {
  // Throttled, so the transfer is still going when the server dies.
  qvtest::FtpTestServer::Options options;
  options.throttle = 256 * 1024;
  qvtest::FtpTestServer server(options);
  ASSERT_TRUE(server.started()) << server.failure();
  const std::string local = "/tmp/qvfault-ftp-" + std::to_string(getpid()) + ".bin";
  if (GetParam().upload) {
    writeFile(local);
  } else {
    writeFile(server.path("big.bin"));
  }
  qvtest::Errors pool;
  void* handle = nullptr;
  ASSERT_EQ(QvHIMNL_createFTClientHandle(pool, kLoopback, &handle, qvtest::kWriterUser,
                                         qvtest::kWriterPassword, server.port()),
            0)
      << pool.everything();
  const std::wstring wide = qvtest::widen(local);
  auto transfer = std::async(std::launch::async, [&] {
    return GetParam().upload
               ? QvHIMNL_putFileU(pool, nullptr, handle, wide.c_str(), "/", "big.bin", nullptr,
                                  nullptr)
               : QvHIMNL_getFileU(pool, nullptr, handle, "/", "big.bin", wide.c_str(), nullptr,
                                  nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto killed = std::chrono::steady_clock::now();
  server.kill();
  ASSERT_EQ(transfer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const long long result = transfer.get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf("%s: server killed mid-transfer; result %lld after %.2f s, %u errors recorded\n",
              GetParam().name, result, seconds, pool.count());
  EXPECT_LT(result, 0);
  EXPECT_GT(pool.count(), 0u);
  EXPECT_LT(seconds, 30.0);
  pool.clear();
  QvHIMNL_deleteFTClientHandle(pool, handle);
  std::remove(local.c_str());
}

INSTANTIATE_TEST_SUITE_P(BothDirections, FtpKilled,
                         ::testing::Values(Direction{"upload", true}, Direction{"download", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
