#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <pthread.h>

namespace qvr = QvNRtosAbstraction;

namespace {

struct Started {
  std::atomic<int> runs{0};
  std::atomic<bool> done{false};
  char name[16] = {};
};

void body(void* argument) {
  auto* run = static_cast<Started*>(argument);
  pthread_getname_np(pthread_self(), run->name, sizeof run->name);
  ++run->runs;
  run->done = true;
}

TEST(Thread, JoinableThreadRunsItsBodyUnderItsName) {
  QvCErrorListPool errors(0, 1, QvSErrorListLimits{20, 5, 300});
  Started run;
  QvThreadHandle handle = nullptr;
  ASSERT_TRUE(qvr::createThread(errors, &handle, 0, 10, "worker", &body, &run, 0));
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(qvr::joinThread(handle));
  EXPECT_EQ(run.runs, 1);
  EXPECT_STREQ(run.name, "worker");
  EXPECT_EQ(errors.getErrorCount(), 0u);
  EXPECT_FALSE(qvr::joinThread(nullptr));
}

TEST(Thread, DetachedThreadRunsWithTheConnectThreadName) {
  QvCErrorListPool errors(0, 1, QvSErrorListLimits{20, 5, 300});
  Started run;
  ASSERT_TRUE(qvr::createThread(errors, nullptr, 64 * 1024, 10,
                                QvNRtosTasks::HostIfManager::FifoConnect::Name, &body, &run, 0));
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!run.done && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(run.done);
  EXPECT_STREQ(QvNRtosTasks::HostIfManager::FifoConnect::Name, "HostIfFifoConnect");
  EXPECT_STREQ(run.name, "HostIfFifoConne");  // the kernel keeps 15 bytes
}

TEST(Thread, FailureToStartIsRecorded) {
  QvCErrorListPool errors(0, 1, QvSErrorListLimits{20, 5, 300});
  Started run;
  QvThreadHandle handle = reinterpret_cast<QvThreadHandle>(&run);
  // A stack no machine can give.
  EXPECT_FALSE(qvr::createThread(errors, &handle, 1ul << 62, 10, "huge", &body, &run, 0));
  EXPECT_EQ(handle, nullptr);
  EXPECT_FALSE(qvr::createThread(errors, nullptr, 0, 10, "nobody", nullptr, &run, 0));
  ASSERT_EQ(errors.getErrorCount(), 2u);
  const QvSErrorEntry e = errors.getErrorList().getEntry(0);
  EXPECT_EQ(e.code, QvEHErrors::kThreadNotCreated);
  ASSERT_EQ(e.arguments.size(), 2u);
  EXPECT_EQ(e.arguments[0].text, "huge");
  EXPECT_NE(e.arguments[1].number, 0);
  EXPECT_EQ(run.runs, 0);
}

}  // namespace
