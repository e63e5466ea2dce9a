#include "rpc/msg/host_name.h"

#include <unistd.h>

namespace qv::rpc {

bool localHostName(char* buffer, size_t size) {
  if (size == 0) return false;
  buffer[0] = '\0';
  // A name longer than the buffer may come back cut and without its NUL.
  if (::gethostname(buffer, size - 1) != 0) {
    buffer[0] = '\0';
    return false;
  }
  buffer[size - 1] = '\0';
  return true;
}

}  // namespace qv::rpc
