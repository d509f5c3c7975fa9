// Running out of memory while a manifest is read, checked or answered: allocation failures
// injected at every allocation of one operation, once (a passing shortage) and from there
// on (memory exhausted, so whatever allocates while unwinding fails too). Each must end
// that operation with an error that says memory ran out, never the process, and never an
// answer that reads as a success or as the client's fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "agent/failing_new.h"
#include "agent/serve.h"
#include "agent/update_test_fixture.h"
#include "http/router.h"
#include "selfupdate/fetch.h"
#include "selfupdate/staging.h"
#include "selfupdate/support/http_server.h"
#include "update/commands.h"
#include "update/loop.h"
#include "update/routes.h"

namespace vorlane::agent {
namespace {

using testing::UpdateSandbox;
using Args = std::vector<std::string>;

enum class Shortage { Once, FromThenOn };

void arm(Shortage how, int n) {
  if (how == Shortage::Once) {
    testing::failAllocation(n);
  } else {
    testing::exhaustMemoryFrom(n);
  }
}

// Runs `attempt` with its n-th allocation failing, for n = 1, 2, ... (or every `step`-th n
// from 1) until an attempt no longer reaches the chosen allocation, and hands each outcome to
// `judge(outcome, failed)` once allocation works again. `prepare` runs before each attempt,
// with allocation working. Returns the last n made to fail.
template <class Attempt, class Judge, class Prepare = void (*)()>
int failEachAllocation(
    Shortage how, Attempt attempt, Judge judge, Prepare prepare = [] {}, int step = 1) {
  for (int n = 1;; n += step) {
    prepare();
    testing::allowAllocationFailures();
    arm(how, n);
    auto outcome = attempt();
    const bool failed = !testing::allocationFailurePending();
    testing::failAllocation(0);
    testing::allowAllocationFailures(false);
    SCOPED_TRACE(n);
    judge(outcome, failed);
    if (!failed) return n - step;
  }
}

const Shortage kShortages[] = {Shortage::Once, Shortage::FromThenOn};

std::string shortageName(Shortage how) { return how == Shortage::Once ? "once" : "for good"; }

// A manifest with what a reader meets in the field and beyond it: keys in other cases and
// repeated, unknown members holding nested values, escapes and invalid UTF-8.
std::string manifestText() {
  std::string files;
  for (int i = 0; i < 12; ++i) {
    if (i > 0) files += ',';
    files += R"({"path":"Contents/lib/file-)" + std::to_string(i) + R"(.dylib","sha256":")" +
             std::string(64, 'a') + R"(","URL":"https://updates.example/)" + std::to_string(i) +
             R"(","size":)" + std::to_string(1000 + i) +
             R"(,"extra":{"nested":[1,2.5,"caf\u00e9",null,true,{"deep":[[]]}]}})";
  }
  return R"({"version":"0.2.0","CHANNEL":"beta","channel":"stable","target":"macos-arm64",)"
         R"("signature":")" +
         std::string(64, 'b') + R"(","notes":{"a":[[],{}],"b":"\ud800 )" + "\xff" +
         R"("},"files":[)" + files + "]}";
}

TEST(AllocationFailure, EveryAllocationOfAManifestDecodeEndsItAsOutOfMemory) {
  // A manifest, and a document that is not one but must be read whole to tell.
  const std::string texts[] = {manifestText(), "[" + manifestText() + ",[[1,{}],\"x\"]]"};
  for (const std::string& text : texts) {
    const auto whole = selfupdate::decodeManifest(text);
    for (Shortage how : kShortages) {
      SCOPED_TRACE(shortageName(how) + " " + text.substr(0, 20));
      const int points = failEachAllocation(
          how, [&] { return selfupdate::decodeManifest(text); },
          [&](const selfupdate::Outcome<selfupdate::Manifest>& m, bool failed) {
            if (!failed) {
              ASSERT_EQ(bool(m), bool(whole));
              if (m) {
                EXPECT_EQ(m->Files.size(), 12u);
              } else {
                EXPECT_EQ(m.error().message, whole.error().message);
              }
              return;
            }
            ASSERT_FALSE(m);
            EXPECT_TRUE(selfupdate::isOutOfMemory(m.error()));
            EXPECT_EQ(m.error().message, "out of memory");
          });
      EXPECT_GT(points, 100);
    }
  }
}

