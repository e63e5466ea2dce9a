#include "frame/thread_errors.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/frame.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ThreadErrors, HolderListBecomesTheThreadsMasterList) {
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  void* opaque = initThreadsErrorHandling();
  ASSERT_NE(opaque, nullptr);
  auto* holder = static_cast<qv::frame::ThreadErrorHolder*>(opaque);
  ASSERT_NE(holder->list, nullptr);
  EXPECT_TRUE(manager.hasMasterErrorList());
  EXPECT_EQ(&manager.getMasterErrorList(), holder->list);

  // Another thread has a master list of its own, not this one.
  std::thread other([&] { EXPECT_NE(&manager.getMasterErrorList(), holder->list); });
  other.join();

  deinitThreadsErrorHandling(opaque);
  EXPECT_FALSE(manager.hasMasterErrorList());
}

TEST(ThreadErrors, DeinitIgnoresNullAndListlessHolders) {
  deinitThreadsErrorHandling(nullptr);

  QvCErrorManager& manager = QvCErrorManager::getInstance();
  void* mine = initThreadsErrorHandling();
  ASSERT_NE(mine, nullptr);
  QvCErrorListPool* master = &manager.getMasterErrorList();

  // A holder whose list could not be made leaves the master list alone.
  deinitThreadsErrorHandling(new qv::frame::ThreadErrorHolder{nullptr});
  EXPECT_TRUE(manager.hasMasterErrorList());
  EXPECT_EQ(&manager.getMasterErrorList(), master);
  deinitThreadsErrorHandling(mine);
}

}  // namespace
