// Targets and reply states of a multi-target call. Copies get arrays of
// their own, so every array is released exactly once.
#include <QvONCRPC/multicall.h>

#include <cstdlib>
#include <cstring>

QvCRpcAddressData::QvCRpcAddressData(int32_t count)
    : count(0), addresses(nullptr), targetState(nullptr) {
  if (count <= 0) return;
  addresses = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(count), sizeof(uint32_t)));
  targetState = static_cast<int32_t*>(std::calloc(static_cast<size_t>(count), sizeof(int32_t)));
  if (addresses == nullptr || targetState == nullptr) {
    release();
    return;
  }
  this->count = count;
}

QvCRpcAddressData::QvCRpcAddressData(const QvCRpcAddressData& other)
    : count(0), addresses(nullptr), targetState(nullptr) {
  copyFrom(other);
}

QvCRpcAddressData& QvCRpcAddressData::operator=(const QvCRpcAddressData& other) {
  if (this != &other) {
    release();
    copyFrom(other);
  }
  return *this;
}

QvCRpcAddressData::~QvCRpcAddressData() { release(); }

void QvCRpcAddressData::copyFrom(const QvCRpcAddressData& other) {
  QvCRpcAddressData copy(other.count);
  if (copy.count != other.count) return;  // out of memory: stays empty
  if (other.count > 0) {
    std::memcpy(copy.addresses, other.addresses, sizeof(uint32_t) * static_cast<size_t>(other.count));
    std::memcpy(copy.targetState, other.targetState, sizeof(int32_t) * static_cast<size_t>(other.count));
  }
  count = copy.count;
  addresses = copy.addresses;
  targetState = copy.targetState;
  copy.count = 0;
  copy.addresses = nullptr;
  copy.targetState = nullptr;
}

void QvCRpcAddressData::release() {
  std::free(addresses);
  std::free(targetState);
  addresses = nullptr;
  targetState = nullptr;
  count = 0;
}
