/* Classic ONC RPC source compatibility: XDR streams and filters, mapped
 * onto <QvONCRPC/xdr.h> (XdrStream, XdrStreamOps, the xdr_* exports). */
#ifndef QVONCRPC_CLASSIC_RPC_XDR_H
#define QVONCRPC_CLASSIC_RPC_XDR_H

#include <rpc/types.h>

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* XdrOp */
enum xdr_op { XDR_ENCODE = 0, XDR_DECODE = 1, XDR_FREE = 2 };

#define BYTES_PER_XDR_UNIT 4
#define RNDUP(x) ((((x) + BYTES_PER_XDR_UNIT - 1) / BYTES_PER_XDR_UNIT) * BYTES_PER_XDR_UNIT)

typedef struct XDR XDR;

/* XdrStreamOps: the same eight slots with the library's types (32-bit
   units, not long). */
struct xdr_ops {
  bool_t (*x_getlong)(XDR *xdrs, int32_t *value);
  bool_t (*x_putlong)(XDR *xdrs, const int32_t *value);
  bool_t (*x_getbytes)(XDR *xdrs, void *destination, u_int count);
  bool_t (*x_putbytes)(XDR *xdrs, const void *source, u_int count);
  u_int (*x_getpostn)(XDR *xdrs);
  bool_t (*x_setpostn)(XDR *xdrs, u_int position);
  int32_t *(*x_inline)(XDR *xdrs, int count);
  void (*x_destroy)(XDR *xdrs);
};

/* XdrStream */
struct XDR {
  enum xdr_op x_op;
  const struct xdr_ops *x_ops;
  caddr_t x_public;  /* the user's */
  caddr_t x_private; /* the stream's */
  caddr_t x_base;    /* the stream's */
  int32_t x_handy;   /* the stream's */
};

/* A filter: stream and object, then what the filter takes beyond them.
   The library calls filters with three arguments: stream, object and a
   bound (XDR_NO_BOUND, 0xFFFFFFFF) that filters of simple types never read.
   The filters C code declares (rpcgen's xdr_<type>(XDR *, <type> *)) take
   two and are cast to this type; with the variable part the cast is one
   compilers accept without a remark (-Wcast-function-type counts only the
   fixed parameters), and a caller passes what the filter takes. Calls
   with more arguments than the callee reads, and calls of a fixed
   function through this variable type, are sound on the x86_64 and
   aarch64 Linux calling conventions (arguments in the same registers
   either way; the callee leaves what it does not read alone), and only
   there: see rpc/types.h. */
typedef bool_t (*xdrproc_t)(XDR *xdrs, ...);

/* XdrDiscrim */
struct xdr_discrim {
  int32_t value;
  xdrproc_t proc;
};

/* XdrNetObj */
#define MAX_NETOBJ_SZ 1024
struct netobj {
  u_int n_len;
  char *n_bytes;
};
typedef struct netobj netobj;

#define XDR_GETLONG(xdrs, valuep) (*(xdrs)->x_ops->x_getlong)((xdrs), (valuep))
#define XDR_PUTLONG(xdrs, valuep) (*(xdrs)->x_ops->x_putlong)((xdrs), (valuep))
#define XDR_GETBYTES(xdrs, addr, len) (*(xdrs)->x_ops->x_getbytes)((xdrs), (addr), (len))
#define XDR_PUTBYTES(xdrs, addr, len) (*(xdrs)->x_ops->x_putbytes)((xdrs), (addr), (len))
#define XDR_GETPOS(xdrs) (*(xdrs)->x_ops->x_getpostn)(xdrs)
#define XDR_SETPOS(xdrs, pos) (*(xdrs)->x_ops->x_setpostn)((xdrs), (pos))
#define XDR_INLINE(xdrs, len) (*(xdrs)->x_ops->x_inline)((xdrs), (int)(len))
#define XDR_DESTROY(xdrs)                                   \
  do {                                                      \
    if ((xdrs)->x_ops->x_destroy) (*(xdrs)->x_ops->x_destroy)(xdrs); \
  } while (0)
#define xdr_getpos XDR_GETPOS
#define xdr_setpos XDR_SETPOS
#define xdr_inline XDR_INLINE
#define xdr_destroy XDR_DESTROY

/* The area XDR_INLINE hands out need not be 4-byte aligned: these read and
   write it byte-wise. */
static inline int32_t qv_classic_get_unit(const int32_t *unit) {
  uint32_t value;
  memcpy(&value, unit, sizeof value);
  return (int32_t)ntohl(value);
}
static inline void qv_classic_put_unit(int32_t *unit, int32_t value) {
  uint32_t network = htonl((uint32_t)value);
  memcpy(unit, &network, sizeof network);
}
#define IXDR_GET_INT32(buf) qv_classic_get_unit((buf)++)
#define IXDR_PUT_INT32(buf, v) qv_classic_put_unit((buf)++, (int32_t)(v))
#define IXDR_GET_U_INT32(buf) ((uint32_t)IXDR_GET_INT32(buf))
#define IXDR_PUT_U_INT32(buf, v) IXDR_PUT_INT32((buf), (v))
#define IXDR_GET_LONG(buf) ((long)IXDR_GET_INT32(buf))
#define IXDR_PUT_LONG(buf, v) IXDR_PUT_INT32((buf), (v))
#define IXDR_GET_U_LONG(buf) ((u_long)IXDR_GET_U_INT32(buf))
#define IXDR_PUT_U_LONG(buf, v) IXDR_PUT_INT32((buf), (v))
#define IXDR_GET_BOOL(buf) ((bool_t)IXDR_GET_INT32(buf))
#define IXDR_PUT_BOOL(buf, v) IXDR_PUT_INT32((buf), (v))
#define IXDR_GET_ENUM(buf, t) ((t)IXDR_GET_INT32(buf))
#define IXDR_PUT_ENUM(buf, v) IXDR_PUT_INT32((buf), (v))
#define IXDR_GET_SHORT(buf) ((short)IXDR_GET_INT32(buf))
#define IXDR_PUT_SHORT(buf, v) IXDR_PUT_INT32((buf), (v))
#define IXDR_GET_U_SHORT(buf) ((u_short)IXDR_GET_INT32(buf))
#define IXDR_PUT_U_SHORT(buf, v) IXDR_PUT_INT32((buf), (v))

