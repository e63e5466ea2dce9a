/* A classic C program: an XDR round trip through a memory stream and an
   error text, on the classic headers. Exit 0 when both are right. */
#include <rpc/rpc.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  char buffer[64];
  XDR xdrs;
  int value = -42;
  char *text = "classic";
  char *decoded = NULL;
  int ok;
  xdrmem_create(&xdrs, buffer, sizeof buffer, XDR_ENCODE);
  ok = xdr_int(&xdrs, &value) && xdr_string(&xdrs, &text, 16) && XDR_GETPOS(&xdrs) == 16;
  value = 0;
  xdrmem_create(&xdrs, buffer, sizeof buffer, XDR_DECODE);
  ok = ok && xdr_int(&xdrs, &value) && xdr_string(&xdrs, &decoded, 16) && value == -42 &&
       strcmp(decoded, "classic") == 0;
  xdr_free((xdrproc_t)xdr_wrapstring, (char *)&decoded);
  printf("%s\n", clnt_sperrno(RPC_TIMEDOUT));
  return ok && strcmp(clnt_sperrno(RPC_TIMEDOUT), "RPC: Timed out") == 0 ? 0 : 1;
}
