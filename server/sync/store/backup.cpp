#include "store/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace vantrelle {
namespace {

namespace fs = std::filesystem;

// Both commands wait as long as the service does for a database held by someone else.
constexpr int kBusyTimeoutMs = 5000;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

std::unexpected<Error> dbFailure(sqlite3* db, std::string_view context) {
  return fail(ErrorKind::internal, std::string(context) + sqlite3_errmsg(db));
}

std::unexpected<Error> systemFailure(std::string_view context, int error) {
  return fail(ErrorKind::internal, std::string(context) + std::strerror(error));
}

Result<Db> openDb(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    return fail(ErrorKind::internal,
                "打开 " + path + " 失败：" + (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

// The source is never written: not even a journal-mode change or a checkpoint can reach it.
Result<Db> openReadOnly(const std::string& path) {
  return openDb(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

// integrity_check answers with the single row "ok", or with one row per problem found.
Status integrityCheck(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &raw, nullptr) != SQLITE_OK) {
    return dbFailure(db, "完整性检查失败：");
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
  std::vector<std::string> rows;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt.get(), 0);
    rows.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  if (rc != SQLITE_DONE) return dbFailure(db, "完整性检查失败：");
  if (rows.size() == 1 && rows.front() == "ok") return {};
  std::string findings;
  for (const std::string& row : rows) {
    if (!findings.empty()) findings += "; ";
    findings += row;
  }
  return fail(ErrorKind::invalid, "完整性检查未通过：" + findings);
}

// The temp file a copy is built in, with every file SQLite may put beside it. Removed on every
// path out of the backup unless it has been moved into place.
class TempCopy {
 public:
  explicit TempCopy(std::string path) : path_(std::move(path)) {}
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  ~TempCopy() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(path_.c_str());
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  void adopt(int fd) { fd_ = fd; }
  void placed() { placed_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool placed_ = false;
};

// Bytes 18 and 19 of the header are the write and read format versions: 1 for a rollback
// journal, 2 for WAL. A copy left at 2 would need a -wal and -shm of its own when opened.
Status checkRollbackHeader(int fd) {
  unsigned char versions[2] = {};
  if (::pread(fd, versions, sizeof versions, 18) != static_cast<ssize_t>(sizeof versions)) {
    return fail(ErrorKind::internal, "读取副本文件头失败");
  }
  if (versions[0] != 1 || versions[1] != 1) {
    return fail(ErrorKind::internal, "副本仍是 WAL 格式");
  }
  return {};
}

// Moves the finished copy to `dest` only if nothing is there; link() is the fallback for file
// systems without RENAME_NOREPLACE.
Status placeExclusively(TempCopy& copy, const std::string& dest) {
  if (::renameat2(AT_FDCWD, copy.path().c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
    copy.placed();
    return {};
  }
  int error = errno;
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    if (::link(copy.path().c_str(), dest.c_str()) == 0) return {};  // the guard unlinks the temp
    error = errno;
  }
  if (error == EEXIST) return fail(ErrorKind::invalid, "目标文件已存在：" + dest);
  return systemFailure("无法写入 " + dest + "：", error);
}

void syncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Status BackupDatabase(const std::string& source, const std::string& dest) {
  struct stat existing{};
  if (::lstat(dest.c_str(), &existing) == 0) return fail(ErrorKind::invalid, "目标文件已存在：" + dest);
  if (errno != ENOENT) return systemFailure("无法访问 " + dest + "：", errno);
  const fs::path target(dest);
  if (!target.has_filename()) return fail(ErrorKind::invalid, "目标不是文件名：" + dest);

  Result<Db> src = openReadOnly(source);
  if (!src) return std::unexpected(src.error());

  // A hidden name in the target's own directory, so the final move never crosses file
  // systems; absolute, so SQLite never reads it as a "file:" URI.
  std::error_code ec;
  const fs::path dir = fs::absolute(target, ec).parent_path();
  if (ec) return systemFailure("无法访问 " + dest + "：", ec.value());
  std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return systemFailure("无法在 " + dir.string() + " 创建副本：", errno);
  TempCopy copy(pattern);
  copy.adopt(fd);

  {
    Result<Db> dst = openDb(copy.path(), SQLITE_OPEN_READWRITE);
    if (!dst) return std::unexpected(dst.error());

    sqlite3_backup* backup = sqlite3_backup_init(dst->get(), "main", src->get(), "main");
    if (backup == nullptr) return dbFailure(dst->get(), "备份无法开始：");
    // One step for every page: the whole copy is read in one read transaction, so it is one
    // snapshot however many writes the service commits meanwhile.
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < 20; ++attempt) {
      rc = sqlite3_backup_step(backup, -1);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
      sqlite3_sleep(250);
    }
    const int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
      return fail(ErrorKind::internal,
                  std::string("复制失败：") +
                      (finished != SQLITE_OK ? sqlite3_errmsg(dst->get()) : sqlite3_errstr(rc)));
    }
    if (finished != SQLITE_OK) return dbFailure(dst->get(), "复制失败：");

    char* message = nullptr;
    if (sqlite3_exec(dst->get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, &message) !=
        SQLITE_OK) {
      std::string text = message != nullptr ? message : sqlite3_errmsg(dst->get());
      sqlite3_free(message);
      return fail(ErrorKind::internal, "副本无法改为回滚日志：" + text);
    }
    if (Status checked = integrityCheck(dst->get()); !checked) return checked;
    if (sqlite3* handle = dst->release(); sqlite3_close(handle) != SQLITE_OK) {
      Error error{ErrorKind::internal, std::string("关闭副本失败：") + sqlite3_errmsg(handle)};
      sqlite3_close_v2(handle);
      return std::unexpected(std::move(error));
    }
  }

  if (Status header = checkRollbackHeader(copy.fd()); !header) return header;
  if (::fsync(copy.fd()) != 0) return systemFailure("写入副本失败：", errno);
  if (Status placed = placeExclusively(copy, dest); !placed) return placed;
  syncDirectory(dir);
  return {};
}

Status CheckDatabase(const std::string& path) {
  Result<Db> db = openReadOnly(path);
  if (!db) return std::unexpected(db.error());
  return integrityCheck(db->get());
}

}  // namespace vantrelle
