// The named-pipe service transport's receive: each input is one pipe
// message from a connected client, served through svc_getreqset (the pipe
// transport's socket value 0) and dispatched to the test service.
#include <QvONCRPC/svc.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "fuzz/service.h"
#include "rpc/local/local_pipe.h"

namespace {

namespace local = qv::rpc::local;

struct Setup {
  SVCXPRT* transport = nullptr;
  QvSocket client = kQvInvalidSocket;
  Setup() {
    const std::string directory = "/tmp/qvfuzz-pipe-" + std::to_string(getpid());
    setenv(local::kDirectoryVariable, directory.c_str(), 1);
    const char* name = "fuzz_service";
    std::thread server([this, name] { transport = svcpipe_create(name); });
    std::string path;
    QV_FUZZ_CHECK(local::socketPath(name, &path) == local::PathResult::kOk);
    for (int attempt = 0; attempt < 5000; ++attempt) {
      if (local::connectTo(path, &client) == local::Connect::kConnected) break;
      usleep(1000);
    }
    server.join();
    QV_FUZZ_CHECK(transport != nullptr && client != kQvInvalidSocket);
    qvfuzz::registerService(transport);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size > 8800) return 0;
  QV_FUZZ_CHECK(local::sendMessage(setup.client, data, size) == static_cast<long>(size));
  qvfuzz::serveSocket(setup.transport->socket);
  qvfuzz::drain(static_cast<int>(setup.client));
  qvfuzz::checkDescriptors();
  return 0;
}
