/* Two rpcgen stub sets of the same .x in one process, one on libtirpc and
   one on QvONCRPC: each side's calls must stay with its own stubs. */
#include <stdio.h>

void side_tirpc(void **stub, void **filter, const char **text);
void side_qv(void **stub, void **filter, const char **text);

int main(void) {
  void *tirpcStub, *tirpcFilter, *qvStub, *qvFilter;
  const char *tirpcText, *qvText;
  side_tirpc(&tirpcStub, &tirpcFilter, &tirpcText);
  side_qv(&qvStub, &qvFilter, &qvText);
  printf("libtirpc side: %s", tirpcText);
  printf("QvONCRPC side: %s", qvText);
  if (tirpcStub == qvStub || tirpcFilter == qvFilter) {
    printf("the two sides share greet_1 or xdr_person\n");
    return 1;
  }
  return 0;
}
