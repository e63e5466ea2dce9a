// The stdio stream: encodes into or decodes from an open file.
#include <QvONCRPC/xdr.h>

#include "xdr/units.h"

#include <cstdio>

namespace {

FILE* file(const XdrStream* stream) { return static_cast<FILE*>(stream->streamData); }

int32_t getLong(XdrStream* stream, int32_t* value) {
  unsigned char bytes[qv::xdr::kUnitSize];
  if (std::fread(bytes, sizeof bytes, 1, file(stream)) != 1) return 0;
  *value = static_cast<int32_t>(qv::xdr::loadUnit(bytes));
  return 1;
}

int32_t putLong(XdrStream* stream, const int32_t* value) {
  unsigned char bytes[qv::xdr::kUnitSize];
  qv::xdr::storeUnit(bytes, static_cast<uint32_t>(*value));
  return std::fwrite(bytes, sizeof bytes, 1, file(stream)) == 1;
}

int32_t getBytes(XdrStream* stream, void* destination, uint32_t count) {
  return count == 0 || std::fread(destination, count, 1, file(stream)) == 1;
}

int32_t putBytes(XdrStream* stream, const void* source, uint32_t count) {
  return count == 0 || std::fwrite(source, count, 1, file(stream)) == 1;
}

uint32_t getPosition(XdrStream* stream) {
  return static_cast<uint32_t>(std::ftell(file(stream)));
}

int32_t setPosition(XdrStream* stream, uint32_t position) {
  return std::fseek(file(stream), static_cast<long>(position), SEEK_SET) == 0;
}

int32_t* inlineBuffer(XdrStream*, int32_t) { return nullptr; }

void destroy(XdrStream* stream) { std::fflush(file(stream)); }

constexpr XdrStreamOps kStdioOps = {getLong,     putLong,     getBytes,     putBytes,
                                    getPosition, setPosition, inlineBuffer, destroy};

}  // namespace

extern "C" QV_EXPORT void xdrstdio_create(XdrStream* stream, FILE* file, XdrOp op) {
  stream->op = op;
  stream->ops = &kStdioOps;
  stream->streamData = file;
  stream->baseData = nullptr;
  stream->remaining = 0;
}
