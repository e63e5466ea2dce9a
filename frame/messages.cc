// The message tables this library registers while it is loaded. The texts
// are what users see; keep them byte for byte (trailing blanks too).
#include "frame/messages.h"

#include <array>
#include <iterator>

namespace qv::frame {
namespace {

// A text belongs to a code by its position here; the code in the comment beside it is only a
// reading aid. A code is the module base plus 0x800 for each group plus an offset in the group.
// Inserting or removing a text therefore moves every later text of its group to another code, and
// the start indices of later groups must move with it. %1 and %2 stand for the first and second
// argument recorded with the error.
constexpr const char* kTimestampTexts[] = {
    /* 0x1B000000 */ "Internal error. Qvix Support information: The requested shared memory size (%1 bytes) exceeds the maximum size (%2 bytes).",
    /* 0x1B000001 */ "Internal error. Qvix Support information: Cannot obtain mutex. ",
    /* 0x1B000002 */ "Internal error. Qvix Support information: Cannot release mutex.",
    /* 0x1B000003 */ "Internal error. Qvix Support information: The time stamp shared memory does not yet exist.",
    /* 0x1B000004 */ "Internal error. Qvix Support information: Cannot close the time stamp shared memory.",
    /* 0x1B000005 */ "Internal error. Qvix Support information: The time stamp shared memory was not yet initialized.",
    /* 0x1B000006 */ "Internal error. Qvix Support information: The time stamp entry could not be created in the shared memory. Maximum number of time stamp entries is reached.",
    /* 0x1B000007 */ "Internal error. Qvix Support information: Invalid time stamp entry index detected.",
    /* 0x1B000008 */ "Internal error. Qvix Support information: The indented time stamp entry could not be found in the shared memory.",
    /* 0x1B000800 */ "Internal error. Qvix Support information: Invalid handle identifier (%1).",
    /* 0x1B000801 */ "Internal error. Qvix Support information: Invalid remote IP address (%1).",
    /* 0x1B000802 */ "Internal error. Qvix Support information: The performance counter is not available.",
    /* 0x1B001000 */ "Internal error. Qvix Support information: Invalid remote IP address (%1).",
    /* 0x1B001001 */ "Internal error. Qvix Support information: PTP error (detailed message: %1).",
};
// Element g is the index where group g begins, and the element after it is where that group ends;
// the last one is the total. For 0x1B001001 the distance from the base is 0x1001, which is group 2
// with offset 1, so the text is at 12 + 1 = 13, below the end 14. Offset 2 would reach 14 and has
// no text. Group 0 holds 9 texts, group 1 holds 3 and group 2 holds 2.
constexpr uint32_t kTimestampStarts[] = {0, 9, 12, 14};

// Placeholders are numbered by argument, not by their place in the sentence: 0x1350081F and
// 0x13500820 show %2, the path, before %1, the command. Code that records these errors has to pass
// the arguments in number order, and renumbering a text would swap what users read.
constexpr const char* kFileTransferTexts[] = {
    /* 0x13500000 */ "Internal error. Qvix Support information: Invalid file transfer handle.",
    /* 0x13500001 */ "Internal error. Qvix Support information: Cannot execute command due to a command timeout.",
    /* 0x13500002 */ "FTP error. Unable to transfer file to/from remote target.",
    /* 0x13500003 */ "Internal error. Qvix Support information: FTP was called with a buffer of size 0.",
    /* 0x13500800 */ "Internal error. Qvix Support information: Unable to execute FTP operation since no connection is established yet.",
    /* 0x13500801 */ "Internal error. Qvix Support information: Unable to connect FTP client - it is already connected.",
    /* 0x13500802 */ "FTP error. Unable to establish FTP connection with remote system.",
    /* 0x13500803 */ "FTP error. Unable to establish FTP connection with remote system. The remote server replied with an error. Qvix Support information: FTP server error %1.",
    /* 0x13500804 */ "FTP error. Unable to establish FTP connection. Communication failed.",
    /* 0x13500805 */ "FTP error. Unable to establish FTP connection. The remote server did not provide valid connection data. Qvix Support information: FTP server replied '%1'.",
    /* 0x13500806 */ "FTP error. Unable to establish FTP connection. The remote server did not provide a valid port. Qvix Support information: FTP server provided port  %1.",
    /* 0x13500807 */ "FTP error. Unable to establish FTP connection. The remote server did not provide a valid IP address. Qvix Support information: FTP server replied '%1'.",
    /* 0x13500808 */ "Internal error. Qvix Support information: No FTP user name is given.",
    /* 0x13500809 */ "FTP error. Unable to establish FTP connection with remote system. Unable to log in.",
    /* 0x1350080A */ "FTP error. Unable to establish FTP connection with remote system. A password is required.",
    /* 0x1350080B */ "FTP error. Unable to establish FTP connection with remote system. Log in was rejected. Qvix Support information: FTP server replied with status %1.",
    /* 0x1350080C */ "FTP error. Unable to establish active FTP connection with remote system.",
    /* 0x1350080D */ "FTP error. Unable to list directory contents. Qvix Support information: Remote server replied with error %1.",
    /* 0x1350080E */ "FTP error. Unable to establish FTP connection with remote system. Failed to accept passive connection.",
    /* 0x1350080F */ "Internal error. Qvix Support information: No filename for FTP transfer is given.",
    /* 0x13500810 */ "FTP error. Unable to open file for download. The given file does not exist or is not accessible.",
    /* 0x13500811 */ "Internal error. Qvix Support information: Unable to establish FTP connection. No IP address is given.",
    /* 0x13500812 */ "FTP error. Unable to establish FTP connection. The remote server name '%1' is unknown.",
    /* 0x13500813 */ "Internal error. Qvix Support information: Unable to create FTP network socket.",
    /* 0x13500814 */ "FTP connection error. Unable to connect to remote FTP server '%1' (port: %2). Qvix Support information: Network error %3.",
    /* 0x13500815 */ "Internal error. Qvix Support information: Unable to configure FTP network socket.",
    /* 0x13500816 */ "Internal error. Qvix Support information: No filename is given for FTP operation.",
    /* 0x13500817 */ "FTP error. The remote server has replied with an unexpected result. Qvix Support information: FTP server replied %1, expected %2. Command: %3, Path: %4.",
    /* 0x13500818 */ "Internal error. Qvix Support information: FTP operation failed. The temporary buffer is too small (%1, %2).",
    /* 0x13500819 */ "Communication error. FTP data transmission has timed out after %1 seconds.",
    /* 0x1350081A */ "FTP error. Unable to write to local file. The disk may be full or the directory is inaccessible.",
    /* 0x1350081B */ "FTP error. Transmission of FTP data has failed. Qvix Support information: size of transmitted data does not match expected size (%1, %2).",
    /* 0x1350081C */ "FTP error. FTP connection to remote server has broken. Qvix Support information: network error %1.",
    /* 0x1350081D */ "FTP error. The FTP connection to the remote server was blocked by a Windows firewall. Please configure your host PC's Windows firewall to allow FTP access to %1 (port: %2).",
    /* 0x1350081E */ "FTP error. No space left on device. Quota on remote target is exceeded. The file to be transferred is too large or too much memory is already consumed by other files.",
    /* 0x1350081F */ "FTP error. Unable to create remote file. File/path is not writable. Qvix Support information: remote path: %2, FTP command: %1.",
    /* 0x13500820 */ "FTP error. File or directory access is denied. Qvix Support information: remote path: %2, FTP command: %1.",
    /* 0x13500821 */ "FTP error. Giving up attempt to transfer a file after %1 seconds. The transfer is taking too long. Maybe the available network bandwidth is insufficient. This often caused by an unstable network connection or excessive data loss.",
    /* 0x13500822 */ "FTP error. Unable to configure FTP socket (code %1).",
    /* 0x13500823 */ "FTP error. Qvix Support information: the FTP connection has expired after being idle for several minutes. Create a new FTP connection. FTP command: %1, parameter: %2.",
};
// Group 0 has the 4 texts up to 0x13500003 and group 1 the 36 from 0x13500800 to 0x13500823. The
// last code has offset 0x23 = 35, so its text is at 4 + 35 = 39, the final element.
constexpr uint32_t kFileTransferStarts[] = {0, 4, 40};

// The generic codes sit below every module: group 0 of base 0, where only
// 1024, 1025, 1027 and 1028 have a text.
constexpr uint32_t kFirstGeneric = 1024;
// Entry i belongs to code 1024 + i. The null entry for 1026 holds its place: without it the mutex
// texts would slide down to 1026 and 1027. A null text counts as no text, so looking up 1026 finds
// nothing.
constexpr const char* kGenericNamed[] = {
    /* 1024 */ "Internal error. Qvix Support information: A required argument is missing or invalid.",
    /* 1025 */ "Internal error. Qvix Support information: Out of memory.",
    /* 1026 */ nullptr,
    /* 1027 */ "Internal error. Qvix Support information: Cannot obtain mutex.",
    /* 1028 */ "Internal error. Qvix Support information: Cannot release mutex.",
};
// One more than the highest named code: 1024 + 5 = 1029, so the valid indices are 0 to 1028.
// Another entry at the end of kGenericNamed raises it without further edits.
constexpr uint32_t kGenericCount = kFirstGeneric + std::size(kGenericNamed);
// With base 0 and a single group starting at 0, the code itself is the index, so the array needs a
// slot for each code from 0 up. It is built at compile time, and the mostly empty table costs no
// work at load.
constexpr std::array<const char*, kGenericCount> kGenericTexts = [] {
  // The empty braces set every slot to null, which is what leaves codes 0 to 1023 without a text.
  std::array<const char*, kGenericCount> texts{};
  // Shifts the short list to its codes, for example kGenericNamed[3] to slot 1027.
  for (size_t i = 0; i < std::size(kGenericNamed); ++i) texts[kFirstGeneric + i] = kGenericNamed[i];
  return texts;
}();
// All generic codes lie below 0x800 = 2048, so they stay within group 0, and one start and one end
// are enough.
constexpr uint32_t kGenericStarts[] = {0, kGenericCount};

// Module 0x12100000: groups 1, 2 and 6 (RPC objects, host-interface FIFO)
// have none yet; group 3 is the socket FIFO. "%E1" shows a system error.
constexpr const char* kSocketFifoTexts[] = {
    /* 0x12101800 */ "Socket FIFO error. Unable to create a network socket: %E1.",
    /* 0x12101801 */ "Socket FIFO error. Unable to bind the server socket: %E1.",
    /* 0x12101802 */ "Socket FIFO error. Unable to read the server socket's address: %E1.",
    /* 0x12101803 */ "Socket FIFO error. Unable to listen for connections: %E1.",
    /* 0x12101804 */ "Socket FIFO error. Unable to connect to the server %1 (port: %2).",
    /* 0x12101805 */ "Internal error. Qvix Support information: Socket FIFO without a socket or an address.",
    /* 0x12101806 */ "Socket FIFO error. The connect call completed at once (result %1); the attempt was ended.",
    /* 0x12101807 */ "Socket FIFO error. Unable to configure the network socket: %E1.",
    /* 0x12101808 */ "Socket FIFO error. Waiting on the network sockets failed: %E1.",
    /* 0x12101809 */ "Socket FIFO error. The message is larger than the receive buffer.",
    /* 0x1210180A */ "Socket FIFO error. The connection cannot be established: %E1.",
    /* 0x1210180B */ "Socket FIFO error. The message callback reported a failure.",
    /* 0x1210180C */ nullptr,
    /* 0x1210180D */ nullptr,
    /* 0x1210180E */ "Socket FIFO error. The socket set is full (%1 entries).",
    /* 0x1210180F */ "Socket FIFO error. Unable to accept a connection: %E1.",
    /* 0x12101810 */ nullptr,
    /* 0x12101811 */ "Socket FIFO error. Unable to switch or query the socket mode: %E1.",
    /* 0x12101812 */ "Socket FIFO error. The multi-handle is full (%1 members).",
    /* 0x12101813 */ "Socket FIFO error. Unable to read the socket's pending error: %E1.",
    /* 0x12101814 */ "Socket FIFO error. The connection failed: %E1.",
    /* 0x12101815 */ "Internal error. Qvix Support information: Socket FIFO client without a peer address.",
    /* 0x12101816 */ "Internal error. Qvix Support information: Socket FIFO client without a peer port.",
    /* 0x12101817 */ "Socket FIFO error. The server does not accept connections manually.",
};
// Groups 0, 1 and 2 begin and end at 0 and so are empty; group 3 runs from 0 to 24. 0x12101817 is
// 0x1817 above the base, which is group 3 with offset 0x17 = 23, the last text. The empty groups
// still need their elements, because a group's number is its position here. Texts for an earlier
// group would go in front of the socket texts and raise every start after it.
constexpr uint32_t kObjectsStarts[] = {0, 0, 0, 0, std::size(kSocketFifoTexts)};

// The count must equal the last start index, 14. This catches a text added or lost, but not a
// wrong border between two groups, so the inner starts need checking by hand.
static_assert(sizeof kTimestampTexts / sizeof *kTimestampTexts == 14);
// Same check against the final 40 of kFileTransferStarts.
static_assert(sizeof kFileTransferTexts / sizeof *kFileTransferTexts == 40);

// The fields are the texts, the start indices, the number of groups and the module base. The
// number of groups is one less than the number of start indices, as the last index only marks the
// end. Being constexpr, the tables are ready before any constructor runs, which the Library object
// needs because it registers them very early at load.
constexpr QvResText kTimestampTable = {kTimestampTexts, kTimestampStarts, 3, 0x1B000000};
constexpr QvResText kFileTransferTable = {kFileTransferTexts, kFileTransferStarts, 2,
                                          0x13500000};
// Base 0 makes the generic codes plain small numbers, apart from the modules, whose bases start
// far higher.
constexpr QvResText kGenericTable = {kGenericTexts.data(), kGenericStarts, 1, 0};
// Four groups, counting the three empty ones, so that the socket FIFO keeps group number 3. A code
// of group 4 or above, such as 0x12103000 in group 6, lies outside the table.
constexpr QvResText kObjectsTable = {kSocketFifoTexts, kObjectsStarts, 4, 0x12100000};

}  // namespace

// Each accessor returns the same static object on every call. Library relies on this: it passes
// the address to _registerMessages at load and the same address to _unregisterMessages at unload.
// The reference stays valid for as long as the library is loaded.
const QvResText& timestampMessages() { return kTimestampTable; }
const QvResText& fileTransferMessages() { return kFileTransferTable; }
const QvResText& genericMessages() { return kGenericTable; }
const QvResText& objectsModuleMessages() { return kObjectsTable; }

}  // namespace qv::frame
