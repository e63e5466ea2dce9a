/*
 * Exercises the transport table, the watched set, listener pauses and the service list directly,
 * using transports that carry nothing but a socket value. No descriptor is opened, so socket
 * numbers can be picked to hit table sizes and limits. The registries are process-wide, and the
 * tests leave entries behind while expecting exact counts and capacities. Each such test therefore
 * counts on starting with empty registries.
 */
#include "rpc/server/registry.h"

#include "rpc/server/testing/fixtures.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace qvtest::svc;
using qv::rpc::server::transportFor;
using qv::rpc::server::transportTableCapacity;

// Value-initialised, so every field but the socket is zero or null; the registry calls made here
// need no working transport behind it.
SVCXPRT fakeTransport(int64_t socket) {
  SVCXPRT t{};
  t.socket = socket;
  return t;
}

void dispatchA(svc_req*, SVCXPRT*) {}
void dispatchB(svc_req*, SVCXPRT*) {}

// Registering appends to the watched set without looking for duplicates, while the table has a
// single slot per socket. Two registrations and one effective removal therefore leave one watched
// entry and an empty slot.
TEST(TransportRegistry, SameSocketTwiceReplacesEntryAndIsWatchedTwice) {
  SVCXPRT first = fakeTransport(7);
  SVCXPRT second = fakeTransport(7);
  ASSERT_EQ(xprt_register(&first), 1);
  EXPECT_EQ(transportTableCapacity(), 4096u);
  ASSERT_EQ(xprt_register(&second), 1);
  EXPECT_EQ(transportFor(7), &second);
  EXPECT_EQ(watchedCount(7), 2);

  // Only the transport the table holds is removed, and one socket with it.
  xprt_unregister(&first);
  EXPECT_EQ(transportFor(7), &second);
  EXPECT_EQ(watchedCount(7), 2);
  xprt_unregister(&second);
  EXPECT_EQ(transportFor(7), nullptr);
  EXPECT_EQ(watchedCount(7), 1);
}

TEST(TransportRegistry, UnregisterKeepsTheOrderOfTheOthers) {
  std::vector<SVCXPRT> transports = {fakeTransport(3), fakeTransport(9), fakeTransport(5)};
  for (SVCXPRT& t : transports) ASSERT_EQ(xprt_register(&t), 1);
  // Removing the middle one tells shifting apart from moving the last entry into the gap only
  // together with a larger set; here both leave 3, 5.
  xprt_unregister(&transports[1]);
  ASSERT_EQ(svc_fdset.count, 2u);
  EXPECT_EQ(svc_fdset.sockets[0], 3);
  EXPECT_EQ(svc_fdset.sockets[1], 5);
}

// Socket 5000 needs one doubling, 4096 to 8192; socket 20000 needs two more at once, through 16384
// to 32768. The lookups in between check that earlier entries survive the move.
TEST(TransportRegistry, TableDoublesForLargeSocketValues) {
  SVCXPRT low = fakeTransport(10);
  SVCXPRT high = fakeTransport(5000);
  ASSERT_EQ(xprt_register(&low), 1);
  ASSERT_EQ(xprt_register(&high), 1);
  EXPECT_EQ(transportTableCapacity(), 8192u);
  EXPECT_EQ(transportFor(10), &low);
  EXPECT_EQ(transportFor(5000), &high);
  SVCXPRT higher = fakeTransport(20000);
  ASSERT_EQ(xprt_register(&higher), 1);
  EXPECT_EQ(transportTableCapacity(), 32768u);
  EXPECT_EQ(transportFor(5000), &high);
}

TEST(TransportRegistry, FullSetAndNegativeSocketsAreRefused) {
  SVCXPRT negative = fakeTransport(-1);
  EXPECT_EQ(xprt_register(&negative), 0);
  EXPECT_EQ(svc_fdset.count, 0u);

  SVCXPRT filler = fakeTransport(1);
  // Repeating one socket fills the set, since duplicates take up room too, and the table need not
  // grow for it.
  for (uint32_t i = 0; i < SVC_FDSET_SIZE; ++i) ASSERT_EQ(xprt_register(&filler), 1);
  SVCXPRT extra = fakeTransport(2);
  EXPECT_EQ(xprt_register(&extra), 0);
  // The refusal comes before the table write, so the socket has no entry even though the table is
  // large enough for it.
  EXPECT_EQ(transportFor(2), nullptr);
  EXPECT_EQ(svc_fdset.count, SVC_FDSET_SIZE);
}

