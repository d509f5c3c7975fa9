// Every step of stage, apply and rollback, failed and crashed in turn.
//
// For each operation the number of file-system steps N is measured once; then for every
// k in 1..N the operation runs in a fresh sandbox (a) with step k failing with EIO and
// (b) in a forked child that dies (_exit) just before step k. After each fault:
//   - the state file, if there is one, parses;
//   - every original file is unchanged or has a complete backup in the recorded backup
//     directory;
//   - nothing outside the install root changed;
//   - success was reported only when the tree is the operation's goal.
// Then the recovery the system offers runs (apply again while "staged", rollback while an
// apply is unresolved or applied, staging again when nothing usable is staged), and the
// live tree must be exactly the old one or exactly the new one, with no partial copy that a
// killed apply or rollback made left anywhere in the install root.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <sstream>

#include "selfupdate/fs.h"
#include "selfupdate/support/quick_sync.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate {
namespace {

using testing::TreeImage;
using testing::UpdateSandbox;

enum class Op { Stage, Apply, Rollback };
enum class Fault { Fail, Crash };

constexpr int kCrashStatus = 86;

const char* name(Op op) {
  return op == Op::Stage ? "stage" : op == Op::Apply ? "apply" : "rollback";
}

void PrintTo(Op op, std::ostream* os) { *os << name(op); }
void PrintTo(Fault fault, std::ostream* os) { *os << (fault == Fault::Fail ? "fail" : "crash"); }

// Brings a fresh sandbox to the point where `op` can run.
void prepare(UpdateSandbox& box, const Manifest& m, Op op) {
  if (op == Op::Stage) return;
  ASSERT_TRUE(box.stage(m));
  if (op == Op::Apply) return;
  ASSERT_TRUE(box.apply());
}

// Runs `op`; true when it reported success.
bool run(UpdateSandbox& box, const Manifest& m, Op op) {
  switch (op) {
    case Op::Stage:
      return box.stage(m).has_value();
    case Op::Apply:
      return box.apply().has_value();
    case Op::Rollback:
      return box.rollback().has_value();
  }
  return false;
}

// The steps of one undisturbed run, to size the matrix and to name a failing step.
std::vector<InjectingFileSystem::Call> stepsOf(Op op, testing::QuickSyncFileSystem& quick) {
  UpdateSandbox box;
  Manifest m = box.manifest();
  prepare(box, m, op);
  InjectingFileSystem counter(quick);
  ScopedFileSystem scoped(counter);
  EXPECT_TRUE(run(box, m, op));
  return counter.log();
}

class FaultMatrix : public ::testing::TestWithParam<std::tuple<Op, Fault>> {
 protected:
  // Thousands of sandboxes are made and removed: keep them in memory where there is a
  // memory file system, since a disk journal makes that the dominant cost.
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) savedTmp_ = old;
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  }
  void TearDown() override {
    if (savedTmp_) {
      ::setenv("TMPDIR", savedTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // One trial; returns a description of the first broken property, or nothing.
  std::optional<std::string> trial(Op op, Fault fault, std::size_t k) {
    UpdateSandbox box;
    Manifest m = box.manifest();
    prepare(box, m, op);
    const TreeImage outside = box.outsideImage();
    const TreeImage oldTree = box.oldTree();
    const TreeImage newTree = box.newTree(m);
    const TreeImage goal = op == Op::Apply ? newTree : oldTree;
    std::optional<bool> succeeded;

    if (fault == Fault::Fail) {
      InjectingFileSystem fs(quick_);
      fs.failAt(k, EIO);
      ScopedFileSystem scoped(fs);
      succeeded = run(box, m, op);
    } else {
      pid_t child = ::fork();
      if (child == 0) {
        InjectingFileSystem fs(quick_);
        fs.crashAt(k, [] { ::_exit(kCrashStatus); });
        ScopedFileSystem scoped(fs);
        bool ok = run(box, m, op);
        ::_exit(ok ? 0 : 1);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != kCrashStatus) {
        return "the child did not die at its step (status " + std::to_string(status) + ")";
      }
    }

    if (auto broken = afterFault(box, outside, oldTree)) return "after the fault: " + *broken;
    if (succeeded.value_or(false) && testing::snapshot(box.root(), true) != goal) {
      return std::string("success reported but the tree is not the ") + name(op) + "'s goal";
    }
    if (auto broken = recover(box, m)) return "recovery: " + *broken;
    if (auto broken = afterFault(box, outside, oldTree)) return "after recovery: " + *broken;
    TreeImage now = testing::snapshot(box.root(), true);
    if (now != oldTree && now != newTree) return "the tree is neither the old nor the new one";
    for (const auto& [rel, file] : testing::snapshot(box.root(), false)) {
      if (rel.find("rollback-tmp-") != std::string::npos) {
        return "after recovery: a partial copy is left: " + rel;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> afterFault(UpdateSandbox& box, const TreeImage& outside,
                                        const TreeImage& oldTree) {
    const std::string statePath = box.root() + "/.selfupdate-state.json";
    if (testing::exists(statePath) && !decodeState(testing::readFile(statePath))) {
      return "the state file does not parse";
    }
    if (box.outsideImage() != outside) return "files outside the install root changed";
    TreeImage live = testing::snapshot(box.root(), true);
    std::optional<State> s = box.state();
    for (const auto& [rel, original] : oldTree) {
      auto it = live.find(rel);
      if (it != live.end() && it->second == original) continue;
      if (!s || s->BackupDir.empty()) return rel + " changed without any recorded backup";
      const std::string backup = s->BackupDir + "/" + rel;
      if (!testing::exists(backup) || testing::readFile(backup) != original.content ||
          testing::permissions(backup) != original.mode) {
        return rel + " changed without a complete backup";
      }
    }
    return std::nullopt;
  }

  // What an operator or the supervisor would run next.
  std::optional<std::string> recover(UpdateSandbox& box, const Manifest& m) {
    std::optional<State> s = box.state();
    std::string phase = s ? s->Phase : "";
    if (phase == "rolled_back_restart_required") {
      return testing::snapshot(box.root(), true) == box.oldTree()
                 ? std::nullopt
                 : std::optional<std::string>("rolled back but not the old tree");
    }
    if (phase == "applying" || phase == "apply_failed" || phase == "applied_restart_required") {
      auto r = box.rollback();
      if (!r) return "rollback failed: " + r.error().message;
      if (testing::snapshot(box.root(), true) != box.oldTree()) return "rollback: not the old tree";
      return std::nullopt;
    }
    if (phase != "staged") {
      auto staged = box.stage(m);
      if (!staged) return "staging again failed: " + staged.error().message;
    }
    auto applied = box.apply();
    if (!applied) return "apply of the staged update failed: " + applied.error().message;
    if (testing::snapshot(box.root(), true) != box.newTree(m)) return "apply: not the new tree";
    return std::nullopt;
  }

  testing::QuickSyncFileSystem quick_;
  std::optional<std::string> savedTmp_;
};

TEST_P(FaultMatrix, EveryStep) {
  auto [op, fault] = GetParam();
  ScopedFileSystem scoped(quick_);
  const std::vector<InjectingFileSystem::Call> log = stepsOf(op, quick_);
  const std::size_t steps = log.size();
  ASSERT_GT(steps, 10u);
  int broken = 0;
  for (std::size_t k = 1; k <= steps; ++k) {
    if (auto problem = trial(op, fault, k)) {
      ADD_FAILURE() << name(op) << (fault == Fault::Fail ? " failing" : " crashing") << " at step "
                    << k << " of " << steps << " (" << log[k - 1].op << " " << log[k - 1].path
                    << "): " << *problem;
      if (++broken == 10) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, FaultMatrix,
                         ::testing::Combine(::testing::Values(Op::Stage, Op::Apply, Op::Rollback),
                                            ::testing::Values(Fault::Fail, Fault::Crash)),
                         [](const ::testing::TestParamInfo<std::tuple<Op, Fault>>& info) {
                           std::string n = name(std::get<0>(info.param));
                           return n +
                                  (std::get<1>(info.param) == Fault::Fail ? "Failing" : "Crashing");
                         });

}  // namespace
}  // namespace vorlane::selfupdate
