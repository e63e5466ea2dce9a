// Dotted IPv4 text and back.
#include "internal.h"

#include <QvErrorHandling/QvCErrorManager.h>

#include <cstdio>
#include <cstring>

namespace {

// Exactly four decimal parts of one to three digits, each at most 255,
// joined by single dots: no blanks, signs, hex, octal or shortened forms.
bool parseDottedQuad(const char* text, uint8_t* octets) {
  if (!text) return false;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return false;
    unsigned value = 0;
    int digits = 0;
    for (; digits < 3 && *p >= '0' && *p <= '9'; ++digits) value = value * 10 + unsigned(*p++ - '0');
    if (digits == 0 || value > 255) return false;
    octets[part] = uint8_t(value);
  }
  return *p == '\0';
}

}  // namespace

namespace QvNRtosAbstraction {

unsigned long stringToIpV4(QvCErrorListPool& errors, const char* text) {
  uint8_t octets[4];
  if (!parseDottedQuad(text, octets)) {
    errors.getErrorList().setError(QvEHErrors::kInvalidIpText, __LINE__,
                                   "QvNRtosAbstraction::stringToIpV4", "%s", text);
    return 0xFFFFFFFFul;
  }
  uint32_t address;  // the octets in memory order: network byte order
  memcpy(&address, octets, sizeof address);
  return address;
}

bool ipToString(unsigned long address, char* buffer, size_t size) {
  if (!buffer || size < 16) return false;
  const auto value = static_cast<uint32_t>(address);
  uint8_t octets[4];
  memcpy(octets, &value, sizeof octets);
  snprintf(buffer, size, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
  return true;
}

}  // namespace QvNRtosAbstraction
