// Local named pipes for the RPC runtime: a pipe is an AF_UNIX SOCK_SEQPACKET
// socket (one RPC message per packet, boundaries kept) at <dir>/<name>, where
// <dir> is a directory of the calling user with mode 0700. Other users are
// kept out by the directory, not by the socket. The only place of the RPC
// runtime that sees AF_UNIX.
#ifndef QV_RPC_LOCAL_LOCAL_PIPE_H
#define QV_RPC_LOCAL_LOCAL_PIPE_H

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::rpc::local {

// The environment setting that names the pipe directory. Unset: a folder
// "qvpipe" in $XDG_RUNTIME_DIR (when that folder is ours), else
// /tmp/qvpipe-<uid>; when another user, a link or open access holds that
// name, a folder /tmp/qvpipe-<uid>-XXXXXX of ours, which every process of
// the user finds by its owner. A pipe that exists in one of these places
// is found there.
constexpr const char* kDirectoryVariable = "QV_RPC_PIPE_DIR";

// The classic pipe path ("\\.\pipe\" + name) had to fit 256 characters with
// its terminator; names that would not are refused the same way here.
constexpr size_t kClassicPathCapacity = 256;
constexpr size_t kClassicPrefixLength = 9;

enum class PathResult {
  kOk,
  kTooLong,      // the classic 256-character rule, or the socket path limit
  kBadName,      // empty, ".", "..", or holding '/': it would leave the directory
  kNoDirectory,  // the directory is missing and cannot be made, or is not ours
                 // alone (another owner, a link, group or other access): only
                 // a directory named by the setting, or when /tmp refuses a
                 // fallback folder
};

// The socket path for name, making the directory (mode 0700) if needed.
PathResult socketPath(const char* name, std::string* path);

// A listening socket bound at path (a stale socket file left by a process
// that is gone is replaced; a live listener is not): the descriptor, or
// kQvInvalidSocket with errno (EADDRINUSE for a live one). Only one
// connection may wait to be accepted.
QvSocket listenAt(const std::string& path);

// Blocks until a client connects: the connection, or kQvInvalidSocket.
QvSocket acceptOne(QvSocket listener);

// Fills the listener's queue with a connection of its own so that every
// further connect is refused as busy while the accepted client is served.
// Returns that connection (close it with the listener), or
// kQvInvalidSocket. A client that slipped in first is turned away.
QvSocket occupy(QvSocket listener, const std::string& path);

enum class Connect { kConnected, kBusy, kAbsent };
// One connect attempt without waiting. kBusy: a listener is there but its
// queue is full; kAbsent: no listener (errno says why).
Connect connectTo(const std::string& path, QvSocket* connection);

// Sends one message whole: its length, or -1 (errno). Never raises SIGPIPE.
long sendMessage(QvSocket socket, const void* data, size_t length);

// Receives one message into buffer, waiting up to timeoutUs (< 0: without
// limit). Its length; 0 when the peer has closed; -1 on failure (errno;
// ETIMEDOUT when the time ran out, EMSGSIZE when the message was longer
// than size: its rest is discarded, so the next receive starts on the
// next message).
long receiveMessage(QvSocket socket, void* buffer, size_t size, int64_t timeoutUs);

// Removes the socket file (a listener that is being closed).
void removePath(const std::string& path);

}  // namespace qv::rpc::local

#endif
