// xdr_filters: a record of your own through XDR. A filter function per type
// runs in all three directions: encode into a buffer, decode back (the
// decode allocates the string and the array), free what the decode made.
#include <QvONCRPC/xdr.h>

#include <cstdio>
#include <cstring>

namespace {

struct Reading {
  int32_t channel;
  double value;
  char* unit;         // decoded: allocated by xdr_wrapstring
  uint32_t count;     // samples
  int32_t* samples;   // decoded: allocated by xdr_array
  int32_t calibrated; // a boolean
};

// One filter for encode, decode and free; 0 as soon as a field fails.
int32_t xdrReading(XdrStream* stream, Reading* reading, uint32_t = XDR_NO_BOUND) {
  return xdr_int(stream, &reading->channel) && xdr_double(stream, &reading->value) &&
         xdr_wrapstring(stream, &reading->unit) &&
         xdr_array(stream, reinterpret_cast<void**>(&reading->samples), &reading->count, 64,
                   sizeof(int32_t), asXdrFilter(xdr_int)) &&
         xdr_bool(stream, &reading->calibrated);
}

}  // namespace

int main() {
  char unit[] = "mV";
  int32_t samples[] = {12, -7, 30};
  Reading sent{3, 2.5, unit, 3, samples, 1};

  unsigned char buffer[128];
  XdrStream stream;
  xdrmem_create(&stream, buffer, sizeof buffer, XdrEncode);
  if (!xdrReading(&stream, &sent)) return 1;
  const uint32_t size = stream.ops->getPosition(&stream);
  stream.ops->destroy(&stream);
  std::printf("encoded %u bytes:", size);
  for (uint32_t i = 0; i < size; ++i) std::printf("%s%02x", i % 4 ? "" : " ", buffer[i]);
  std::printf("\n");

  // Pointers left null make the decode allocate.
  Reading received{};
  xdrmem_create(&stream, buffer, size, XdrDecode);
  const bool decoded = xdrReading(&stream, &received);
  stream.ops->destroy(&stream);
  if (!decoded) return 1;
  std::printf("decoded channel %d, %.1f %s, %u samples (%d %d %d), calibrated %d\n",
              received.channel, received.value, received.unit, received.count,
              received.samples[0], received.samples[1], received.samples[2],
              received.calibrated);
  const bool same = received.channel == 3 && received.value == 2.5 &&
                    std::strcmp(received.unit, "mV") == 0 && received.count == 3 &&
                    received.samples[1] == -7 && received.calibrated == 1;
  // The free direction releases what the decode allocated and nulls it.
  xdr_free(asXdrFilter(xdrReading), &received);

  // A buffer too short fails cleanly; nothing is written past its end.
  unsigned char small[8];
  xdrmem_create(&stream, small, sizeof small, XdrEncode);
  const bool tooSmall = !xdrReading(&stream, &sent);
  stream.ops->destroy(&stream);
  std::printf("encoding into 8 bytes %s\n", tooSmall ? "fails, as it should" : "worked?");
  return same && tooSmall ? 0 : 1;
}
