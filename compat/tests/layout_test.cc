// The classic headers against the library's: every structure's size and
// alignment, every field's offset and size, every constant's value.
#include "compat/tests/layout_table.h"

#include <QvONCRPC/auth.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/netconfig.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/rpc_msg.h>
#include <QvONCRPC/svc.h>
#include <QvONCRPC/xdr.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
// Defined in layout_classic.c, so C linkage is needed for the names to match at link time. Names
// such as CLIENT and SVCXPRT stand in both columns of the table; each column is therefore measured
// in its own file, and only plain numbers cross between them.
extern const size_t qv_classic_layout[];
// The array above is declared without a bound, so sizeof cannot be applied to it here and its
// length has to come across as a separate object.
extern const size_t qv_classic_layout_count;
// Kept apart from the sizes and offsets because constants may be negative, which size_t could not
// hold faithfully.
extern const int64_t qv_classic_values[];
extern const size_t qv_classic_value_count;
// Fills a whole transport with 0xA5 bytes, stores sock in xp_sock and returns xp_fd. An xp_fd that
// lay outside the socket field would bring back fill bytes instead of the number passed in.
int qv_classic_xp_fd(int64_t sock);
}

namespace {

// Emits two entries, size then alignment, in the same order as SIZE in layout_classic.c. The
// trailing comma lets rows follow one another inside a braced list.
#define SIZE(classic, ours) sizeof(ours), alignof(ours),
// Emits offset, then size. The null pointer is never dereferenced, because sizeof does not
// evaluate its operand. The field may be a nested path such as remoteAddress.sin_port.
#define FIELD(classic, ours, classicField, oursField) \
  offsetof(ours, oursField), sizeof(static_cast<ours*>(nullptr)->oursField),
// The cast gives enumerators and integer constants of differing types one common type, so the
// braced list needs no narrowing conversion.
#define VALUE(classic, ours) static_cast<int64_t>(ours),
// The NO_ macros expand to nothing at all, not even a comma, so a skipped row leaves no gap and
// does not shift the indexes of the rows that follow.
#define NO_SIZE(classic, ours)
#define NO_FIELD(classic, ours, classicField, oursField)
#define NO_VALUE(classic, ours)
// The # operator takes the argument as spelled in the table, without expanding it, and adjacent
// literals join: the row for XDR gives "sizeof XDR" and "alignof XDR". Two names for two numbers
// keep kNames in step with kOurs.
#define SIZE_NAME(classic, ours) "sizeof " #classic, "alignof " #classic,
// For x_op of XDR this gives "offsetof XDR.x_op" and "sizeof XDR.x_op", in the order in which
// FIELD emits the numbers.
#define FIELD_NAME(classic, ours, classicField, oursField) \
  "offsetof " #classic "." #classicField, "sizeof " #classic "." #classicField,
// A constant that is itself a macro still shows up by name, since a stringized argument is not
// expanded first.
#define VALUE_NAME(classic, ours) #classic,

// Entry i here, in kNames and in qv_classic_layout all describe the same property. Changing how
// many entries one of the macros emits means changing its counterparts for the other two lists as
// well.
const std::vector<size_t> kOurs = {QV_CLASSIC_LAYOUT(SIZE, FIELD, NO_VALUE)};
const std::vector<std::string> kNames = {QV_CLASSIC_LAYOUT(SIZE_NAME, FIELD_NAME, NO_VALUE)};
// Has its own index sequence, shared with kValueNames and qv_classic_values: only V rows count, so
// the first constant in the table is entry 0 however many structures precede it.
const std::vector<int64_t> kOurValues = {QV_CLASSIC_LAYOUT(NO_SIZE, NO_FIELD, VALUE)};
const std::vector<std::string> kValueNames = {
    QV_CLASSIC_LAYOUT(NO_SIZE, NO_FIELD, VALUE_NAME)};

TEST(ClassicHeaders, LayOutEveryStructureAsTheLibrary) {
  // Has to stop the test on a mismatch: the loop runs to kOurs.size() and would otherwise read
  // past the end of a shorter C array, or compare unrelated entries.
  ASSERT_EQ(qv_classic_layout_count, kOurs.size());
  for (size_t i = 0; i < kOurs.size(); ++i) {
    // A failed expectation does not end the loop, so one run lists each differing entry. One field
    // of a different size can therefore also show up in the offsets of the fields after it and in
    // the size of its structure.
    EXPECT_EQ(qv_classic_layout[i], kOurs[i]) << kNames[i];
  }
}

TEST(ClassicHeaders, GiveEveryConstantTheLibrarysValue) {
  // Guards the indexing below in the same way, as the C array carries no bound of its own.
  ASSERT_EQ(qv_classic_value_count, kOurValues.size());
  for (size_t i = 0; i < kOurValues.size(); ++i) {
    EXPECT_EQ(qv_classic_values[i], kOurValues[i]) << kValueNames[i];
  }
}

}  // namespace

namespace {

// xp_fd is the descriptor the library keeps in its 64-bit socket field.
TEST(ClassicHeaders, ReadTheTransportDescriptorAsXpFd) {
  // Each value fits in an int, so the int returned by the helper can hold it exactly. Zero shows
  // that no fill bytes are read; 7 would come back as 0 if xp_fd covered only the upper half of
  // the 64-bit field; INT32_MAX has its 31 low bits set, so a descriptor cut to fewer bits would
  // differ.
  for (const int64_t socket : {int64_t{0}, int64_t{7}, int64_t{1023}, int64_t{INT32_MAX}}) {
    EXPECT_EQ(qv_classic_xp_fd(socket), socket);
  }
}

}  // namespace
