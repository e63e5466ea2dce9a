// The one export macro of both libraries. Everything else stays hidden
// (-fvisibility=hidden); each library's version script backs this up.
#ifndef QVERRORHANDLING_QVEXPORT_H
#define QVERRORHANDLING_QVEXPORT_H

#define QV_EXPORT __attribute__((visibility("default")))

#endif
