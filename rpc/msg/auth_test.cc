/*
 * Checks authentication handles by the bytes they marshal and by what those bytes decode to. The
 * marshalled() helper captures the wire form, and Sent decodes it again and frees the result, so
 * tests can compare either raw bytes or single fields. The AUTH_UNIX tests feed verifiers to
 * validate() and then marshal again, because the handle's changed state shows in what it sends
 * next. Handles are released through their own destroy operation, which the shared AUTH_NONE
 * handle must survive.
 */
#include <QvONCRPC/auth.h>

#include "xdr/testing/streams.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <string>

namespace qv::xdr::test {
namespace {

// A failed encode becomes an empty sequence, so a comparison with expected bytes fails instead of
// reading an empty result.
Bytes marshalled(RpcAuth* auth) {
  const auto wire = encode([&](XdrStream* s) { return auth->ops->marshal(auth, s); });
  return wire ? *wire : Bytes{};
}

// The credential and verifier a handle sends, decoded back.
struct Sent {
  // Decodes in wire order, credential before verifier, and accepts no leftover bytes. An AUTH_UNIX
  // credential body is itself XDR data, so it needs a second decoder.
  explicit Sent(RpcAuth* auth) {
    Decoder d(marshalled(auth));
    ok = xdr_opaque_auth(&d.stream, &cred) && xdr_opaque_auth(&d.stream, &verf) && d.consumedAll();
    if (ok && cred.flavour == AUTH_UNIX) {
      Decoder body(Bytes(cred.body, cred.body + cred.length));
      ok = xdr_authunix_parms(&body.stream, &parms) && body.consumedAll();
    }
  }
  // The members start zeroed, so a part that was never decoded has no pointer to release.
  ~Sent() {
    xdr_free(asXdrFilter(xdr_opaque_auth), &cred);
    xdr_free(asXdrFilter(xdr_opaque_auth), &verf);
    xdr_free(asXdrFilter(xdr_authunix_parms), &parms);
  }
  bool ok = false;
  opaque_auth cred{};
  opaque_auth verf{};
  authunix_parms parms{};
};

uint32_t now() { return static_cast<uint32_t>(std::time(nullptr)); }

TEST(AuthNone, OneSharedHandleSendingEmptyCredentials) {
  RpcAuth* auth = authnone_create();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(authnone_create(), auth);
  // Four zero units of 4 bytes: flavour and length of the credential, then the same for the
  // verifier.
  EXPECT_EQ(marshalled(auth), Bytes(16, 0));
  EXPECT_EQ(auth->cred.flavour, AUTH_NONE);
  EXPECT_EQ(auth->verf.length, 0u);
  auth->ops->nextVerifier(auth);
  EXPECT_EQ(auth->ops->validate(auth, &_null_auth), 1);
  EXPECT_EQ(auth->ops->refresh(auth), 0);
  auth->ops->destroy(auth);
  EXPECT_EQ(authnone_create(), auth) << "destroy leaves the shared handle";
  EXPECT_EQ(marshalled(auth), Bytes(16, 0));
}

TEST(AuthUnix, DefaultCarriesThisHostAndRoot) {
  char host[256] = {};
  // Asking for 255 of the 256 zeroed bytes keeps a terminator even if the name is cut.
  ASSERT_EQ(gethostname(host, 255), 0);
  // The two clock readings bracket creation, so the stamp can be checked without knowing its exact
  // second.
  const uint32_t before = now();
  RpcAuth* auth = authunix_create_default();
  const uint32_t after = now();
  ASSERT_NE(auth, nullptr);
  {
    Sent sent(auth);
    ASSERT_TRUE(sent.ok);
    EXPECT_EQ(sent.cred.flavour, AUTH_UNIX);
    EXPECT_EQ(sent.verf.flavour, AUTH_NONE);
    EXPECT_STREQ(sent.parms.machinename, host);
    EXPECT_EQ(sent.parms.uid, 0);
    EXPECT_EQ(sent.parms.gid, 0);
    ASSERT_EQ(sent.parms.gidCount, 1u);
    EXPECT_EQ(sent.parms.gids[0], 0);
    EXPECT_GE(sent.parms.stamp, before);
    EXPECT_LE(sent.parms.stamp, after);
  }
  auth->ops->destroy(auth);
}

TEST(AuthUnix, CreateRefusesParametersThatDoNotEncode) {
  struct Case {
    const char* what;
    std::string name;
    bool nullName;
    uint32_t groups;
    bool nullGroups;
    bool created;
  };
  // The pairs 255/256 and 16/17 sit on either side of the limits. A null group list is refused
  // with a count of 2 but accepted with a count of 0.
  const Case cases[] = {
      {"name of 255", std::string(255, 'n'), false, 3, false, true},
      {"name of 256", std::string(256, 'n'), false, 3, false, false},
      {"no name", "", true, 3, false, false},
      {"16 groups", "host", false, 16, false, true},
      {"17 groups", "host", false, 17, false, false},
      {"groups missing", "host", false, 2, true, false},
      {"no groups", "host", false, 0, true, true},
  };
  // Sized for the largest count in the table, so the 17-group case still passes a complete array.
  int32_t gids[17];
  for (int i = 0; i < 17; ++i) gids[i] = 100 + i;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RpcAuth* auth = authunix_create(c.nullName ? nullptr : c.name.c_str(), 1000, 100, c.groups,
                                    c.nullGroups ? nullptr : gids);
    ASSERT_EQ(auth != nullptr, c.created);
    if (auth == nullptr) continue;
    {
      Sent sent(auth);
      ASSERT_TRUE(sent.ok);
      EXPECT_EQ(sent.parms.machinename, c.name);
      EXPECT_EQ(sent.parms.gidCount, c.groups);
    }
    auth->ops->destroy(auth);
  }
}

// The verifier's body holds a whole encoded credential, not just its bytes: for length 4 that is
// flavour, length and 4 characters, 12 bytes in all.
Bytes shortVerifierBody(uint32_t length) {
  std::string body(length, 's');
  opaque_auth shortCred{AUTH_SHORT, body.data(), length};
  return *encode([&](XdrStream* s) { return xdr_opaque_auth(s, &shortCred); });
}

// A server may hand out a short credential in its verifier; the handle sends
// it from then on, and refresh goes back to the full one.
TEST(AuthUnix, ShortCredentialLifecycle) {
  const int32_t gids[] = {5};
  RpcAuth* auth = authunix_create("host", 7, 8, 1, gids);
  ASSERT_NE(auth, nullptr);
  const Bytes full = marshalled(auth);

  opaque_auth none = _null_auth;
  EXPECT_EQ(auth->ops->validate(auth, &none), 1);
  EXPECT_EQ(marshalled(auth), full) << "an AUTH_NONE verifier changes nothing";
  EXPECT_EQ(auth->ops->refresh(auth), 0) << "nothing to fall back from";
  EXPECT_EQ(marshalled(auth), full);

  Bytes body = shortVerifierBody(4);
  opaque_auth verifier{AUTH_SHORT, reinterpret_cast<char*>(body.data()),
                       static_cast<uint32_t>(body.size())};
  EXPECT_EQ(auth->ops->validate(auth, &verifier), 1);
  // The short credential now stands in place of the full one, followed by an empty verifier
  // (flavour 0, length 0).
  EXPECT_EQ(marshalled(auth), units({AUTH_SHORT, 4}) + Bytes(4, 's') + units({0, 0}));
  // A second short credential replaces the first (no leak).
  EXPECT_EQ(auth->ops->validate(auth, &verifier), 1);

  const uint32_t before = now();
  // Returns 1 because there was a short credential to drop; the second refresh below finds none
  // and returns 0.
  EXPECT_EQ(auth->ops->refresh(auth), 1);
  {
    Sent sent(auth);
    ASSERT_TRUE(sent.ok);
    EXPECT_EQ(sent.cred.flavour, AUTH_UNIX);
    EXPECT_STREQ(sent.parms.machinename, "host");
    EXPECT_EQ(sent.parms.uid, 7);
    EXPECT_GE(sent.parms.stamp, before);
  }
  EXPECT_EQ(auth->ops->refresh(auth), 0);

  // A short credential that does not decode falls back to the full one.
  ASSERT_EQ(auth->ops->validate(auth, &verifier), 1);
  // Announces 9 bytes but carries 2, so decoding runs out of data. validate() still returns 1, and
  // only the credential sent shows the fallback.
  Bytes broken = units({AUTH_SHORT, 9}) + Bytes{1, 2};
  opaque_auth bad{AUTH_SHORT, reinterpret_cast<char*>(broken.data()),
                  static_cast<uint32_t>(broken.size())};
  EXPECT_EQ(auth->ops->validate(auth, &bad), 1);
  EXPECT_EQ(Sent(auth).cred.flavour, AUTH_UNIX);
  auth->ops->destroy(auth);
}

// A short credential that leaves no room for the verifier cannot be
// marshalled: the handle reports it and goes on sending its previous bytes.
TEST(AuthUnix, MarshallingFailureKeepsThePreviousBytes) {
  const int32_t gids[] = {5};
  RpcAuth* auth = authunix_create("host", 7, 8, 1, gids);
  ASSERT_NE(auth, nullptr);
  const Bytes before = marshalled(auth);
  // The longest body xdr_opaque_auth accepts, so the credential itself decodes and the failure
  // comes only when it is marshalled.
  Bytes body = shortVerifierBody(RPC_MAX_AUTH_BYTES);
  opaque_auth verifier{AUTH_SHORT, reinterpret_cast<char*>(body.data()),
                       static_cast<uint32_t>(body.size())};
  testing::internal::CaptureStderr();
  EXPECT_EQ(auth->ops->validate(auth, &verifier), 1);
  const std::string printed = testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the start, which makes this a prefix test; the text
  // after the prefix is left open.
  EXPECT_EQ(printed.rfind("auth_none - Fatal marshalling problem: ", 0), 0u) << printed;
  EXPECT_EQ(marshalled(auth), before);
  auth->ops->destroy(auth);
}

}  // namespace
}  // namespace qv::xdr::test
