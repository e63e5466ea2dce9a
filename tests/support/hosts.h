// Host names for tests that need one without an address.
#ifndef QV_TESTS_SUPPORT_HOSTS_H
#define QV_TESTS_SUPPORT_HOSTS_H

namespace qvtest {

// A name that resolves nowhere and asks no name server: its first label is
// longer than the 63 octets a DNS label may have, so the resolver rejects it
// before it sends a query, and .invalid keeps it out of every real zone.
inline constexpr char kUnresolvableHost[] =
    "a-label-of-more-than-sixty-three-octets-which-no-dns-query-can-carry.invalid";

}  // namespace qvtest

#endif
