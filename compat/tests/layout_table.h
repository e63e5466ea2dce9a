/* Every structure, field and constant the classic headers lay out after
   the library's: LAYOUT(S, F, V) expands S(classic type, library type) for
   each structure (its size and alignment), F(classic type, library type,
   classic field, library field) for each field (offset and size) and
   V(classic name, library name) for each constant. A C file expands the
   classic column, a C++ file the library's; the test compares them. */
#ifndef QV_COMPAT_TESTS_LAYOUT_TABLE_H
#define QV_COMPAT_TESTS_LAYOUT_TABLE_H

/* Pairs two layouts row by row so that one table drives both sides of the comparison. The caller
   passes three macros and picks what a row emits, and an empty macro drops that kind of row.
   Entries are matched purely by position, so both columns must come from this one list with macros
   that emit equally many values per row. With two values per S and F row, XDR's size and alignment
   take indexes 0 and 1, x_op's offset and size 2 and 3, and x_ops's 4 and 5. Every row but the
   last needs its trailing backslash, or the list ends there. */
#define QV_CLASSIC_LAYOUT(S, F, V)                                                  \
  S(XDR, XdrStream)                                                                 \
  F(XDR, XdrStream, x_op, op)                                                       \
  F(XDR, XdrStream, x_ops, ops)                                                     \
  F(XDR, XdrStream, x_public, userData)                                             \
  F(XDR, XdrStream, x_private, streamData)                                          \
  F(XDR, XdrStream, x_base, baseData)                                               \
  F(XDR, XdrStream, x_handy, remaining)                                             \
  S(struct xdr_ops, XdrStreamOps)                                                   \
  F(struct xdr_ops, XdrStreamOps, x_getlong, getLong)                               \
  F(struct xdr_ops, XdrStreamOps, x_putlong, putLong)                               \
  F(struct xdr_ops, XdrStreamOps, x_getbytes, getBytes)                             \
  F(struct xdr_ops, XdrStreamOps, x_putbytes, putBytes)                             \
  F(struct xdr_ops, XdrStreamOps, x_getpostn, getPosition)                          \
  F(struct xdr_ops, XdrStreamOps, x_setpostn, setPosition)                          \
  F(struct xdr_ops, XdrStreamOps, x_inline, inlineBuffer)                           \
  F(struct xdr_ops, XdrStreamOps, x_destroy, destroy)                               \
  S(enum xdr_op, XdrOp)                                                             \
  S(struct xdr_discrim, XdrDiscrim)                                                 \
  F(struct xdr_discrim, XdrDiscrim, value, value)                                   \
  F(struct xdr_discrim, XdrDiscrim, proc, filter)                                   \
  S(struct netobj, XdrNetObj)                                                       \
  F(struct netobj, XdrNetObj, n_len, length)                                        \
  F(struct netobj, XdrNetObj, n_bytes, bytes)                                       \
  S(struct opaque_auth, opaque_auth)                                                \
  F(struct opaque_auth, opaque_auth, oa_flavor, flavour)                            \
  F(struct opaque_auth, opaque_auth, oa_base, body)                                 \
  F(struct opaque_auth, opaque_auth, oa_length, length)                             \
  S(des_block, des_block)                                                           \
  S(AUTH, RpcAuth)                                                                  \
  F(AUTH, RpcAuth, ah_cred, cred)                                                   \
  F(AUTH, RpcAuth, ah_verf, verf)                                                   \
  F(AUTH, RpcAuth, ah_key, key)                                                     \
  F(AUTH, RpcAuth, ah_ops, ops)                                                     \
  F(AUTH, RpcAuth, ah_private, privateData)                                         \
  S(struct auth_ops, RpcAuthOps)                                                    \
  F(struct auth_ops, RpcAuthOps, ah_nextverf, nextVerifier)                         \
  F(struct auth_ops, RpcAuthOps, ah_marshal, marshal)                               \
  F(struct auth_ops, RpcAuthOps, ah_validate, validate)                             \
  F(struct auth_ops, RpcAuthOps, ah_refresh, refresh)                               \
  F(struct auth_ops, RpcAuthOps, ah_destroy, destroy)                               \
  S(enum auth_stat, auth_stat)                                                      \
  S(struct authunix_parms, authunix_parms)                                          \
  F(struct authunix_parms, authunix_parms, aup_time, stamp)                         \
  F(struct authunix_parms, authunix_parms, aup_machname, machinename)               \
  F(struct authunix_parms, authunix_parms, aup_uid, uid)                            \
  F(struct authunix_parms, authunix_parms, aup_gid, gid)                            \
  F(struct authunix_parms, authunix_parms, aup_len, gidCount)                       \
  F(struct authunix_parms, authunix_parms, aup_gids, gids)                          \
  S(enum clnt_stat, RpcStatus)                                                      \
  S(struct rpc_err, RpcError)                                                       \
  F(struct rpc_err, RpcError, re_status, status)                                    \
  F(struct rpc_err, RpcError, re_errno, errorNumber)                                \
  F(struct rpc_err, RpcError, re_why, why)                                          \
  F(struct rpc_err, RpcError, re_vers.low, versions.low)                            \
  F(struct rpc_err, RpcError, re_vers.high, versions.high)                          \
  F(struct rpc_err, RpcError, re_lb.s1, pair.s1)                                    \
  F(struct rpc_err, RpcError, re_lb.s2, pair.s2)                                    \
  S(struct rpc_timeval, rpc_timeval)                                                \
  F(struct rpc_timeval, rpc_timeval, tv_sec, tv_sec)                                \
  F(struct rpc_timeval, rpc_timeval, tv_usec, tv_usec)                              \
  S(struct clnt_ops, ClientOps)                                                     \
  F(struct clnt_ops, ClientOps, cl_call, call)                                      \
  F(struct clnt_ops, ClientOps, cl_abort, abort)                                    \
  F(struct clnt_ops, ClientOps, cl_geterr, getError)                                \
  F(struct clnt_ops, ClientOps, cl_freeres, freeResults)                            \
  F(struct clnt_ops, ClientOps, cl_destroy, destroy)                                \
  F(struct clnt_ops, ClientOps, cl_control, control)                                \
  S(CLIENT, CLIENT)                                                                 \
  F(CLIENT, CLIENT, cl_auth, auth)                                                  \
  F(CLIENT, CLIENT, cl_ops, ops)                                                    \
  F(CLIENT, CLIENT, cl_private, privateData)                                        \
  S(struct rpc_createerr, RpcCreateError)                                           \
  F(struct rpc_createerr, RpcCreateError, cf_stat, status)                          \
  F(struct rpc_createerr, RpcCreateError, cf_error, error)                          \
  S(enum xprt_stat, TransportStatus)                                                \
  S(struct xp_ops, ServiceTransportOps)                                             \
  F(struct xp_ops, ServiceTransportOps, xp_recv, receive)                           \
  F(struct xp_ops, ServiceTransportOps, xp_stat, status)                            \
  F(struct xp_ops, ServiceTransportOps, xp_getargs, getArgs)                        \
  F(struct xp_ops, ServiceTransportOps, xp_reply, reply)                            \
  F(struct xp_ops, ServiceTransportOps, xp_freeargs, freeArgs)                      \
  F(struct xp_ops, ServiceTransportOps, xp_destroy, destroy)                        \
  S(SVCXPRT, SVCXPRT)                                                               \
  F(SVCXPRT, SVCXPRT, xp_sock, socket)                                              \
  F(SVCXPRT, SVCXPRT, xp_port, port)                                                \
  F(SVCXPRT, SVCXPRT, xp_ops, ops)                                                  \
  F(SVCXPRT, SVCXPRT, xp_addrlen, addressLength)                                    \
  F(SVCXPRT, SVCXPRT, xp_raddr, remoteAddress)                                      \
  F(SVCXPRT, SVCXPRT, xp_raddr.sin_family, remoteAddress.sin_family)                \
  F(SVCXPRT, SVCXPRT, xp_raddr.sin_port, remoteAddress.sin_port)                    \
  F(SVCXPRT, SVCXPRT, xp_raddr.sin_addr, remoteAddress.sin_addr)                    \
  F(SVCXPRT, SVCXPRT, xp_verf, verifier)                                            \
  F(SVCXPRT, SVCXPRT, xp_p1, private1)                                              \
  F(SVCXPRT, SVCXPRT, xp_p2, private2)                                              \
  S(struct svc_req, svc_req)                                                        \
  F(struct svc_req, svc_req, rq_prog, program)                                      \
  F(struct svc_req, svc_req, rq_vers, version)                                      \
  F(struct svc_req, svc_req, rq_proc, procedure)                                    \
  F(struct svc_req, svc_req, rq_cred, credential)                                   \
  F(struct svc_req, svc_req, rq_clntcred, clientCredential)                         \
  F(struct svc_req, svc_req, rq_xprt, transport)                                    \
  S(struct pollfd, SvcPollFd)                                                       \
  F(struct pollfd, SvcPollFd, fd, fd)                                               \
  F(struct pollfd, SvcPollFd, events, events)                                       \
  F(struct pollfd, SvcPollFd, revents, revents)                                     \
  S(fd_set, SvcFdBits)                                                              \
  S(struct netbuf, netbuf)                                                          \
  F(struct netbuf, netbuf, maxlen, maxlen)                                          \
  F(struct netbuf, netbuf, len, len)                                                \
  F(struct netbuf, netbuf, buf, buf)                                                \
  S(struct t_bind, t_bind)                                                          \
  F(struct t_bind, t_bind, addr, addr)                                              \
  F(struct t_bind, t_bind, qlen, qlen)                                              \
  S(struct netconfig, netconfig)                                                    \
  F(struct netconfig, netconfig, nc_netid, nc_netid)                                \
  F(struct netconfig, netconfig, nc_semantics, nc_semantics)                        \
  F(struct netconfig, netconfig, nc_flag, nc_flag)                                  \
  F(struct netconfig, netconfig, nc_protofmly, nc_protofmly)                        \
  F(struct netconfig, netconfig, nc_proto, nc_proto)                                \
  F(struct netconfig, netconfig, nc_device, nc_device)                              \
  F(struct netconfig, netconfig, nc_nlookups, nc_nlookups)                          \
  F(struct netconfig, netconfig, nc_lookups, nc_lookups)                            \
  F(struct netconfig, netconfig, nc_unused, nc_unused)                              \
  S(struct pmap, pmap)                                                              \
  F(struct pmap, pmap, pm_prog, prog)                                               \
  F(struct pmap, pmap, pm_vers, vers)                                               \
  F(struct pmap, pmap, pm_prot, prot)                                               \
  F(struct pmap, pmap, pm_port, port)                                               \
  S(struct pmaplist, pmaplist)                                                      \
  F(struct pmaplist, pmaplist, pml_map, map)                                        \
  F(struct pmaplist, pmaplist, pml_next, next)                                      \
  V(XDR_ENCODE, XdrEncode)                                                          \
  V(XDR_DECODE, XdrDecode)                                                          \
  V(XDR_FREE, XdrFree)                                                              \
  V(MAX_NETOBJ_SZ, XDR_MAX_NETOBJ)                                                  \
  V(AUTH_NONE, AUTH_NONE)                                                           \
  V(AUTH_UNIX, AUTH_UNIX)                                                           \
  V(AUTH_SHORT, AUTH_SHORT)                                                         \
  V(MAX_AUTH_BYTES, RPC_MAX_AUTH_BYTES)                                             \
  V(MAX_MACHINE_NAME, MAX_MACHINE_NAME)                                             \
  V(NGRPS, NGRPS)                                                                   \
  V(AUTH_OK, AUTH_OK)                                                               \
  V(AUTH_FAILED, AUTH_FAILED)                                                       \
  V(AUTH_TOOWEAK, AUTH_TOOWEAK)                                                     \
  V(RPC_MSG_VERSION, RPC_MSG_VERSION)                                               \
  V(PROC_UNAVAIL, PROC_UNAVAIL)                                                     \
  V(SYSTEM_ERR, SYSTEM_ERR)                                                         \
  V(AUTH_ERROR, AUTH_ERROR)                                                         \
  V(RPC_SUCCESS, RpcSuccess)                                                        \
  V(RPC_CANTENCODEARGS, RpcCantEncodeArgs)                                          \
  V(RPC_CANTDECODERES, RpcCantDecodeResult)                                         \
  V(RPC_CANTSEND, RpcCantSend)                                                      \
  V(RPC_CANTRECV, RpcCantReceive)                                                   \
  V(RPC_TIMEDOUT, RpcTimedOut)                                                      \
  V(RPC_VERSMISMATCH, RpcVersionMismatch)                                           \
  V(RPC_AUTHERROR, RpcAuthError)                                                    \
  V(RPC_PROGUNAVAIL, RpcProgramUnavailable)                                         \
  V(RPC_PROGVERSMISMATCH, RpcProgramVersionMismatch)                                \
  V(RPC_PROCUNAVAIL, RpcProcedureUnavailable)                                       \
  V(RPC_CANTDECODEARGS, RpcCantDecodeArgs)                                          \
  V(RPC_SYSTEMERROR, RpcSystemError)                                                \
  V(RPC_UNKNOWNHOST, RpcUnknownHost)                                                \
  V(RPC_PMAPFAILURE, RpcPortMapperFailure)                                          \
  V(RPC_PROGNOTREGISTERED, RpcProgramNotRegistered)                                 \
  V(RPC_FAILED, RpcFailed)                                                          \
  V(RPC_UNKNOWNPROTO, RpcUnknownProtocol)                                           \
  V(CLSET_TIMEOUT, CLNT_SET_TIMEOUT)                                                \
  V(CLGET_TIMEOUT, CLNT_GET_TIMEOUT)                                                \
  V(CLGET_SERVER_ADDR, CLNT_GET_SERVER_ADDR)                                        \
  V(CLSET_RETRY_TIMEOUT, CLNT_SET_RETRY_TIMEOUT)                                    \
  V(CLGET_RETRY_TIMEOUT, CLNT_GET_RETRY_TIMEOUT)                                    \
  V(QV_CLASSIC_TIRPC_CONTROL + CLGET_FD, CLNT_GET_FD)                               \
  V(QV_CLASSIC_TIRPC_CONTROL + CLGET_SVC_ADDR, CLNT_GET_SVC_ADDR)                   \
  V(QV_CLASSIC_TIRPC_CONTROL + CLGET_VERS, CLNT_GET_VERSION)                        \
  V(QV_CLASSIC_TIRPC_CONTROL + CLSET_VERS, CLNT_SET_VERSION)                        \
  V(QV_CLASSIC_TIRPC_CONTROL + CLGET_PROG, CLNT_GET_PROGRAM)                        \
  V(QV_CLASSIC_TIRPC_CONTROL + CLSET_PROG, CLNT_SET_PROGRAM)                        \
  V(FD_SETSIZE, SVC_FDBITS_SIZE)                                                    \
  V(NC_TPI_CLTS, NC_TPI_CLTS)                                                       \
  V(NC_TPI_COTS, NC_TPI_COTS)                                                       \
  V(NC_TPI_COTS_ORD, NC_TPI_COTS_ORD)                                               \
  V(NC_VISIBLE, NC_VISIBLE)                                                         \
  V(RPC_ANYSOCK, RPC_NEW_SOCKET)                                                    \
  V(UDPMSGSIZE, UDP_DEFAULT_BUFSIZE)                                                \
  V(XPRT_DIED, TransportDied)                                                       \
  V(XPRT_MOREREQS, TransportMoreRequests)                                           \
  V(XPRT_IDLE, TransportIdle)                                                       \
  V(PMAPPROG, PMAP_PROGRAM)                                                         \
  V(PMAPVERS, PMAP_VERSION)                                                         \
  V(PMAPPORT, PMAP_PORT)                                                            \
  V(PMAPPROC_GETPORT, PMAPPROC_GETPORT)                                             \
  V(PMAPPROC_CALLIT, PMAPPROC_CALLIT)

#endif
