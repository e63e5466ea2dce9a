/* Classic ONC RPC source compatibility: basic types.
 *
 * These headers (rpc/rpc.h and what it includes) let C code written for the
 * classic interface, such as what rpcgen generates, build against
 * libQvONCRPC. They are plain C and map the classic names onto the
 * library's own interface (<QvONCRPC/...>, C++); every structure here is
 * laid out exactly as the library's, which a test checks. Use one ONC RPC
 * library per program: these headers replace the system's <rpc/rpc.h>. */
#ifndef QVONCRPC_CLASSIC_RPC_TYPES_H
#define QVONCRPC_CLASSIC_RPC_TYPES_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/types.h>

/* The filters' calling convention (see rpc/xdr.h) holds for these ABIs
   (Apple's aarch64 passes variable arguments otherwise), and xp_fd (see
   rpc/svc.h) needs a little-endian layout. */
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the classic compatibility headers support x86_64 and aarch64 only"
#endif
#if defined(__APPLE__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the classic compatibility headers support little-endian x86_64 and aarch64 Linux only"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* glibc defines the BSD names only with _DEFAULT_SOURCE; strict ISO modes
   (-std=c11) get them here, with the same types. */
#ifndef __u_char_defined
typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;
typedef int64_t quad_t;
typedef uint64_t u_quad_t;
#define __u_char_defined
#endif
#ifndef __daddr_t_defined
typedef int daddr_t;
typedef char *caddr_t;
#define __daddr_t_defined
#endif

typedef int32_t bool_t;
typedef int32_t enum_t;
typedef uint32_t rpcprog_t;
typedef uint32_t rpcvers_t;
typedef uint32_t rpcproc_t;
typedef uint32_t rpcprot_t;
typedef uint32_t rpcport_t;
typedef int32_t rpc_inline_t;

/* netbuf: an address of maxlen bytes at buf, len in use (for the IPv4
   transports a struct sockaddr_in). t_bind: an address to bind to and a
   listen backlog, for svc_tli_create. */
struct netbuf {
  unsigned int maxlen;
  unsigned int len;
  void *buf;
};
struct t_bind {
  struct netbuf addr;
  unsigned int qlen;
};

/* A descriptor the TI-RPC creators make themselves. */
#define RPC_ANYFD (-1)

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL 0
#endif

#define mem_alloc(size) malloc(size)
#define mem_free(pointer, size) free(pointer)

#ifdef __cplusplus
}
#endif

#endif
