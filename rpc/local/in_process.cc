/*
 * Keeps one message buffer, allocated on first use, and one replaceable serve hook; a failed
 * allocation leaves the pointer null, so the next request tries again.
 */
#include "rpc/local/in_process.h"

#include <cstdlib>

namespace qv::rpc::local {
namespace {

char* g_buffer = nullptr;
InProcessServe g_serve = nullptr;

}  // namespace

char* inProcessBuffer() {
  if (g_buffer == nullptr) g_buffer = static_cast<char*>(std::calloc(1, kInProcessBufferSize));
  return g_buffer;
}

void setInProcessServe(InProcessServe serve) { g_serve = serve; }

bool serveInProcess() {
  if (g_serve == nullptr) return false;
  g_serve();
  return true;
}

}  // namespace qv::rpc::local
