// The commands of qvtool, one per file.
#ifndef QVTOOL_COMMANDS_H
#define QVTOOL_COMMANDS_H

class QvCErrorListPool;

namespace qvtool {

// Prints the entries of the list, then empties it.
void printErrors(QvCErrorListPool& errors);

// Demo steps; false when a step failed (the reason is printed).
bool rpcRoundTrip();
bool socketFifoExchange(QvCErrorListPool& errors);

// Commands; their results are the process's exit status.
int rpcinfo(const char* host);
int xdrDump();

}  // namespace qvtool

#endif
