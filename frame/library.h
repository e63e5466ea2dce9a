// Library-wide state that lives from load to unload.
#ifndef QV_FRAME_LIBRARY_H
#define QV_FRAME_LIBRARY_H

#include <QvErrorHandling/QvNRtosAbstraction.h>

namespace qv::frame {

// Guards the connection status registry.
QvMutex* registryMutex();
// Held while clnt_sperror / clnt_spcreateerror fill their shared buffer and
// the caller copies the text out.
QvMutex* errorTextMutex();

}  // namespace qv::frame

#endif
