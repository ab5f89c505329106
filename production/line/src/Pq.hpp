// The libpq calls of the line store, taken from libpq when a store is first
// made: a program that names no server does not load libpq and the two
// dozen libraries behind it at every start (PqPosix.cpp), or has them linked
// in (PqWin32.cpp).
#pragma once

#include <libpq-fe.h>

#include <string>

namespace velkor::line {

#define VELKOR_PQ_CALLS(X) \
  X(PQclear)               \
  X(PQcmdTuples)           \
  X(PQconnectPoll)         \
  X(PQconnectStart)        \
  X(PQconninfo)            \
  X(PQconninfoFree)        \
  X(PQconninfoParse)       \
  X(PQconsumeInput)        \
  X(PQerrorMessage)        \
  X(PQfinish)              \
  X(PQflush)               \
  X(PQfreemem)             \
  X(PQgetResult)           \
  X(PQgetisnull)           \
  X(PQgetvalue)            \
  X(PQisBusy)              \
  X(PQnfields)             \
  X(PQnotifies)            \
  X(PQntuples)             \
  X(PQresultErrorField)    \
  X(PQresultErrorMessage)  \
  X(PQresultStatus)        \
  X(PQsendQuery)           \
  X(PQsendQueryParams)     \
  X(PQsetnonblocking)      \
  X(PQsocket)              \
  X(PQstatus)

struct Pq {
#define VELKOR_PQ_MEMBER(name) decltype(&::name) name = nullptr;
  VELKOR_PQ_CALLS(VELKOR_PQ_MEMBER)
#undef VELKOR_PQ_MEMBER
};

// Every call, or nullptr with why in `why`; the same answer every time.
const Pq* LoadPq(std::string& why);

}  // namespace velkor::line
