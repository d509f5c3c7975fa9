// A file system that finds names as a Mac's default one does: it keeps a name as it was
// first written, but a name matches an existing entry of its folder regardless of case and
// Unicode normalization. Paths below `below` are mapped, one component at a time, onto the
// entries that exist (compared by foldedName()); other paths go to `inner` unchanged.
//
// With `trustedIdentity` false, lstat reports as a file's identity a number made from the
// path as asked for, as a file system whose inode numbers cannot be relied on would: two
// names of one file then look like two files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "selfupdate/fs.h"
#include "selfupdate/name_fold.h"

namespace vorlane::selfupdate::testing {

class CaseFoldingFileSystem final : public FileSystem {
 public:
  CaseFoldingFileSystem(FileSystem& inner, std::string below, bool trustedIdentity = true)
      : inner_(inner), below_(std::move(below)), trustedIdentity_(trustedIdentity) {}

  Outcome<FileStatus> lstat(const std::string& p) override {
    auto st = inner_.lstat(fold(p));
    if (st && !trustedIdentity_) st->inode = std::hash<std::string>{}(p);
    return st;
  }
  Outcome<FileStatus> stat(const std::string& p) override { return inner_.stat(fold(p)); }
  Outcome<FileStatus> fstat(const File& f) override { return inner_.fstat(f); }
  Outcome<void> mkdir(const std::string& p, mode_t m) override { return inner_.mkdir(fold(p), m); }
  Outcome<File> open(const std::string& p, int f, mode_t m) override {
    return inner_.open(fold(p), f, m);
  }
  Outcome<std::size_t> read(const File& f, void* b, std::size_t n) override {
    return inner_.read(f, b, n);
  }
  Outcome<void> write(const File& f, std::string_view d) override { return inner_.write(f, d); }
  Outcome<void> sync(const File& f) override { return inner_.sync(f); }
  Outcome<void> close(File& f) override { return inner_.close(f); }
  Outcome<void> rename(const std::string& a, const std::string& b) override {
    return inner_.rename(fold(a), fold(b));
  }
  Outcome<void> unlink(const std::string& p) override { return inner_.unlink(fold(p)); }
  Outcome<void> chmod(const std::string& p, mode_t m) override { return inner_.chmod(fold(p), m); }
  Outcome<void> fchmod(const File& f, mode_t m) override { return inner_.fchmod(f, m); }
  Outcome<void> rmdir(const std::string& p) override { return inner_.rmdir(fold(p)); }
  Outcome<std::string> realpath(const std::string& p) override { return inner_.realpath(fold(p)); }
  Outcome<std::string> readlink(const std::string& p) override { return inner_.readlink(fold(p)); }
  Outcome<std::vector<DirEntry>> readDir(const std::string& p) override {
    return inner_.readDir(fold(p));
  }
  Outcome<std::string> getcwd() override { return inner_.getcwd(); }
  Outcome<void> tryLock(const File& f, bool exclusive) override {
    return inner_.tryLock(f, exclusive);
  }
  int64_t processId() override { return inner_.processId(); }
  int64_t nowNanoseconds() override { return inner_.nowNanoseconds(); }

 private:
  // `path` with each component below `below_` replaced by the entry of its folder that it
  // matches, when there is one.
  std::string fold(const std::string& path) {
    if (!path.starts_with(below_ + "/")) return path;
    std::string out = below_;
    std::size_t start = below_.size() + 1;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      std::string name = path.substr(start, end - start);
      if (!name.empty() && name != "." && name != "..") {
        if (auto entries = inner_.readDir(out)) {
          for (const DirEntry& e : *entries) {
            if (foldedName(e.name) == foldedName(name)) {
              name = e.name;
              break;
            }
          }
        }
      }
      out += "/" + name;
      start = end + 1;
    }
    return out;
  }

  FileSystem& inner_;
  std::string below_;
  bool trustedIdentity_;
};

}  // namespace vorlane::selfupdate::testing
