/* The classic column of layout_table.h, as the classic headers lay it out. */
#include "compat/tests/layout_table.h"

#include <rpc/rpc.h>

#include <stddef.h>
#include <stdint.h>

#define SIZE(classic, ours) sizeof(classic), _Alignof(classic),
#define FIELD(classic, ours, classicField, oursField) \
  offsetof(classic, classicField), sizeof(((classic *)0)->classicField),
#define VALUE(classic, ours) (int64_t)(classic),
#define NO_SIZE(classic, ours)
#define NO_FIELD(classic, ours, classicField, oursField)
#define NO_VALUE(classic, ours)

const size_t qv_classic_layout[] = {QV_CLASSIC_LAYOUT(SIZE, FIELD, NO_VALUE)};
const size_t qv_classic_layout_count = sizeof qv_classic_layout / sizeof qv_classic_layout[0];
const int64_t qv_classic_values[] = {QV_CLASSIC_LAYOUT(NO_SIZE, NO_FIELD, VALUE)};
const size_t qv_classic_value_count = sizeof qv_classic_values / sizeof qv_classic_values[0];

/* xp_fd of a transport whose socket value is sock. */
int qv_classic_xp_fd(int64_t sock) {
  SVCXPRT transport;
  memset(&transport, 0xA5, sizeof transport);
  transport.xp_sock = sock;
  return transport.xp_fd;
}
