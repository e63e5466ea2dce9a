// The embedded port mapper as the tool runs it: in the foreground (qvtool
// portmap) or in a child process for the demo.
#ifndef QVTOOL_PORT_MAPPER_H
#define QVTOOL_PORT_MAPPER_H

#include "os.h"

#include <cstdint>

namespace qvtool {

// Serves reg_service on the sockets (which it takes over) and enters the
// port mapper's own mappings, until svc_run_stop; with stopOnSignal SIGINT
// and SIGTERM stop it. An exit status.
int servePortMapper(const os::PortMapperSockets& sockets, bool stopOnSignal);

// True when a port mapper answers the null procedure on 127.0.0.1 at
// pmap_port() within waitMs.
bool portMapperAnswers(unsigned waitMs);

// The text for a failed bind of the port mapper's port.
std::string bindFailure(uint16_t port, int error);

}  // namespace qvtool

#endif