class AllocationFailureInUpdates : public ::testing::Test {
 protected:
  AllocationFailureInUpdates() : cfg(box.config()) {
    ctx.config = &cfg;
    ctx.status = &status;
    ctx.root = [this] { return box.root(); };
    box.writeManifest("0.1.3", {box.payload("bin/agent", "agent"),
                                box.payload("Contents/lib/a.dylib", "library")});
    router.handle("/update/check",
                  [this](const HttpRequest& q, HttpResponse& r) { answerUpdateCheck(ctx, q, r); });
    router.handle("/update/status",
                  [this](const HttpRequest& q, HttpResponse& r) { answerUpdateStatus(ctx, q, r); });
    router.handle("/update/stage",
                  [this](const HttpRequest& q, HttpResponse& r) { answerUpdateStage(ctx, q, r); });
  }

  // The router's answer to a POST of `body` (made beforehand, so that only the service's
  // allocations are counted), or status 0 when even answering ran out of memory (the
  // server's last resort then answers).
  void prepare(const std::string& body) { source.emplace(body); }
  HttpResponse dispatch(const char* path) {
    try {
      HttpRequest req;
      req.method = "POST";
      req.path = path;
      req.body = &*source;
      HttpResponse res;
      router.dispatch(req, res);
      return res;
    } catch (const std::bad_alloc&) {
      HttpResponse none;
      none.status = 0;
      return none;
    }
  }

  UpdateSandbox box;
  Config cfg;
  SelfupdateStatus status;
  UpdateContext ctx;
  Router router;
  std::optional<StringBody> source;
};

bool saysMemoryRanOut(const std::string& message) {
  return message.find("out of memory") != std::string::npos ||
         message.find("cannot allocate memory") != std::string::npos;
}

TEST_F(AllocationFailureInUpdates, AManifestFetchReportsOutOfMemoryNeverInvalidJSON) {
  const std::string source = box.manifestPath();
  for (Shortage how : kShortages) {
    SCOPED_TRACE(shortageName(how));
    const int points = failEachAllocation(
        how, [&] { return selfupdate::FetchManifest(source, std::chrono::seconds(5)); },
        [&](const selfupdate::Outcome<selfupdate::Manifest>& m, bool failed) {
          ASSERT_EQ(!m, failed);
          if (!failed) return;
          EXPECT_TRUE(selfupdate::isOutOfMemory(m.error())) << m.error().message;
          if (how == Shortage::Once) {
            EXPECT_EQ(m.error().message,
                      "fetch manifest: out of memory reading the manifest from " + source);
          } else {
            EXPECT_EQ(m.error().message, "out of memory");
          }
        });
    EXPECT_GT(points, 20);
  }
}

// The same over HTTP, libcurl's own allocations included: the transfer that runs out of
// memory says so, whatever libcurl last wrote in its error buffer.
TEST_F(AllocationFailureInUpdates, AnHTTPManifestFetchReportsOutOfMemoryNeverATransportFault) {
  const std::string text = testing::readFile(box.manifestPath());
  selfupdate::testing::HttpServer server([&](const selfupdate::testing::HttpRequest&) {
    selfupdate::testing::HttpResponse r;
    r.body = text;
    return r;
  });
  const std::string url = server.url("/manifest.json");
  for (Shortage how : kShortages) {
    SCOPED_TRACE(shortageName(how));
    const int points = failEachAllocation(
        how, [&] { return selfupdate::FetchManifest(url, std::chrono::seconds(5)); },
        [&](const selfupdate::Outcome<selfupdate::Manifest>& m, bool failed) {
          if (m) {
            EXPECT_EQ(m->Files.size(), 2u);  // a failure libcurl got over
            return;
          }
          ASSERT_TRUE(failed) << m.error().message;
          EXPECT_TRUE(selfupdate::isOutOfMemory(m.error())) << m.error().message;
          EXPECT_TRUE(saysMemoryRanOut(m.error().message)) << m.error().message;
        });
    EXPECT_GT(points, 50);
  }
}

// Whatever allocation fails, "/update/check" answers the check or says memory ran out: never
// 400 (the client's fault), never a success without the answer.
TEST_F(AllocationFailureInUpdates, ACheckRequestEndsWithAnAnswerThatSaysMemoryRanOut) {
  const std::string body = R"({"manifest":")" + box.manifestPath() + R"("})";
  prepare(body);
  const HttpResponse whole = dispatch("/update/check");
  ASSERT_EQ(whole.status, 200);
  for (Shortage how : kShortages) {
    SCOPED_TRACE(shortageName(how));
    failEachAllocation(
        how, [&] { return dispatch("/update/check"); },
        [&](const HttpResponse& r, bool failed) {
          if (!failed || r.status == 200) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, whole.body);
          } else if (r.status != 0) {
            EXPECT_TRUE(r.status == 500 || r.status == 502) << r.status;
            EXPECT_TRUE(saysMemoryRanOut(r.body)) << r.body;
          } else {
            EXPECT_EQ(how, Shortage::FromThenOn);  // one failure alone is always answered
          }
        },
        [&] { prepare(body); });
  }
}

