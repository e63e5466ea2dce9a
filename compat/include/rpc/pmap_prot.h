/* Classic ONC RPC source compatibility: port mapper protocol, mapped onto
 * <QvONCRPC/pmap.h> (pmap, pmaplist). Fields are 32-bit, as on the wire. */
#ifndef QVONCRPC_CLASSIC_RPC_PMAP_PROT_H
#define QVONCRPC_CLASSIC_RPC_PMAP_PROT_H

#include <rpc/xdr.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PMAPPORT ((u_short)111)
#define PMAPPROG ((u_int)100000)
#define PMAPVERS ((u_int)2)
#define PMAPVERS_PROTO ((u_int)2)
#define PMAPPROC_NULL ((u_int)0)
#define PMAPPROC_SET ((u_int)1)
#define PMAPPROC_UNSET ((u_int)2)
#define PMAPPROC_GETPORT ((u_int)3)
#define PMAPPROC_DUMP ((u_int)4)
#define PMAPPROC_CALLIT ((u_int)5)

struct pmap {
  uint32_t pm_prog;
  uint32_t pm_vers;
  uint32_t pm_prot;
  uint32_t pm_port;
};

struct pmaplist {
  struct pmap pml_map;
  struct pmaplist *pml_next;
};

bool_t xdr_pmap(XDR *xdrs, struct pmap *map);
bool_t xdr_pmaplist(XDR *xdrs, struct pmaplist **head);

#ifdef __cplusplus
}
#endif

#endif
