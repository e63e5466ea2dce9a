// The socket steps of the FTP engine, over the companion library. The only
// place of this folder that sees socket constants and errno values.
#ifndef QV_FILETRANSFER_NET_H
#define QV_FILETRANSFER_NET_H

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <cstddef>
#include <cstdint>

namespace qv::ft::net {

QvSocket openTcp();
// 0, or -1 with the reason in errno (QvNRtosAbstraction::getErrorNo).
int setBlocking(QvSocket s, bool blocking);
int connectIpv4(QvSocket s, unsigned long addressNetworkOrder, uint16_t port);
// A non-blocking connect that goes on in the background.
bool connectPending(int error);
// 1 when writable, 0 on time-out, -1 on error (errno).
int waitWritable(QvSocket s, long timeoutMs);
// The connect result of a socket that became writable (0 = connected).
int pendingError(QvSocket s);
// Kernel buffers; sizes of 0 keep the defaults. Results are not checked:
// the kernel may cap them, which is fine.
void setBufferSizes(QvSocket s, int receive, int send);
// SO_RCVTIMEO and SO_SNDTIMEO; 0, or -1 with errno.
int setTimeouts(QvSocket s, long milliseconds);
long receive(QvSocket s, void* buffer, size_t length, bool peek);
long sendAll(QvSocket s, const void* data, size_t length);

// A connect refused by the local packet filter.
bool isFilterRefusal(int error);
// The numbers recorded for a connect that did not finish in time and for a
// peer that closed an open connection.
int timedOutError();
int closedByPeerError();

}  // namespace qv::ft::net

#endif
