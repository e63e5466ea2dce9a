// The process-wide default credentials of the file transfer exports.
#ifndef QV_FILETRANSFER_CREDENTIALS_H
#define QV_FILETRANSFER_CREDENTIALS_H

#include <string>

namespace qv::ft {

// A copy of a user name and password; the password's memory is cleared
// when the copy goes.
struct Credentials {
  Credentials() = default;
  Credentials(const char* user, const char* password);
  Credentials(const Credentials& other);
  Credentials& operator=(const Credentials& other);
  ~Credentials();

  std::string user;
  std::string password;
};

// Initially "ftp" / "qzk". Safe from any thread.
Credentials defaultCredentials();
void setDefaultCredentials(const char* user, const char* password);

// Overwrites the text's characters before clearing it.
void wipe(std::string* text);

}  // namespace qv::ft

#endif
