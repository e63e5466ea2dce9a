// The message tables: time stamping, file transfer, the generic codes and
// the socket FIFO.
#ifndef QV_FRAME_MESSAGES_H
#define QV_FRAME_MESSAGES_H

#include <QvErrorHandling/QvCErrorManager.h>

namespace qv::frame {

const QvResText& timestampMessages();     // module 0x1B000000, 3 groups
const QvResText& fileTransferMessages();  // module 0x13500000, 2 groups
const QvResText& genericMessages();       // 1024, 1025, 1027, 1028
// Module 0x12100000: the socket FIFO group (3); the other groups are empty.
const QvResText& objectsModuleMessages();

}  // namespace qv::frame

#endif
