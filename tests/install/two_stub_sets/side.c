/* One stub set's side of a process that holds two: what its own calls of
   the stub and the filter reach, and a client creation through its own
   RPC library. SIDE names the entry point, the one name exported. */
#include "greet.h"

#define ENTRY __attribute__((visibility("default")))

ENTRY void SIDE(void **stub, void **filter, const char **text) {
  *stub = (void *)greet_1;
  *filter = (void *)xdr_person;
  CLIENT *client = clnt_create("127.0.0.1", GREET, GREETV, "nonesuch");
  *text = client ? "a client for an unknown protocol\n" : clnt_spcreateerror("create");
}