// The same for "/update/stage", whose staging writes the manifest and the record: staged, or
// an answer that says memory ran out, and the process goes on.
TEST_F(AllocationFailureInUpdates, AStageRequestEndsWithAnAnswerThatSaysMemoryRanOut) {
  const std::string body = R"({"manifest":")" + box.manifestPath() + R"("})";
  for (Shortage how : kShortages) {
    SCOPED_TRACE(shortageName(how));
    const int points = failEachAllocation(
        how, [&] { return dispatch("/update/stage"); },
        [&](const HttpResponse& r, bool failed) {
          if (!failed || r.status == 200) {
            EXPECT_EQ(r.status, 200);
            EXPECT_NE(r.body.find(R"("ok":true)"), std::string::npos) << r.body;
          } else if (r.status != 0) {
            EXPECT_TRUE(r.status == 500 || r.status == 502) << r.status;
            EXPECT_TRUE(saysMemoryRanOut(r.body)) << r.body;
          } else {
            EXPECT_EQ(how, Shortage::FromThenOn);
          }
        },
        [&] {
          // Each attempt stages into an install root without earlier stagings.
          std::filesystem::remove_all(box.root() + "/.selfupdate-staging");
          std::filesystem::remove(box.statePath());
          prepare(body);
        });
    EXPECT_GT(points, 500);
  }
}

// Without a record and with one that fills every field: the answer, or the out-of-memory
// 500, never an empty success and never the end of the process (a record built member by
// member and freed by the library while memory stays short ended it).
TEST_F(AllocationFailureInUpdates, AStatusThatCannotBeEncodedIsNeverAnEmptySuccess) {
  for (const bool withRecord : {false, true}) {
    SCOPED_TRACE(withRecord ? "with a record" : "without a record");
    if (withRecord) {
      testing::writeFile(
          box.statePath(),
          R"({"schema_version":1,"phase":"idle","version":"0.1.3","channel":"stable",)"
          R"("target":"macos-arm64","manifest_sha256":")" +
              std::string(64, 'a') + R"(","staging_dir":")" + box.root() +
              R"(/.selfupdate-staging/v0.1.3-1-2","backup_dir":")" + box.root() +
              R"(/.selfupdate-backup/b","supervisor":"launchd","file_count":2,)"
              R"("updated_at":1700000000,"reconciled":"already_running"})");
    }
    prepare("");
    const HttpResponse whole = dispatch("/update/status");
    ASSERT_EQ(whole.status, 200);
    ASSERT_EQ(whole.body.find("\"reconciled\":\"already_running\"") != std::string::npos,
              withRecord);
    for (Shortage how : kShortages) {
      SCOPED_TRACE(shortageName(how));
      failEachAllocation(
          how, [&] { return dispatch("/update/status"); },
          [&](const HttpResponse& r, bool failed) {
            if (!failed || r.status == 200) {
              EXPECT_EQ(r.status, 200);
              EXPECT_EQ(r.body, whole.body);
            } else if (r.status != 0) {
              EXPECT_EQ(r.status, 500);
              EXPECT_EQ(r.body, kOutOfMemoryBody);
              EXPECT_EQ(r.header("Content-Type"), "application/json");
            } else {
              EXPECT_EQ(how, Shortage::FromThenOn);
            }
          },
          [&] { prepare(""); });
    }
  }
}

// One cycle of the background check: its fetch and verification running out of memory is
// that cycle's error, saying so; the loop's thread never ends.
TEST_F(AllocationFailureInUpdates, ALoopCycleEndsWithAnErrorThatSaysMemoryRanOut) {
  for (Shortage how : kShortages) {
    SCOPED_TRACE(shortageName(how));
    failEachAllocation(
        how,
        [&] {
          SelfupdateStatus cycle;
          UpdateLoopEffects fx;
          int sleeps = 0;
          fx.sleep = [&](std::chrono::seconds) { return sleeps++ == 0; };
          fx.now = [] { return std::chrono::system_clock::time_point(); };
          fx.log = [](std::string_view) {};
          fx.root = [&] { return box.root(); };
          fx.manifestTimeout = std::chrono::seconds(5);
          runUpdateLoop(cfg, cycle, fx);
          return cycle.snapshot();
        },
        [&](const SelfupdateStatus::Snapshot& s, bool failed) {
          if (!failed || s.LastError.empty()) {
            EXPECT_EQ(s.LastError, "");
          } else {
            EXPECT_TRUE(saysMemoryRanOut(s.LastError)) << s.LastError;
          }
        });
  }
}

