// libpq, loaded the first time the service uses it: the functions of libpq that the service
// calls, each defined here under libpq's own name and signature and passed on to libpq's,
// which is opened with dlopen (libpq.so.5) and looked up once, on the first call of any of
// them. A service on SQLite never calls one, so libpq and what it brings with it (LDAP,
// Kerberos, GnuTLS, ...) are never mapped into it; the callers are written against libpq's
// header as they would be with the library linked.
//
// When libpq cannot be loaded (absent, or lacking a function listed here) every call fails
// as libpq fails on a connection that could not be made: a connection start returns a handle
// whose status is CONNECTION_BAD and whose error message says why the library could not be
// loaded, every other call returns its failure value, and closing that handle does nothing.
// Such a handle is the only one there can be then, so nothing of libpq's is ever passed one.
#include <libpq-fe.h>

#include <string>

#include "core/shared_library.hpp"

namespace vantrelle {
namespace {

// Every function defined below, by name: X(name).
#define VANTRELLE_LIBPQ_FUNCTIONS(X)                                                         \
  X(PQconnectStart) X(PQconnectStartParams) X(PQconnectPoll) X(PQconnectdb) X(PQfinish)      \
  X(PQstatus) X(PQtransactionStatus) X(PQerrorMessage) X(PQsocket) X(PQsetnonblocking)       \
  X(PQsetNoticeProcessor) X(PQconsumeInput) X(PQisBusy) X(PQflush) X(PQsendQuery)           \
  X(PQsendQueryParams) X(PQsendPrepare) X(PQsendQueryPrepared) X(PQsetSingleRowMode)         \
  X(PQgetResult) X(PQresultStatus) X(PQresultErrorMessage) X(PQresultErrorField)             \
  X(PQntuples) X(PQnfields) X(PQgetvalue) X(PQgetisnull) X(PQgetlength) X(PQcmdTuples)      \
  X(PQclear) X(PQfreemem) X(PQnotifies) X(PQescapeIdentifier) X(PQescapeLiteral) X(PQexec)   \
  X(PQexecParams) X(PQprepare) X(PQexecPrepared) X(PQenterPipelineMode)                      \
  X(PQexitPipelineMode) X(PQpipelineSync) X(PQsendFlushRequest) X(PQpipelineStatus)

// libpq's functions, all set or (when it could not be loaded) all null, with `error` saying
// why.
struct Libpq {
#define VANTRELLE_SLOT(name) decltype(&::name) name = nullptr;
  VANTRELLE_LIBPQ_FUNCTIONS(VANTRELLE_SLOT)
#undef VANTRELLE_SLOT
  std::string error;  // with a line end, as libpq's messages have
};

Libpq load() {
  Libpq found;
  auto library = SharedLibrary::open("libpq.so.5");
  std::expected<void, std::string> looked;
  if (!library) looked = std::unexpected(library.error());
#define VANTRELLE_LOOK_UP(name) \
  if (looked) looked = library->function(#name, found.name);
  VANTRELLE_LIBPQ_FUNCTIONS(VANTRELLE_LOOK_UP)
#undef VANTRELLE_LOOK_UP
  if (!looked) {
    Libpq none;
    none.error = "the PostgreSQL client library is not usable: " + looked.error() + "\n";
    return none;
  }
  return found;
}

// Loaded on the first call, by whichever thread makes it (a static's thread-safe
// initialisation), and kept to the end of the process: never destroyed, so that a call made
// while statics are being destroyed still finds it.
const Libpq& libpq() {
  static const Libpq& loaded = *new Libpq(load());
  return loaded;
}

// The connection handle given out when libpq could not be loaded; never dereferenced.
char unloadedConnection;
PGconn* unloaded() { return reinterpret_cast<PGconn*>(&unloadedConnection); }

char* loadError() { return const_cast<char*>(libpq().error.c_str()); }

}  // namespace
}  // namespace vantrelle

using vantrelle::libpq;

// RETURNS name(PARAMS): libpq's `name` with ARGS, or OTHERWISE when libpq is not loaded.
#define VANTRELLE_FORWARD(RETURNS, name, PARAMS, ARGS, OTHERWISE) \
  extern "C" RETURNS name PARAMS {                                \
    const auto real = libpq().name;                               \
    if (real == nullptr) return OTHERWISE;                        \
    return real ARGS;                                             \
  }

VANTRELLE_FORWARD(PGconn*, PQconnectStart, (const char* conninfo), (conninfo),
                  vantrelle::unloaded())
VANTRELLE_FORWARD(PGconn*, PQconnectStartParams,
                  (const char* const* keywords, const char* const* values, int expand_dbname),
                  (keywords, values, expand_dbname), vantrelle::unloaded())
VANTRELLE_FORWARD(PGconn*, PQconnectdb, (const char* conninfo), (conninfo),
                  vantrelle::unloaded())
VANTRELLE_FORWARD(PostgresPollingStatusType, PQconnectPoll, (PGconn * conn), (conn),
                  PGRES_POLLING_FAILED)
VANTRELLE_FORWARD(ConnStatusType, PQstatus, (const PGconn* conn), (conn), CONNECTION_BAD)
VANTRELLE_FORWARD(PGTransactionStatusType, PQtransactionStatus, (const PGconn* conn), (conn),
                  PQTRANS_UNKNOWN)
VANTRELLE_FORWARD(char*, PQerrorMessage, (const PGconn* conn), (conn), vantrelle::loadError())
VANTRELLE_FORWARD(int, PQsocket, (const PGconn* conn), (conn), -1)
VANTRELLE_FORWARD(int, PQsetnonblocking, (PGconn * conn, int arg), (conn, arg), -1)
VANTRELLE_FORWARD(PQnoticeProcessor, PQsetNoticeProcessor,
                  (PGconn * conn, PQnoticeProcessor proc, void* arg), (conn, proc, arg), nullptr)
VANTRELLE_FORWARD(int, PQconsumeInput, (PGconn * conn), (conn), 0)
VANTRELLE_FORWARD(int, PQisBusy, (PGconn * conn), (conn), 0)
VANTRELLE_FORWARD(int, PQflush, (PGconn * conn), (conn), -1)
VANTRELLE_FORWARD(int, PQsendQuery, (PGconn * conn, const char* query), (conn, query), 0)
VANTRELLE_FORWARD(int, PQsendQueryParams,
                  (PGconn * conn, const char* command, int nParams, const Oid* paramTypes,
                   const char* const* paramValues, const int* paramLengths,
                   const int* paramFormats, int resultFormat),
                  (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats,
                   resultFormat),
                  0)
VANTRELLE_FORWARD(int, PQsendPrepare,
                  (PGconn * conn, const char* stmtName, const char* query, int nParams,
                   const Oid* paramTypes),
                  (conn, stmtName, query, nParams, paramTypes), 0)
VANTRELLE_FORWARD(int, PQsendQueryPrepared,
                  (PGconn * conn, const char* stmtName, int nParams,
                   const char* const* paramValues, const int* paramLengths,
                   const int* paramFormats, int resultFormat),
                  (conn, stmtName, nParams, paramValues, paramLengths, paramFormats,
                   resultFormat),
                  0)
VANTRELLE_FORWARD(int, PQsetSingleRowMode, (PGconn * conn), (conn), 0)
VANTRELLE_FORWARD(PGresult*, PQgetResult, (PGconn * conn), (conn), nullptr)
VANTRELLE_FORWARD(ExecStatusType, PQresultStatus, (const PGresult* res), (res),
                  PGRES_FATAL_ERROR)
VANTRELLE_FORWARD(char*, PQresultErrorMessage, (const PGresult* res), (res),
                  vantrelle::loadError())
VANTRELLE_FORWARD(char*, PQresultErrorField, (const PGresult* res, int fieldcode),
                  (res, fieldcode), nullptr)
VANTRELLE_FORWARD(int, PQntuples, (const PGresult* res), (res), 0)
VANTRELLE_FORWARD(int, PQnfields, (const PGresult* res), (res), 0)
VANTRELLE_FORWARD(char*, PQgetvalue, (const PGresult* res, int tup_num, int field_num),
                  (res, tup_num, field_num), nullptr)
VANTRELLE_FORWARD(int, PQgetisnull, (const PGresult* res, int tup_num, int field_num),
                  (res, tup_num, field_num), 1)
VANTRELLE_FORWARD(int, PQgetlength, (const PGresult* res, int tup_num, int field_num),
                  (res, tup_num, field_num), 0)
VANTRELLE_FORWARD(char*, PQcmdTuples, (PGresult * res), (res), nullptr)
VANTRELLE_FORWARD(PGnotify*, PQnotifies, (PGconn * conn), (conn), nullptr)
VANTRELLE_FORWARD(char*, PQescapeIdentifier, (PGconn * conn, const char* str, size_t len),
                  (conn, str, len), nullptr)
VANTRELLE_FORWARD(char*, PQescapeLiteral, (PGconn * conn, const char* str, size_t len),
                  (conn, str, len), nullptr)
VANTRELLE_FORWARD(PGresult*, PQexec, (PGconn * conn, const char* query), (conn, query), nullptr)
VANTRELLE_FORWARD(PGresult*, PQexecParams,
                  (PGconn * conn, const char* command, int nParams, const Oid* paramTypes,
                   const char* const* paramValues, const int* paramLengths,
                   const int* paramFormats, int resultFormat),
                  (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats,
                   resultFormat),
                  nullptr)
VANTRELLE_FORWARD(PGresult*, PQprepare,
                  (PGconn * conn, const char* stmtName, const char* query, int nParams,
                   const Oid* paramTypes),
                  (conn, stmtName, query, nParams, paramTypes), nullptr)
VANTRELLE_FORWARD(PGresult*, PQexecPrepared,
                  (PGconn * conn, const char* stmtName, int nParams,
                   const char* const* paramValues, const int* paramLengths,
                   const int* paramFormats, int resultFormat),
                  (conn, stmtName, nParams, paramValues, paramLengths, paramFormats,
                   resultFormat),
                  nullptr)
VANTRELLE_FORWARD(int, PQenterPipelineMode, (PGconn * conn), (conn), 0)
VANTRELLE_FORWARD(int, PQexitPipelineMode, (PGconn * conn), (conn), 0)
VANTRELLE_FORWARD(int, PQpipelineSync, (PGconn * conn), (conn), 0)
VANTRELLE_FORWARD(int, PQsendFlushRequest, (PGconn * conn), (conn), 0)
VANTRELLE_FORWARD(PGpipelineStatus, PQpipelineStatus, (const PGconn* conn), (conn),
                  PQ_PIPELINE_OFF)

// The void ones: nothing to give back when libpq is not loaded.
extern "C" void PQfinish(PGconn* conn) {
  if (const auto real = libpq().PQfinish) real(conn);
}
extern "C" void PQclear(PGresult* res) {
  if (const auto real = libpq().PQclear) real(res);
}
extern "C" void PQfreemem(void* ptr) {
  if (const auto real = libpq().PQfreemem) real(ptr);
}

#undef VANTRELLE_FORWARD
