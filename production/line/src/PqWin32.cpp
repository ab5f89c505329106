/*
 * Fills the call table with the addresses of the linked libpq, so LoadPq never returns null.
 */
#include "Pq.hpp"

namespace velkor::line {

namespace {

Pq Linked() {
  Pq pq;
#define VELKOR_PQ_LINKED(name) pq.name = &::name;
  VELKOR_PQ_CALLS(VELKOR_PQ_LINKED)
#undef VELKOR_PQ_LINKED
  return pq;
}

}  // namespace

const Pq* LoadPq(std::string&) {
  static const Pq pq = Linked();
  return &pq;
}

}  // namespace velkor::line
