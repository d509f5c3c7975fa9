// The real file system with flushes counted but not carried out.
//
// The fault matrix kills processes, it does not cut power: the page cache survives an
// _exit, so a real flush changes nothing a test can observe while costing milliseconds each
// on a disk. Every flush still is a step of the seam where a failure or a crash is injected.
#pragma once

#include <atomic>

#include "selfupdate/fs.h"

namespace vorlane::selfupdate::testing {

class QuickSyncFileSystem final : public FileSystem {
 public:
  std::size_t syncs() const { return syncs_.load(); }

  Outcome<FileStatus> lstat(const std::string& p) override { return real().lstat(p); }
  Outcome<FileStatus> stat(const std::string& p) override { return real().stat(p); }
  Outcome<FileStatus> fstat(const File& f) override { return real().fstat(f); }
  Outcome<void> mkdir(const std::string& p, mode_t m) override { return real().mkdir(p, m); }
  Outcome<File> open(const std::string& p, int f, mode_t m) override {
    return real().open(p, f, m);
  }
  Outcome<std::size_t> read(const File& f, void* b, std::size_t n) override {
    return real().read(f, b, n);
  }
  Outcome<void> write(const File& f, std::string_view d) override { return real().write(f, d); }
  Outcome<void> sync(const File&) override {
    ++syncs_;
    return {};
  }
  Outcome<void> close(File& f) override { return real().close(f); }
  Outcome<void> rename(const std::string& a, const std::string& b) override {
    return real().rename(a, b);
  }
  Outcome<void> unlink(const std::string& p) override { return real().unlink(p); }
  Outcome<void> chmod(const std::string& p, mode_t m) override { return real().chmod(p, m); }
  Outcome<void> fchmod(const File& f, mode_t m) override { return real().fchmod(f, m); }
  Outcome<void> rmdir(const std::string& p) override { return real().rmdir(p); }
  Outcome<std::string> realpath(const std::string& p) override { return real().realpath(p); }
  Outcome<std::string> readlink(const std::string& p) override { return real().readlink(p); }
  Outcome<std::vector<DirEntry>> readDir(const std::string& p) override {
    return real().readDir(p);
  }
  Outcome<std::string> getcwd() override { return real().getcwd(); }
  Outcome<void> tryLock(const File& f, bool exclusive) override {
    return real().tryLock(f, exclusive);
  }
  int64_t processId() override { return real().processId(); }
  int64_t nowNanoseconds() override { return real().nowNanoseconds(); }

 private:
  static FileSystem& real() { return realFileSystem(); }
  std::atomic<std::size_t> syncs_{0};
};

}  // namespace vorlane::selfupdate::testing
