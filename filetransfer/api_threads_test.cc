// Calls from two threads on one handle.
#include <QvONCRPC/filetransfer.h>

#include "filetransfer/testing/test_ftp_server.h"
#include "filetransfer/testing/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace E = QvEFileTransferError;
using qvtest::FtpTestServer;
using qvtest::Errors;

namespace {

char kLoopback[] = "127.0.0.1";

// Uploads file through handle on its own thread; records when it ended.
struct Uploader {
  void* handle;
  std::wstring path;
  std::atomic<bool> started{false};
  long long result = 0;
  // Written under the handle's lock only.
  std::chrono::steady_clock::time_point lastProgress;
  std::chrono::steady_clock::time_point ended;
  Errors pool;
  static void progress(unsigned long long, void* opaque) {
    auto* self = static_cast<Uploader*>(opaque);
    self->lastProgress = std::chrono::steady_clock::now();
    self->started = true;
  }
  void run() {
    result = QvHIMNL_putFileU(pool, nullptr, handle, path.c_str(), "/", "slow.bin",
                              &Uploader::progress, this);
    ended = std::chrono::steady_clock::now();
  }
};

TEST(Transfer, TwoThreadsOnOneHandleSerialise) {
  FtpTestServer::Options options;
  options.throttle = 1 << 20;  // 1 MiB/s
  FtpTestServer server(options);
  ASSERT_TRUE(server.started()) << server.failure();
  Errors setup;
  void* handle = nullptr;
  ASSERT_EQ(QvHIMNL_createFTClientHandle(setup, kLoopback, &handle, nullptr, nullptr,
                                         server.port()),
            0)
      << setup.everything();
  qvtest::TempDir local;

  struct Phase {
    const char* what;
    size_t size;
    bool secondGetsTheLock;
  };
  // The throttled server reads no faster than about 0.8 s per MiB (a busy
  // host only slows it), and the upload holds the handle until the server
  // has it all: 10 MiB hold it past the 5 s lock time-out, and the upload's
  // wait for the server stays well within the 15 s it allows.
  const Phase phases[] = {
      {"behind a long transfer the second call gives up", 10u << 20, false},
      {"behind a short transfer the second call waits its turn", 1u << 20, true},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.what);
    ASSERT_TRUE(qvtest::writeFile(local.path("slow.bin"), qvtest::randomBytes(phase.size, 5)));
    Uploader uploader;
    uploader.handle = handle;
    uploader.path = qvtest::widen(local.path("slow.bin"));
    std::thread first([&] { uploader.run(); });
    while (!uploader.started) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    Errors pool;
    const auto start = std::chrono::steady_clock::now();
    const long second = QvHIMNL_makeDir(pool, nullptr, handle, "/", "during");
    const auto end = std::chrono::steady_clock::now();
    first.join();
    EXPECT_EQ(uploader.result, static_cast<long long>(phase.size)) << uploader.pool.everything();
    if (phase.secondGetsTheLock) {
      EXPECT_EQ(second, 0) << pool.everything();
      EXPECT_GT(end, uploader.lastProgress) << "ran while the transfer held the handle";
      QvHIMNL_removeDir(pool, nullptr, handle, "/", "during");
    } else {
      EXPECT_EQ(second, -1);
      EXPECT_EQ(pool.codes(), std::vector<uint32_t>{E::kLockTimeout});
      if (pool.count() > 0) {
        EXPECT_EQ(pool.entry(0).function, "lockFtpClient");
      }
      EXPECT_GE(end - start, std::chrono::milliseconds(4900));
      EXPECT_LT(end, uploader.ended) << "gave up while the transfer still ran";
    }
  }
  EXPECT_EQ(QvHIMNL_deleteFTClientHandle(setup, handle), 0);
}

}  // namespace
