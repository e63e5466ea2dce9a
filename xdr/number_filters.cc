// Filters of fixed-size types: one or two 32-bit units, no allocation. The
// object is written only after a successful read.
#include <QvONCRPC/xdr.h>

#include <bit>

namespace {

// One unit for an object of type T; toUnit/fromUnit give the wire form.
template <typename T, typename ToUnit, typename FromUnit>
int32_t transferUnit(XdrStream* stream, T* object, ToUnit toUnit, FromUnit fromUnit) {
  // An op outside the three cases leaves the switch and fails with 0.
  switch (stream->op) {
    case XdrEncode: {
      // The wire form goes through a local because putLong reads a full int32_t, while T may be
      // only one or two bytes wide.
      const int32_t unit = toUnit(*object);
      return stream->ops->putLong(stream, &unit);
    }
    case XdrDecode: {
      // Reading into a local keeps *object unchanged when getLong fails.
      int32_t unit = 0;
      if (!stream->ops->getLong(stream, &unit)) return 0;
      *object = fromUnit(unit);
      return 1;
    }
    // These types own no memory, so freeing succeeds without touching the object or the stream.
    case XdrFree:
      return 1;
  }
  return 0;
}

// Two units, the high-order word first.
int32_t transferPair(XdrStream* stream, uint64_t* bits) {
  switch (stream->op) {
    case XdrEncode: {
      // 0x0000000100000002 goes out as the units 1 and 2.
      const int32_t high = static_cast<int32_t>(static_cast<uint32_t>(*bits >> 32));
      const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(*bits));
      return stream->ops->putLong(stream, &high) && stream->ops->putLong(stream, &low);
    }
    case XdrDecode: {
      int32_t high = 0;
      int32_t low = 0;
      // Both words must arrive before *bits is written. They are joined as uint32_t because a
      // negative low word would otherwise sign-extend and set all the high bits.
      if (!stream->ops->getLong(stream, &high) || !stream->ops->getLong(stream, &low)) return 0;
      *bits = (uint64_t{static_cast<uint32_t>(high)} << 32) | static_cast<uint32_t>(low);
      return 1;
    }
    case XdrFree:
      return 1;
  }
  return 0;
}

// std::bit_cast compiles only when T has the 8 bytes of uint64_t, so double and both 64-bit
// integers can share this path.
template <typename T>
int32_t transfer64(XdrStream* stream, T* object) {
  // Decoding reads nothing from the object: it may be uninitialised.
  uint64_t bits = stream->op == XdrEncode ? std::bit_cast<uint64_t>(*object) : 0;
  if (!transferPair(stream, &bits)) return 0;
  // Only decoding writes back. When freeing, bits is just 0, and storing it would wipe the
  // caller's value.
  if (stream->op == XdrDecode) *object = std::bit_cast<T>(bits);
  return 1;
}

auto same = [](int32_t unit) { return unit; };
// The casts keep all 32 bits: 0xFFFFFFFF travels as -1 and toUnsigned turns it back.
auto toSigned = [](uint32_t value) { return static_cast<int32_t>(value); };
auto toUnsigned = [](int32_t unit) { return static_cast<uint32_t>(unit); };
// char sign-extends (0xFF travels as 0xFFFFFFFF), unsigned char zero-extends
// (0xFF as 0x000000FF); decoding keeps the low 8 bits of either form.
auto charToUnit = [](char c) { return int32_t{static_cast<signed char>(c)}; };
auto unsignedCharToUnit = [](unsigned char c) { return int32_t{c}; };

}  // namespace

