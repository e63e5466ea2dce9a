#include <QvErrorHandling/QvCErrorManager.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

TEST(ErrorManager, CreateErrorListChecksItsNumbers) {
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  struct Case {
    uint32_t lists, entries, arguments, textLength;
    bool made;
  };
  const Case cases[] = {
      {1, 20, 5, 300, true}, {4, 1, 0, 1, true},     {0, 20, 5, 300, false},
      {1, 0, 5, 300, false}, {1, 20, 5, 0, false},   {100000, 20, 5, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lists << "," << c.entries << "," << c.arguments << ","
                                    << c.textLength);
    QvCErrorListPool* pool = manager.createErrorList(7, c.lists, c.entries, c.arguments,
                                                     c.textLength);
    EXPECT_EQ(pool != nullptr, c.made);
    if (!pool) continue;
    EXPECT_EQ(pool->getId(), 7u);
    EXPECT_EQ(pool->getListCount(), c.lists);
    EXPECT_TRUE(manager.deleteErrorList(pool));
  }

  EXPECT_FALSE(manager.deleteErrorList(nullptr));
  QvCErrorListPool foreign(0, 1, QvSErrorListLimits{20, 5, 300});
  EXPECT_FALSE(manager.deleteErrorList(&foreign));
}

TEST(ErrorManager, MasterListsArePerThread) {
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  QvCErrorListPool* mine = manager.createErrorList(0, 1, 20, 5, 300);
  ASSERT_NE(mine, nullptr);
  EXPECT_FALSE(manager.hasMasterErrorList());
  EXPECT_FALSE(manager.setMasterErrorList(mine, 1234, false));  // only -1 is meant
  ASSERT_TRUE(manager.setMasterErrorList(mine, -1, false));
  EXPECT_TRUE(manager.hasMasterErrorList());
  EXPECT_EQ(&manager.getMasterErrorList(), mine);

  QvCErrorListPool* othersDefault = nullptr;
  std::thread other([&] {
    EXPECT_FALSE(manager.hasMasterErrorList());
    QvCErrorListPool& fallback = manager.getMasterErrorList();
    EXPECT_EQ(&manager.getMasterErrorList(), &fallback);  // made once per thread
    fallback.getErrorList().setError(1, 1, "other", nullptr);
    othersDefault = &fallback;
  });
  other.join();
  EXPECT_NE(othersDefault, mine);
  EXPECT_EQ(mine->getErrorCount(), 0u);

  // Deleting the pool clears it from the slot; this thread then reports into
  // a default list of its own, never into freed memory.
  EXPECT_TRUE(manager.deleteErrorList(mine));
  EXPECT_FALSE(manager.hasMasterErrorList());
  QvCErrorListPool& fallback = manager.getMasterErrorList();
  fallback.getErrorList().setError(1, 1, "main", nullptr);
  EXPECT_EQ(fallback.getErrorCount(), 1u);
  EXPECT_FALSE(manager.clearMasterErrorList(-1));
}

TEST(ErrorManager, OwnedMasterListIsFreedWithItsSlot) {
  // Run under LeakSanitizer; a leak or double free here fails the ASan build.
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  std::thread owner([&] {
    ASSERT_TRUE(manager.setMasterErrorList(
        new QvCErrorListPool(0, 1, QvSErrorListLimits{20, 5, 300}), -1, true));
    // Replacing an owned list frees the old one; the new one goes with the thread.
    ASSERT_TRUE(manager.setMasterErrorList(manager.createErrorList(0, 1, 20, 5, 300), -1, true));
  });
  owner.join();

  ASSERT_TRUE(manager.setMasterErrorList(
      new QvCErrorListPool(0, 1, QvSErrorListLimits{20, 5, 300}), -1, true));
  EXPECT_TRUE(manager.clearMasterErrorList(-1));
  EXPECT_FALSE(manager.hasMasterErrorList());
}

// A thread that ends while the process exits (an engine's detached worker
// stopping as its program returns from main) still finds the manager.
TEST(ErrorManager, OutlivesTheProcessExitForThreadsStillEnding) {
  // A destroyed manager's mutex may never come free: a time limit.
  EXPECT_EQ(std::system("timeout 30 " QV_LATE_THREAD), 0);
}

struct Delivery {
  int calls = 0;
  uint32_t seenCount = 0;
};

void collect(const QvCErrorListPool& list, void* context) {
  auto* delivery = static_cast<Delivery*>(context);
  ++delivery->calls;
  delivery->seenCount = list.getErrorCount();
}

TEST(ErrorManager, SendErrorListDeliversToTheHandlerOrKeepsTheList) {
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  QvCErrorListPool* pool = manager.createErrorList(0, 1, 20, 5, 300);
  ASSERT_NE(pool, nullptr);
  pool->getErrorList().setError(1, 1, "f", nullptr);
  pool->getErrorList().setError(2, 1, "f", nullptr);

  // No handler: nothing is lost.
  manager.setErrorHandler(nullptr, nullptr);
  EXPECT_FALSE(manager.sendErrorList(*pool, 0));
  EXPECT_EQ(pool->getErrorCount(), 2u);

  Delivery delivery;
  manager.setErrorHandler(&collect, &delivery);
  EXPECT_TRUE(manager.sendErrorList(*pool, 1));  // keep
  EXPECT_EQ(delivery.seenCount, 2u);
  EXPECT_EQ(pool->getErrorCount(), 2u);
  EXPECT_TRUE(manager.sendErrorList(*pool, 0));  // clear after delivery
  EXPECT_EQ(delivery.calls, 2);
  EXPECT_EQ(delivery.seenCount, 2u);
  EXPECT_EQ(pool->getErrorCount(), 0u);

  manager.setErrorHandler(nullptr, nullptr);
  EXPECT_TRUE(manager.deleteErrorList(pool));
}

}  // namespace
