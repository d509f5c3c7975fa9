// The fault-injecting file system used by tests of every engine operation.
#include <utility>

#include "selfupdate/fs.h"

namespace vorlane::selfupdate {

namespace {
std::unexpected<Failure> injected(std::string_view op, std::string_view path, int err) {
  return std::unexpected<Failure>(systemFailure(op, path, err));
}
}  // namespace

InjectingFileSystem::InjectingFileSystem(FileSystem& inner) : inner_(inner) {}

// Step indices start at 1, so k = 0 never matches and leaves failing off. A later call replaces
// the earlier k and errno, so only one step at a time is picked this way.
void InjectingFileSystem::failAt(std::size_t k, int err) {
  std::lock_guard lock(mu_);
  failIndex_ = k;
  failErrno_ = err;
}

// The rule is asked only about steps that failAt did not pick. Passing an empty function turns the
// rule off.
void InjectingFileSystem::failWhere(std::function<int(const Call&)> rule) {
  std::lock_guard lock(mu_);
  rule_ = std::move(rule);
}

// Only one crash point is kept. If `crash` returns instead of ending the process, the step goes on
// to the usual fail checks and then runs.
void InjectingFileSystem::crashAt(std::size_t k, std::function<void()> crash) {
  std::lock_guard lock(mu_);
  crashIndex_ = k;
  crash_ = std::move(crash);
}

// processId() and nowNanoseconds() are not steps. Fixing them changes neither the count nor the
// log.
void InjectingFileSystem::setIdentity(int64_t pid, int64_t nanos) {
  std::lock_guard lock(mu_);
  fixedIdentity_ = true;
  pid_ = pid;
  nanos_ = nanos;
}

// pid_ and nanos_ keep their values, but nothing reads them again until setIdentity sets
// fixedIdentity_ once more.
void InjectingFileSystem::reset() {
  std::lock_guard lock(mu_);
  count_ = 0;
  log_.clear();
  failIndex_ = 0;
  failErrno_ = 0;
  rule_ = nullptr;
  crashIndex_ = 0;
  crash_ = nullptr;
  fixedIdentity_ = false;
}

std::size_t InjectingFileSystem::calls() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::vector<InjectingFileSystem::Call> InjectingFileSystem::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Under the lock, the step is counted and logged, and the hooks that apply to it are copied. The
// step is logged even when it is about to fail. Copying the hooks means a hook that calls
// failWhere or crashAt does not replace the function while it is running. For example, with
// failAt(3, EACCES) on a five-step run, step 3 returns EACCES and the rule is never asked about
// it. Steps 1, 2, 4 and 5 go to the rule.
int InjectingFileSystem::step(std::string_view op, std::string_view path, std::string_view path2) {
  std::function<void()> crash;
  std::function<int(const Call&)> rule;
  Call call;
  int err = 0;
  {
    std::lock_guard lock(mu_);
    // The count is incremented before it is stored, so the first call gets index 1. Until reset,
    // log_[i].index equals i + 1.
    call = Call{++count_, std::string(op), std::string(path), std::string(path2)};
    if (call.index == crashIndex_) crash = crash_;
    if (call.index == failIndex_) err = failErrno_;
    rule = rule_;
    log_.push_back(call);
  }
  // Hooks run unlocked, so they may touch the file system themselves.
  if (crash) crash();
  if (err == 0 && rule) err = rule(call);
  return err;
}

// Each override counts one step before doing anything. A non-zero errno returns a failure without
// touching the inner file system.
Outcome<FileStatus> InjectingFileSystem::lstat(const std::string& path) {
  if (int err = step("lstat", path)) return injected("lstat", path, err);
  return inner_.lstat(path);
}

Outcome<FileStatus> InjectingFileSystem::stat(const std::string& path) {
  if (int err = step("stat", path)) return injected("stat", path, err);
  return inner_.stat(path);
}

Outcome<void> InjectingFileSystem::mkdir(const std::string& path, mode_t mode) {
  if (int err = step("mkdir", path)) return injected("mkdir", path, err);
  return inner_.mkdir(path, mode);
}

Outcome<File> InjectingFileSystem::open(const std::string& path, int flags, mode_t mode) {
  if (int err = step("open", path)) return injected("open", path, err);
  return inner_.open(path, flags, mode);
}

Outcome<std::size_t> InjectingFileSystem::read(const File& file, void* buffer, std::size_t size) {
  if (int err = step("read", file.path)) return injected("read", file.path, err);
  return inner_.read(file, buffer, size);
}

Outcome<void> InjectingFileSystem::write(const File& file, std::string_view data) {
  if (int err = step("write", file.path)) return injected("write", file.path, err);
  return inner_.write(file, data);
}

Outcome<void> InjectingFileSystem::sync(const File& file) {
  if (int err = step("sync", file.path)) return injected("sync", file.path, err);
  return inner_.sync(file);
}

// Even a failing close reaches the inner close, which releases the descriptor. Its own result is
// discarded so that the injected errno is what gets reported. Only this outer call is counted.
Outcome<void> InjectingFileSystem::close(File& file) {
  if (int err = step("close", file.path)) {
    // The descriptor is released all the same, as close(2) does on failure.
    (void)inner_.close(file);
    return injected("close", file.path, err);
  }
  return inner_.close(file);
}

Outcome<void> InjectingFileSystem::rename(const std::string& from, const std::string& to) {
  // The log keeps both paths apart. The message joins them with a space, giving the "rename a b:
  // ..." form.
  if (int err = step("rename", from, to)) return injected("rename", from + " " + to, err);
  return inner_.rename(from, to);
}

Outcome<void> InjectingFileSystem::unlink(const std::string& path) {
  // The logged op is "unlink", but the message names the operation "remove", as it does for rmdir.
  // readdir, fchmod and lock are also reported under other operation names.
  if (int err = step("unlink", path)) return injected("remove", path, err);
  return inner_.unlink(path);
}

Outcome<void> InjectingFileSystem::chmod(const std::string& path, mode_t mode) {
  if (int err = step("chmod", path)) return injected("chmod", path, err);
  return inner_.chmod(path, mode);
}

Outcome<FileStatus> InjectingFileSystem::fstat(const File& file) {
  if (int err = step("fstat", file.path)) return injected("fstat", file.path, err);
  return inner_.fstat(file);
}

Outcome<void> InjectingFileSystem::fchmod(const File& file, mode_t mode) {
  if (int err = step("fchmod", file.path)) return injected("chmod", file.path, err);
  return inner_.fchmod(file, mode);
}

Outcome<void> InjectingFileSystem::rmdir(const std::string& path) {
  if (int err = step("rmdir", path)) return injected("remove", path, err);
  return inner_.rmdir(path);
}

Outcome<std::string> InjectingFileSystem::realpath(const std::string& path) {
  if (int err = step("realpath", path)) return injected("realpath", path, err);
  return inner_.realpath(path);
}

Outcome<std::string> InjectingFileSystem::readlink(const std::string& path) {
  if (int err = step("readlink", path)) return injected("readlink", path, err);
  return inner_.readlink(path);
}

Outcome<std::vector<DirEntry>> InjectingFileSystem::readDir(const std::string& path) {
  if (int err = step("readdir", path)) return injected("open", path, err);
  return inner_.readDir(path);
}

Outcome<std::string> InjectingFileSystem::getcwd() {
  // getcwd has no path, so both the log and the message carry an empty one.
  if (int err = step("getcwd", "")) return injected("getwd", "", err);
  return inner_.getcwd();
}

Outcome<void> InjectingFileSystem::tryLock(const File& file, bool exclusive) {
  if (int err = step("lock", file.path)) return injected("flock", file.path, err);
  return inner_.tryLock(file, exclusive);
}

// This call is not counted, logged or failed. The lock is released before the inner call.
int64_t InjectingFileSystem::processId() {
  {
    std::lock_guard lock(mu_);
    if (fixedIdentity_) return pid_;
  }
  return inner_.processId();
}

int64_t InjectingFileSystem::nowNanoseconds() {
  {
    std::lock_guard lock(mu_);
    if (fixedIdentity_) return nanos_;
  }
  return inner_.nowNanoseconds();
}

}  // namespace vorlane::selfupdate