extern "C" {

QV_EXPORT int32_t xdr_void(XdrStream*, void*, uint32_t) { return 1; }

QV_EXPORT int32_t xdr_int(XdrStream* stream, int32_t* value, uint32_t) {
  return transferUnit(stream, value, same, same);
}

QV_EXPORT int32_t xdr_u_int(XdrStream* stream, uint32_t* value, uint32_t) {
  return transferUnit(stream, value, toSigned, toUnsigned);
}

// The object is 32 bits wide even where the platform's own long has 64, so callers must pass an
// int32_t.
QV_EXPORT int32_t xdr_long(XdrStream* stream, int32_t* value, uint32_t) {
  return transferUnit(stream, value, same, same);
}

QV_EXPORT int32_t xdr_u_long(XdrStream* stream, uint32_t* value, uint32_t) {
  return transferUnit(stream, value, toSigned, toUnsigned);
}

// There is no range check: any 32-bit value decodes, and the caller must reject the ones its enum
// lacks.
QV_EXPORT int32_t xdr_enum(XdrStream* stream, int32_t* value, uint32_t) {
  return transferUnit(stream, value, same, same);
}

// Encoding sign-extends, so -2 travels as 0xFFFFFFFE. Decoding keeps the low 16 bits and does not
// fail on a larger unit: 0x00012345 gives 0x2345.
QV_EXPORT int32_t xdr_short(XdrStream* stream, int16_t* value, uint32_t) {
  return transferUnit(
      stream, value, [](int16_t v) { return int32_t{v}; },
      [](int32_t unit) { return static_cast<int16_t>(unit); });
}

// Zero-extends, unlike xdr_short: 0xFFFF travels as 0x0000FFFF.
QV_EXPORT int32_t xdr_u_short(XdrStream* stream, uint16_t* value, uint32_t) {
  return transferUnit(
      stream, value, [](uint16_t v) { return int32_t{v}; },
      [](int32_t unit) { return static_cast<uint16_t>(unit); });
}

// One char takes a whole 4-byte unit; xdr_opaque packs runs of bytes instead.
QV_EXPORT int32_t xdr_char(XdrStream* stream, char* value, uint32_t) {
  return transferUnit(stream, value, charToUnit,
                      [](int32_t unit) { return static_cast<char>(unit); });
}

QV_EXPORT int32_t xdr_u_char(XdrStream* stream, unsigned char* value, uint32_t) {
  return transferUnit(stream, value, unsignedCharToUnit,
                      [](int32_t unit) { return static_cast<unsigned char>(unit); });
}

// Normalised both ways: an object holding 5 is sent as 1, and a received 0x100 is stored as 1, so
// a decoded value is 0 or 1.
QV_EXPORT int32_t xdr_bool(XdrStream* stream, int32_t* value, uint32_t) {
  auto normalise = [](int32_t v) { return v != 0 ? 1 : 0; };
  return transferUnit(stream, value, normalise, normalise);
}

// The bit pattern travels, not a converted number: 1.0f is sent as 0x3F800000.
QV_EXPORT int32_t xdr_float(XdrStream* stream, float* value, uint32_t) {
  return transferUnit(
      stream, value, [](float v) { return std::bit_cast<int32_t>(v); },
      [](int32_t unit) { return std::bit_cast<float>(unit); });
}

// 1.0 is sent as 0x3FF00000 followed by 0.
QV_EXPORT int32_t xdr_double(XdrStream* stream, double* value, uint32_t) {
  return transfer64(stream, value);
}

QV_EXPORT int32_t xdr_quad_t(XdrStream* stream, int64_t* value, uint32_t) {
  return transfer64(stream, value);
}

QV_EXPORT int32_t xdr_u_quad_t(XdrStream* stream, uint64_t* value, uint32_t) {
  return transfer64(stream, value);
}

// An alias is a second symbol for the same function. Its target must be defined in this
// translation unit under exactly the quoted name, which extern "C" keeps unmangled.
QV_EXPORT int32_t xdr_Long64(XdrStream* stream, int64_t* value, uint32_t bound)
    __attribute__((alias("xdr_quad_t")));
QV_EXPORT int32_t xdr_ULong64(XdrStream* stream, uint64_t* value, uint32_t bound)
    __attribute__((alias("xdr_u_quad_t")));

}  // extern "C"
