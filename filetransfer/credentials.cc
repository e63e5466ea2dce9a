#include "filetransfer/credentials.h"

#include "frame/owners.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>

namespace qv::ft {
namespace {

struct Settings {
  Settings() : current("ftp", "qzk") { QvNRtosAbstraction::initMutex(&mutex); }
  QvMutex mutex = QvNRtosAbstraction::mutexInitializer();
  Credentials current;  // guarded by mutex
};

Settings& settings() {
  static Settings instance;
  return instance;
}


}  // namespace

void wipe(std::string* text) {
  volatile char* p = text->data();
  for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  text->clear();
}

Credentials::Credentials(const char* u, const char* p) : user(u), password(p) {}

Credentials::Credentials(const Credentials& other) : user(other.user), password(other.password) {}

Credentials& Credentials::operator=(const Credentials& other) {
  if (this != &other) {
    user = other.user;
    wipe(&password);
    password = other.password;
  }
  return *this;
}

Credentials::~Credentials() { wipe(&password); }

Credentials defaultCredentials() {
  // Without a limit: holders only copy two short strings.
  MutexGuard lock(&settings().mutex);
  return settings().current;
}

void setDefaultCredentials(const char* user, const char* password) {
  Credentials replacement(user, password);
  MutexGuard lock(&settings().mutex);
  settings().current = replacement;
}

}  // namespace qv::ft
