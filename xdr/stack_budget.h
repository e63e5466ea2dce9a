// How deep nested data may go on the calling thread. xdr_reference (and so
// xdr_pointer) recurses once per level, and a peer chooses the levels: a
// 70,000-node list would run any ordinary thread out of stack. Each level
// first asks whether the thread still has its reserve left; the reserve is
// a share of the thread's own stack, so the limit follows the stack size
// instead of a fixed count.
#ifndef QV_XDR_STACK_BUDGET_H
#define QV_XDR_STACK_BUDGET_H

namespace qv::xdr {

// True while the calling thread's stack, below the caller's frame, has more
// than its reserve left (or when the thread cannot tell its bounds). Freeing
// may use half of the reserve, so data that decoded on this thread at the
// same depth can always be freed again.
bool stackHasRoom(bool freeing);

}  // namespace qv::xdr

#endif
