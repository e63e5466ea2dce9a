// One process holding both this library and libtirpc, each reached through
// a shared object of its own (qv_side, tirpc_side), in the link order this
// executable was built with, or with our side loaded by dlopen
// (QV_COEXIST_DLOPEN). Inside a private network namespace with rpcbind:
// each library encodes, serves, and calls both its own and the other's
// service over UDP and TCP; then Debian's rpcinfo -p runs with our library
// preloaded. Exit 0 when every step worked, 77 when not root (skipped).
#include "tests/support/netns.h"
#include "tests/support/spawned_process.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
int tirpc_side_xdr(void);
int tirpc_side_serve(unsigned program);
int tirpc_side_call(unsigned program, const char* protocol);
#ifndef QV_COEXIST_DLOPEN
int qv_side_xdr(void);
int qv_side_serve(uint32_t program);
int qv_side_call(uint32_t program, const char* protocol);
void qv_side_stop(void);
#endif
}

namespace {

constexpr uint32_t kOurProgram = 0x20000101;
constexpr uint32_t kTheirProgram = 0x20000102;

int g_passed = 0;
int g_failed = 0;

void check(const char* what, int result) {
  std::printf("%-48s %s\n", what, result == 0 ? "ok" : ("FAILED (" + std::to_string(result) + ")").c_str());
  (result == 0 ? g_passed : g_failed)++;
}

}  // namespace

int main() {
  std::string why;
  if (!qvtest::enterPrivateNetworkNamespace(&why) || !qvtest::privateTmpfs("/run", &why)) {
    std::printf("skipped: %s\n", why.c_str());
    return 77;
  }
  qvtest::SpawnedProcess rpcbind;
  if (!rpcbind.start({QV_RPCBIND, "-f"}, &why)) {
    std::printf("%s\n", why.c_str());
    return 2;
  }
  qvtest::waitForTcpPort(111, 4000);

#ifdef QV_COEXIST_DLOPEN
  void* ours = dlopen(QV_SIDE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (ours == nullptr) {
    std::printf("dlopen: %s\n", dlerror());
    return 2;
  }
  auto qv_side_xdr = reinterpret_cast<int (*)()>(dlsym(ours, "qv_side_xdr"));
  auto qv_side_serve = reinterpret_cast<int (*)(uint32_t)>(dlsym(ours, "qv_side_serve"));
  auto qv_side_call = reinterpret_cast<int (*)(uint32_t, const char*)>(dlsym(ours, "qv_side_call"));
  auto qv_side_stop = reinterpret_cast<void (*)()>(dlsym(ours, "qv_side_stop"));
  if (!qv_side_xdr || !qv_side_serve || !qv_side_call || !qv_side_stop) return 2;
#endif

  check("our XDR encodes and decodes", qv_side_xdr());
  check("libtirpc's XDR encodes and decodes", tirpc_side_xdr());
  check("our service registers with rpcbind", qv_side_serve(kOurProgram));
  check("libtirpc's service registers with rpcbind", tirpc_side_serve(kTheirProgram));
  for (const char* protocol : {"udp", "tcp"}) {
    const std::string p = std::string(" (") + protocol + ")";
    check(("our client calls our service" + p).c_str(), qv_side_call(kOurProgram, protocol));
    check(("our client calls libtirpc's service" + p).c_str(), qv_side_call(kTheirProgram, protocol));
    check(("libtirpc's client calls our service" + p).c_str(), tirpc_side_call(kOurProgram, protocol));
    check(("libtirpc's client calls its service" + p).c_str(),
          tirpc_side_call(kTheirProgram, protocol));
  }

  const char* listing = "/run/rpcinfo.out";
  qvtest::SpawnOptions preloaded;
  preloaded.outputFile = listing;
  preloaded.environment = {std::string("LD_PRELOAD=") + QV_LIBRARY};
  qvtest::SpawnedProcess rpcinfoRun;
  const int rpcinfo =
      rpcinfoRun.start({QV_RPCINFO, "-p"}, preloaded) ? rpcinfoRun.wait(30'000) : -1;
  check("rpcinfo -p with our library preloaded", rpcinfo);
  std::string text;
  if (FILE* in = std::fopen(listing, "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, in)) text += line;
    std::fclose(in);
  }
  std::fputs(text.c_str(), stdout);
  const bool listsBoth = text.find(std::to_string(kOurProgram)) != std::string::npos &&
                         text.find(std::to_string(kTheirProgram)) != std::string::npos;
  check("rpcinfo -p lists both services", listsBoth ? 0 : 1);

  qv_side_stop();
  rpcbind.stop();
  std::printf("coexist: %d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
