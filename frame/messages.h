// The message tables of the time stamping and file transfer modules.
#ifndef QV_FRAME_MESSAGES_H
#define QV_FRAME_MESSAGES_H

#include <QvErrorHandling/QvCErrorManager.h>

namespace qv::frame {

const QvResText& timestampMessages();     // module 0x1B000000, 3 groups
const QvResText& fileTransferMessages();  // module 0x13500000, 2 groups

}  // namespace qv::frame

#endif