/* Streams. */
void xdrmem_create(XDR *xdrs, void *buffer, u_int size, enum xdr_op op);
void xdrrec_create(XDR *xdrs, u_int sendsize, u_int recvsize, void *handle,
                   int32_t (*readit)(void *handle, void *buffer, int32_t maximum),
                   int32_t (*writeit)(void *handle, const void *data, int32_t length));
bool_t xdrrec_endofrecord(XDR *xdrs, bool_t sendnow);
bool_t xdrrec_skiprecord(XDR *xdrs);
bool_t xdrrec_eof(XDR *xdrs);
void xdrstdio_create(XDR *xdrs, FILE *file, enum xdr_op op);

/* Filters of simple types. The library defines each with a third
   parameter, the bound, which these filters never read; C callers pass two
   arguments (see xdrproc_t for why that is sound here). */
/* xdr_void has the library's three parameters and succeeds in every direction. */
bool_t xdr_void(XDR *xdrs, void *object, u_int bound);
bool_t xdr_int(XDR *xdrs, int *value);
bool_t xdr_u_int(XDR *xdrs, u_int *value);
bool_t xdr_enum(XDR *xdrs, enum_t *value);
bool_t xdr_bool(XDR *xdrs, bool_t *value);
bool_t xdr_short(XDR *xdrs, short *value);
bool_t xdr_u_short(XDR *xdrs, u_short *value);
bool_t xdr_char(XDR *xdrs, char *value);
bool_t xdr_u_char(XDR *xdrs, u_char *value);
bool_t xdr_float(XDR *xdrs, float *value);
bool_t xdr_double(XDR *xdrs, double *value);
bool_t xdr_quad_t(XDR *xdrs, quad_t *value);
bool_t xdr_u_quad_t(XDR *xdrs, u_quad_t *value);
bool_t xdr_wrapstring(XDR *xdrs, char **string);
bool_t xdr_netobj(XDR *xdrs, struct netobj *object);
#define xdr_int32_t xdr_int
#define xdr_uint32_t xdr_u_int
#define xdr_u_int32_t xdr_u_int
#define xdr_int16_t xdr_short
#define xdr_uint16_t xdr_u_short
#define xdr_u_int16_t xdr_u_short
#define xdr_int64_t xdr_quad_t
#define xdr_uint64_t xdr_u_quad_t
#define xdr_u_int64_t xdr_u_quad_t
#define xdr_hyper xdr_quad_t
#define xdr_u_hyper xdr_u_quad_t
#define xdr_longlong_t xdr_quad_t
#define xdr_u_longlong_t xdr_u_quad_t

/* The library's xdr_long and xdr_u_long transfer 32-bit objects; C's long
   has 64 bits here. These transfer a long as one unit: encoding a value
   outside 32 bits fails, decoding sign-extends (zero-extends for u_long). */
static inline bool_t qv_classic_xdr_long(XDR *xdrs, long *value) {
  int unit;
  switch (xdrs->x_op) {
    case XDR_ENCODE:
      if (*value < INT32_MIN || *value > INT32_MAX) return FALSE;
      unit = (int)*value;
      return xdr_int(xdrs, &unit);
    case XDR_DECODE:
      if (!xdr_int(xdrs, &unit)) return FALSE;
      *value = unit;
      return TRUE;
    case XDR_FREE:
      return TRUE;
  }
  return FALSE;
}
static inline bool_t qv_classic_xdr_u_long(XDR *xdrs, u_long *value) {
  u_int unit;
  switch (xdrs->x_op) {
    case XDR_ENCODE:
      if (*value > UINT32_MAX) return FALSE;
      unit = (u_int)*value;
      return xdr_u_int(xdrs, &unit);
    case XDR_DECODE:
      if (!xdr_u_int(xdrs, &unit)) return FALSE;
      *value = unit;
      return TRUE;
    case XDR_FREE:
      return TRUE;
  }
  return FALSE;
}
#define xdr_long qv_classic_xdr_long
#define xdr_u_long qv_classic_xdr_u_long

/* Composite filters, with the library's parameters. Classic callers pass
   char ** for the object pointers; char ** and void ** share their
   representation. */
bool_t xdr_opaque(XDR *xdrs, void *bytes, u_int count);
bool_t xdr_bytes(XDR *xdrs, char **bytes, u_int *count, u_int maximum);
bool_t xdr_string(XDR *xdrs, char **string, u_int maximum);
bool_t xdr_array(XDR *xdrs, char **array, u_int *count, u_int maximum, u_int element_size,
                 xdrproc_t element);
bool_t xdr_vector(XDR *xdrs, void *base, u_int count, u_int element_size, xdrproc_t element);
bool_t xdr_union(XDR *xdrs, enum_t *discriminant, void *object,
                 const struct xdr_discrim *arms, xdrproc_t default_arm);
bool_t xdr_reference(XDR *xdrs, char **object, u_int size, xdrproc_t filter);
bool_t xdr_pointer(XDR *xdrs, char **object, u_int size, xdrproc_t filter);
/* Runs filter on object in the free direction; the filter's result. */
bool_t xdr_free(xdrproc_t filter, void *object);

#ifdef __cplusplus
}
#endif

#endif
