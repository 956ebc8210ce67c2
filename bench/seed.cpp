// Fills a new database file for the HTTP benchmark: many signed-in users, each with a linked
// account, one session and a settings document of a chosen size. The schema comes from the
// service's own OpenStore; the rows go in through the SQLite C API in one transaction, since
// the store's one-row operations would take minutes for a million users. Writes the session
// tokens (one a line, the database holds only their digests) and the document, for the load
// scripts and the SQL ceiling.
//   bench_seed --db PATH --users N --doc-size BYTES --tokens FILE --document FILE
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "bare_sql.hpp"
#include "core/crypto.hpp"
#include "store/store.hpp"

namespace vantrelle::bench {
namespace {

// The settings PUT body (document plus its wrapper) may hold at most 65536 bytes.
constexpr std::size_t kMaxDocument = 65000;

// A compact JSON object of about `size` bytes shaped like an app's settings: a few typed
// members, then many short string members.
std::string makeDocument(std::size_t size) {
  std::string doc =
      R"({"theme":"dark","fontSize":14,"sidebar":{"visible":true,"width":280},)"
      R"("recent":["alpha","beta","gamma","delta"],"shortcuts":{"save":"Ctrl+S","find":"Ctrl+F"})";
  const std::string value(40, 'v');
  for (int i = 0; doc.size() + 60 < size; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%05d", i);
    doc += ",\"";
    doc += key;
    doc += "\":\"";
    doc += value;
    doc += '"';
  }
  doc += '}';
  return doc;
}

std::size_t parseSize(std::string_view text) {
  std::size_t factor = 1;
  if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
    factor = 1024;
    text.remove_suffix(1);
  }
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
    die("not a size: " + std::string(text));
  }
  return n * factor;
}

class Inserter {
 public:
  Inserter(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  }
  ~Inserter() { sqlite3_finalize(stmt_); }
  Inserter(const Inserter&) = delete;
  Inserter& operator=(const Inserter&) = delete;

  template <class... Values>
  void run(sqlite3* db, const Values&... values) {
    int index = 0;
    (bindOne(++index, values), ...);
    if (sqlite3_step(stmt_) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(stmt_);
  }

 private:
  void bindOne(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bindOne(int index, std::int64_t number) { sqlite3_bind_int64(stmt_, index, number); }
  sqlite3_stmt* stmt_ = nullptr;
};

int run(int argc, char** argv) {
  std::string db, tokensPath, documentPath;
  long users = 10000;
  std::size_t docSize = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--db") db = value;
    else if (flag == "--users") users = std::stol(value);
    else if (flag == "--doc-size") docSize = parseSize(value);
    else if (flag == "--tokens") tokensPath = value;
    else if (flag == "--document") documentPath = value;
    else die("unknown option " + std::string(flag));
  }
  if (db.empty() || tokensPath.empty() || documentPath.empty() || users <= 0) {
    std::cerr << "usage: bench_seed --db PATH --users N --doc-size 1k|16k|60k|BYTES "
                 "--tokens FILE --document FILE\n";
    return 2;
  }
  if (docSize > kMaxDocument) die("a document above 65000 bytes does not fit a settings PUT");
  if (std::filesystem::exists(db)) die(db + " exists already; seeding needs a new file");

  {
    auto store = OpenStore(db);
    if (!store) die(store.error().message);
    if (auto closed = (*store)->Close(); !closed) die(closed.error().message);
  }

  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    die("cannot open " + db);
  }
  const std::string document = makeDocument(docSize);
  std::ofstream tokens(tokensPath);
  std::ofstream(documentPath) << document;
  const std::int64_t now = unixNow();
  if (sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) die("BEGIN");
  {
    Inserter user(conn,
                  "INSERT INTO users(id, email, name, avatar, created_at, last_seen_at) "
                  "VALUES(?,?,?,?,?,?)");
    Inserter account(conn, "INSERT INTO accounts(provider, subject, user_id, email) VALUES(?,?,?,?)");
    Inserter session(conn,
                     "INSERT INTO sessions(token_hash, user_id, device, created_at, last_used_at, "
                     "device_id) VALUES(?,?,?,?,?,?)");
    Inserter settings(conn,
                      "INSERT INTO settings(user_id, version, document, device, updated_at) "
                      "VALUES(?,?,?,?,?)");
    for (long i = 0; i < users; ++i) {
      const std::string id = randomToken(12);
      const std::string email = "user" + std::to_string(i) + "@example.com";
      const std::string token = randomToken(32);
      user.run(conn, id, email, "User " + std::to_string(i),
               "https://example.com/avatar/" + std::to_string(i) + ".png", now, now);
      account.run(conn, "github", std::to_string(1000000 + i), id, email);
      // Used just now, so no request of the run refreshes its last use.
      const std::string hash = hashToken(token);
      session.run(conn, hash, id, "bench", now, now, devicePublicID(hash));
      settings.run(conn, id, std::int64_t{1}, document, "bench", now);
      tokens << token << '\n';
    }
  }
  if (sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(conn));
  // The service and the ceiling start from the same checkpointed file.
  sqlite3_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(conn);
  // Written back now: left dirty, the seed's hundreds of megabytes would be paid for by the
  // first syncs of whichever run comes first.
  if (const int fd = ::open(db.c_str(), O_RDONLY); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  tokens.close();
  if (!tokens) die("cannot write " + tokensPath);
  std::cout << "seeded " << users << " users, document " << document.size() << " bytes\n";
  return 0;
}

}  // namespace
}  // namespace vantrelle::bench

int main(int argc, char** argv) { return vantrelle::bench::run(argc, argv); }
