// One process holding both this library and libtirpc, each reached through
// a shared object of its own (qv_side, tirpc_side), in the link order this
// executable was built with, or with our side loaded by dlopen
// (QV_COEXIST_DLOPEN). Inside a private network namespace with rpcbind:
// each library encodes, serves, and calls both its own and the other's
// service over UDP and TCP; then Debian's rpcinfo -p runs with our library
// preloaded. Exit 0 when every step worked, 77 when not root (skipped).
#include "tests/support/netns.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

namespace {

constexpr uint32_t kOurProgram = 0x20000101;
constexpr uint32_t kTheirProgram = 0x20000102;

int g_passed = 0;
int g_failed = 0;

void check(const char* what, int result) {
  std::printf("%-48s %s\n", what, result == 0 ? "ok" : ("FAILED (" + std::to_string(result) + ")").c_str());
  (result == 0 ? g_passed : g_failed)++;
}

bool portOpen(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return open;
}

pid_t spawn(const char* const argv[], const char* preload, const char* output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::string preloadSetting = std::string("LD_PRELOAD=") + (preload ? preload : "");
  char* env[] = {const_cast<char*>(preloadSetting.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv),
                  preload ? env : environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main() {
  std::string why;
  if (!qvtest::enterPrivateNetworkNamespace(&why) || !qvtest::privateTmpfs("/run", &why)) {
    std::printf("skipped: %s\n", why.c_str());
    return 77;
  }
  const char* rpcbindArgs[] = {QV_RPCBIND, "-f", nullptr};
  const pid_t rpcbind = spawn(rpcbindArgs, nullptr, nullptr);
  if (rpcbind < 0) return 2;
  for (int i = 0; i < 200 && !portOpen(111); ++i) usleep(20'000);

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
  const char* rpcinfoArgs[] = {QV_RPCINFO, "-p", nullptr};
  const int rpcinfo = waitExit(spawn(rpcinfoArgs, QV_LIBRARY, listing));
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
  kill(rpcbind, SIGTERM);
  waitExit(rpcbind);
  std::printf("coexist: %d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
