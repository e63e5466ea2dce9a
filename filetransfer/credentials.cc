#include "filetransfer/credentials.h"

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

// Holds the settings mutex for one scope. Without a limit: holders only copy
// two short strings.
class SettingsLock {
 public:
  SettingsLock() : locked_(QvNRtosAbstraction::lockMutex(&settings().mutex, -1) == 0) {}
  ~SettingsLock() {
    if (locked_) QvNRtosAbstraction::unlockMutex(&settings().mutex);
  }
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

 private:
  bool locked_;
};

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
  SettingsLock lock;
  return settings().current;
}

void setDefaultCredentials(const char* user, const char* password) {
  Credentials replacement(user, password);
  SettingsLock lock;
  settings().current = replacement;
}

}  // namespace qv::ft
