// The authentication switch and the AUTH_UNIX check.
#include "rpc/server/authenticate.h"

#include <cstdio>
#include <cstring>

#include "xdr/units.h"

namespace qv::rpc::server {
namespace {

using qv::xdr::kUnitSize;
using qv::xdr::loadUnit;

// Walks an inline credential. Every field is checked against the stated
// length before it is read, so a credential that claims more than it holds
// is refused instead of being read past its end.
class CredentialReader {
 public:
  CredentialReader(const unsigned char* bytes, uint32_t length) : bytes_(bytes), length_(length) {}

  bool unit(uint32_t* value) {
    if (length_ - offset_ < kUnitSize) return false;
    *value = loadUnit(bytes_ + offset_);
    offset_ += kUnitSize;
    return true;
  }
  const unsigned char* take(uint32_t count) {
    if (length_ - offset_ < count) return nullptr;
    const unsigned char* at = bytes_ + offset_;
    offset_ += count;
    return at;
  }

 private:
  const unsigned char* bytes_;
  uint32_t length_;
  uint32_t offset_ = 0;
};

auth_stat badLength(uint32_t gidCount, uint32_t nameLength, uint32_t credentialLength) {
  char text[256];
  std::snprintf(text, sizeof text, "bad auth_len gid %d str %d auth %d\n",
                static_cast<int>(gidCount), static_cast<int>(nameLength),
                static_cast<int>(credentialLength));
  rpc_diagnostic(text);
  return AUTH_BADCRED;
}

auth_stat readInline(const unsigned char* bytes, uint32_t length, UnixCredential* decoded) {
  authunix_parms& parms = decoded->parms;
  CredentialReader reader(bytes, length);
  uint32_t nameLength = 0;
  uint32_t roundedName = 0;
  uint32_t gidCount = 0;
  if (!reader.unit(&parms.stamp) || !reader.unit(&nameLength)) {
    return badLength(gidCount, roundedName, length);
  }
  if (nameLength > MAX_MACHINE_NAME) return AUTH_BADCRED;
  roundedName = static_cast<uint32_t>(qv::xdr::roundUpToUnits(nameLength));
  const unsigned char* name = reader.take(roundedName);
  if (name == nullptr) return badLength(gidCount, roundedName, length);
  std::memcpy(decoded->machineName, name, nameLength);
  decoded->machineName[nameLength] = '\0';
  uint32_t uid = 0;
  uint32_t gid = 0;
  if (!reader.unit(&uid) || !reader.unit(&gid) || !reader.unit(&gidCount)) {
    return badLength(gidCount, roundedName, length);
  }
  parms.uid = static_cast<int32_t>(uid);
  parms.gid = static_cast<int32_t>(gid);
  if (gidCount > NGRPS) return AUTH_BADCRED;
  parms.gidCount = gidCount;
  for (uint32_t i = 0; i < gidCount; ++i) {
    uint32_t group = 0;
    if (!reader.unit(&group)) return badLength(gidCount, roundedName, length);
    decoded->gids[i] = static_cast<int32_t>(group);
  }
  return AUTH_OK;
}

auth_stat acceptNone(svc_req*, const rpc_msg*) { return AUTH_OK; }

auth_stat rejectCredential(svc_req*, const rpc_msg*) { return AUTH_REJECTEDCRED; }

auth_stat acceptUnix(svc_req* request, const rpc_msg* message) {
  auto* decoded = static_cast<UnixCredential*>(request->clientCredential);
  const auth_stat result = checkUnixCredential(message->call.cred, decoded);
  if (result == AUTH_OK) {
    request->transport->verifier.flavour = AUTH_NONE;
    request->transport->verifier.length = 0;
  }
  return result;
}

// Indexed by flavour: AUTH_NONE, AUTH_UNIX, AUTH_SHORT. Servers here hand
// out no short credentials, so AUTH_SHORT can only be stale.
using Check = auth_stat (*)(svc_req*, const rpc_msg*);
constexpr Check kChecks[] = {acceptNone, acceptUnix, rejectCredential};

}  // namespace

auth_stat checkUnixCredential(const opaque_auth& credential, UnixCredential* decoded) {
  authunix_parms& parms = decoded->parms;
  parms.machinename = decoded->machineName;
  parms.gids = decoded->gids;
  parms.gidCount = 0;
  decoded->machineName[0] = '\0';

  XdrStream stream;
  xdrmem_create(&stream, credential.body, credential.length, XdrDecode);
  auth_stat result = AUTH_BADCRED;
  const int32_t* view =
      credential.length > 0
          ? stream.ops->inlineBuffer(&stream, static_cast<int32_t>(credential.length))
          : nullptr;
  if (view != nullptr) {
    result = readInline(reinterpret_cast<const unsigned char*>(view), credential.length, decoded);
  } else if (xdr_authunix_parms(&stream, &parms)) {
    // The record points at the fixed buffers, which are large enough for
    // anything the filter accepts, so nothing was allocated (and nothing
    // may be freed on failure).
    result = AUTH_OK;
  }
  if (stream.ops->destroy != nullptr) stream.ops->destroy(&stream);
  return result;
}

auth_stat authenticate(svc_req* request, const rpc_msg* message) {
  request->credential = message->call.cred;
  request->transport->verifier.flavour = _null_auth.flavour;
  request->transport->verifier.length = 0;
  const uint32_t flavour = static_cast<uint32_t>(message->call.cred.flavour);
  if (flavour >= sizeof kChecks / sizeof kChecks[0]) return AUTH_REJECTEDCRED;
  return kChecks[flavour](request, message);
}

}  // namespace qv::rpc::server