// The files of an install root outside the engine's own ".selfupdate-*" entries, as
// "path=content" lines in path order.
std::string liveFiles(const std::string& root) {
  std::vector<std::string> lines;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = std::filesystem::relative(it->path(), root).string();
    if (rel.starts_with(".selfupdate-")) {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      lines.push_back(rel + "=" + testing::readFile(it->path().string()));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The apply and rollback commands with memory running out at each point of their work, once
// and for good: each ends with its exit status and one line, the out-of-memory error object
// when memory never came back (the process goes on, whatever allocates while unwinding), and
// a rollback once memory is back leaves the files as they were before the update.
TEST_F(AllocationFailureInUpdates, UpdateCommandsEndWithTheirLineAndARollbackRecovers) {
  const std::string before = "bin/agent=old agent\netc/conf=old conf\n";
  box.writeManifest(
      "0.1.4", {box.payload("bin/agent", "new agent"), box.payload("lib/new.dylib", "new library"),
                box.payload("etc/conf", "new conf")});
  const Args launchd{"--supervisor", "launchd"};
  const std::string root = box.root();
  auto stage = [&] {
    std::filesystem::remove_all(root);
    testing::writeFile(root + "/bin/agent", "old agent");
    testing::writeFile(root + "/etc/conf", "old conf");
    auto m = selfupdate::decodeManifest(testing::readFile(box.manifestPath()));
    ASSERT_TRUE(selfupdate::StageTrustedUpdate(*m, root, "", std::chrono::seconds(5),
                                               cfg.selfupdateHMACKey, cfg.selfupdateChannel,
                                               cfg.selfupdateTarget)
                    .has_value());
  };
  auto quietly = [](auto command) {
    ::testing::internal::CaptureStdout();
    (void)command();
    (void)::testing::internal::GetCapturedStdout();
  };
  // Every 23rd allocation of some thousands: each point stages afresh, which takes a while.
  constexpr int kStep = 23;
  for (const bool isApply : {true, false}) {
    for (Shortage how : kShortages) {
      SCOPED_TRACE((isApply ? "apply " : "rollback ") + shortageName(how));
      const int points = failEachAllocation(
          how,
          [&] {
            return isApply ? runSelfupdateApplyWith(cfg, root, launchd)
                           : runSelfupdateRollbackWith(cfg, root, launchd);
          },
          [&](int status, bool failed) {
            const std::string line = ::testing::internal::GetCapturedStdout();
            if (!failed) {
              EXPECT_EQ(status, 0) << line;
            } else if (how == Shortage::FromThenOn && status != 0) {
              EXPECT_EQ(line, std::string(kOutOfMemoryObject) + "\n");
            }
            ASSERT_TRUE(status == 0 || status == 1) << status;
            EXPECT_TRUE(line.ends_with("}\n") && line.find('\n') == line.size() - 1) << line;
            EXPECT_EQ(line.find(R"("ok":true)") != std::string::npos, status == 0) << line;
            quietly([&] { return runSelfupdateRollbackWith(cfg, root, launchd); });
            EXPECT_EQ(liveFiles(root), before);
          },
          [&] {
            stage();
            if (!isApply) quietly([&] { return runSelfupdateApplyWith(cfg, root, launchd); });
            ::testing::internal::CaptureStdout();
          },
          kStep);
      EXPECT_GT(points, 100);
    }
  }
}

// A large answer handed over as a temporary is freed without allocating, so a reply given
// while memory is exhausted costs the request, not the process.
TEST(AllocationFailure, AnAnswerFreedWhileMemoryIsExhaustedEndsNothing) {
  testing::allowAllocationFailures();
  for (int n = 1; n <= 3; ++n) {
    HttpResponse response;
    bool threw = false;
    {
      json::Object items = json::Object::array();
      for (int i = 0; i < 1000; ++i) items.push_back(json::Object{{"i", i}, {"list", {1, 2, 3}}});
      json::Object answer{{"ok", true}, {"items", std::move(items)}};
      testing::exhaustMemoryFrom(n);
      try {
        writeJSON(response, std::move(answer));
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }  // `answer` and `items` go while memory is still exhausted
    testing::failAllocation(0);
    EXPECT_TRUE(threw || (response.status == 500 && response.body == kOutOfMemoryBody)) << n;
  }
  testing::allowAllocationFailures(false);
}

}  // namespace
}  // namespace vorlane::agent