// Every listener that runs out of descriptors must pause, however many
// there are: one left watched would spin the run loop.
TEST(TransportRegistry, PausedTransportsAreLeftOutUntilTheyResume) {
  std::vector<SVCXPRT> transports;
  // Forty pauses exceed the initial room for 16, so the pause array has to grow twice, to 32 and
  // then 64.
  for (int64_t socket = 100; socket < 140; ++socket) transports.push_back(fakeTransport(socket));
  for (SVCXPRT& t : transports) ASSERT_EQ(xprt_register(&t), 1);
  for (size_t i = 0; i < transports.size(); ++i) {
    ASSERT_TRUE(qv::rpc::server::pauseWatching(&transports[i], 1000 + i));
  }
  xprt_unregister(&transports[0]);  // its pause goes with it

  auto set = std::make_unique<QvFdSet>();
  uint64_t nextResume = 0;
  qv::rpc::server::watchedSockets(set.get(), 999, &nextResume);
  EXPECT_EQ(set->count, 0u);
  // The pause ending at 1000 left with its transport, so the earliest of the other 39 ends at
  // 1001.
  EXPECT_EQ(nextResume, 1001u);
  qv::rpc::server::watchedSockets(set.get(), 1020, &nextResume);
  EXPECT_EQ(set->count, 20u);  // sockets 101..120 resumed
  EXPECT_EQ(nextResume, 1021u);
  qv::rpc::server::watchedSockets(set.get(), 5000, &nextResume);
  // All pauses have ended: 40 registered sockets less the one unregistered.
  EXPECT_EQ(set->count, 39u);
  EXPECT_EQ(nextResume, 0u);
}

TEST(ServiceRegistry, RegisteringWithoutPortMapper) {
  SVCXPRT t = fakeTransport(4);
  // Protocol 0 announces nothing, so no port mapper is needed.
  EXPECT_EQ(svc_register(&t, 100, 1, dispatchA, 0), 1);
  EXPECT_EQ(svc_register(&t, 100, 1, dispatchA, 0), 1);
  // The pair already belongs to dispatchA, so another function is refused and the entry stays
  // unchanged.
  EXPECT_EQ(svc_register(&t, 100, 1, dispatchB, 0), 0);
  EXPECT_EQ(qv::rpc::server::findService(100, 1).dispatch, dispatchA);
  EXPECT_EQ(svc_register(&t, 100, 2, dispatchB, 0), 1);
  EXPECT_EQ(qv::rpc::server::findService(100, 2).dispatch, dispatchB);
  // Unknown pairs ask nobody.
  svc_unregister(100, 9);
  EXPECT_EQ(qv::rpc::server::findService(100, 1).dispatch, dispatchA);
}

// The versions are registered out of order, and 0xFFFFFFFF would become the lowest if compared as
// signed. Program 201 has version 1, which must not pull the low end of program 200 below 2.
TEST(ServiceRegistry, VersionRangeOfAProgram) {
  SVCXPRT t = fakeTransport(4);
  ASSERT_EQ(svc_register(&t, 200, 5, dispatchA, 0), 1);
  ASSERT_EQ(svc_register(&t, 200, 2, dispatchA, 0), 1);
  ASSERT_EQ(svc_register(&t, 200, 0xFFFFFFFFu, dispatchA, 0), 1);
  ASSERT_EQ(svc_register(&t, 201, 1, dispatchA, 0), 1);
  const auto match = qv::rpc::server::findService(200, 3);
  EXPECT_EQ(match.dispatch, nullptr);
  EXPECT_TRUE(match.programKnown);
  EXPECT_EQ(match.low, 2u);
  EXPECT_EQ(match.high, 0xFFFFFFFFu);
  EXPECT_FALSE(qv::rpc::server::findService(202, 1).programKnown);
}

}  // namespace
