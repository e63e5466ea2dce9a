// The results the client-side fuzz targets decode: a string, a counted int
// array and a linked list, so every kind of allocation a reply can cause
// is released again.
#ifndef QV_FUZZ_RESULTS_H
#define QV_FUZZ_RESULTS_H

#include <QvONCRPC/xdr.h>

namespace qvfuzz {

struct Node {
  int32_t value;
  Node* next;
};
inline int32_t xdrNode(XdrStream* stream, Node* node, uint32_t) {
  return xdr_int(stream, &node->value) &&
         xdr_pointer(stream, reinterpret_cast<void**>(&node->next), sizeof(Node),
                     asXdrFilter(xdrNode));
}
struct Results {
  char* text;
  int32_t* numbers;
  uint32_t count;
  Node* list;
};
inline int32_t xdrResults(XdrStream* stream, Results* r, uint32_t) {
  return xdr_string(stream, &r->text, 256) &&
         xdr_array(stream, reinterpret_cast<void**>(&r->numbers), &r->count, 64,
                   sizeof(int32_t), asXdrFilter(xdr_int)) &&
         xdr_pointer(stream, reinterpret_cast<void**>(&r->list), sizeof(Node),
                     asXdrFilter(xdrNode));
}

}  // namespace qvfuzz

#endif
