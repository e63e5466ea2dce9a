/* Classic ONC RPC source compatibility: the TI-RPC transport database,
 * mapped onto <QvONCRPC/netconfig.h>. The database is built in: "udp" and
 * "tcp" over IPv4, what the library serves; other netids are not found. */
#ifndef QVONCRPC_CLASSIC_NETCONFIG_H
#define QVONCRPC_CLASSIC_NETCONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

struct netconfig {
  char *nc_netid;
  unsigned long nc_semantics;
  unsigned long nc_flag;
  char *nc_protofmly;
  char *nc_proto;
  char *nc_device;
  unsigned long nc_nlookups;
  char **nc_lookups;
  unsigned long nc_unused[9];
};

#define NETCONFIG "/etc/netconfig"
#define NETPATH "NETPATH"

#define NC_TPI_CLTS 1
#define NC_TPI_COTS 2
#define NC_TPI_COTS_ORD 3
#define NC_TPI_RAW 4
#define NC_NOFLAG 0x00
#define NC_VISIBLE 0x01
#define NC_BROADCAST 0x02
#define NC_NOPROTOFMLY "-"
#define NC_LOOPBACK "loopback"
#define NC_INET "inet"
#define NC_INET6 "inet6"
#define NC_NOPROTO "-"
#define NC_TCP "tcp"
#define NC_UDP "udp"

void *setnetconfig(void);
struct netconfig *getnetconfig(void *handle);
int endnetconfig(void *handle);
struct netconfig *getnetconfigent(const char *netid);
void freenetconfigent(struct netconfig *netconf);
char *nc_sperror(void);
void nc_perror(const char *prefix);

#ifdef __cplusplus
}
#endif

#endif
