// The FTP reply reader: the control connection's bytes arrive in the splits
// the input chooses and are taken line by line as the engine takes them
// (peek, then exactly the line); each line's code ends a reply, and an
// extended passive reply gives its port.
#include <string>

#include "filetransfer/reply.h"
#include "fuzz/fuzz_support.h"

namespace ft = qv::ft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ft::ReplyLine line;
  std::string pending;
  for (const qvfuzz::Bytes& piece : qvfuzz::splitInput(data, size)) {
    pending.append(piece.begin(), piece.end());
    while (!pending.empty()) {
      const size_t wanted = line.wanted(pending.data(), pending.size());
      QV_FUZZ_CHECK(wanted <= pending.size());
      if (wanted == 0) break;
      const size_t taken = line.feed(pending.data(), wanted);
      QV_FUZZ_CHECK(taken == wanted);
      pending.erase(0, taken);
      if (!line.complete()) continue;
      QV_FUZZ_CHECK(line.text().size() <= ft::kMaxReplyLine);
      const int code = ft::replyLineCode(line.text());
      QV_FUZZ_CHECK(code >= 0 && code <= 999);
      if (code == ft::kExtendedPassive) {
        const ft::PassivePort port = ft::parseExtendedPassive(line.text());
        if (port.kind == ft::PassivePort::kOk) QV_FUZZ_CHECK(port.port >= 1 && port.port <= 65535);
      }
      ft::isSafeArgument(line.text());
      line.clear();
    }
  }
  return 0;
}
