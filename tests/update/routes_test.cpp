/*
 * Tests the HTTP handlers for update check, stage, apply, health and status, plus the reader that
 * pulls a manifest source out of a request body. The fixture points an UpdateContext at its own
 * config, status record and sandbox root, then runs each handler through testing::serve with an
 * in-memory body. Each answer records status, body, and whether the handler read the body at all.
 * Tests compare JSON answers byte for byte, with keys in alphabetical order. They also check the
 * side effects: whether a state record or staging tree was written and whether the check counter
 * moved. Check and stage share the source reader, so both refuse the same bad bodies with their
 * own messages.
 */
#include "update/routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/serve.h"
#include "agent/update_test_fixture.h"
#include "selfupdate/state.h"

namespace vorlane::agent {
namespace {

using testing::UpdateSandbox;

// bodyRead comes from the body source and shows whether the handler read the request body at all.
struct Answer {
  int status;
  std::string body;
  bool bodyRead;
};

class UpdateRoutes : public ::testing::Test {
 protected:
  // ctx holds pointers to cfg and status, so later changes to cfg are seen by the handlers. cfg is
  // initialised from box, which is declared before it.
  UpdateRoutes() : cfg(box.config()) {
    ctx.config = &cfg;
    ctx.status = &status;
    ctx.root = [this] { return box.root(); };
  }

  template <class Fn>
  Answer call(Fn answer, std::string method, std::string body) {
    StringBody source(std::move(body));
    HttpResponse res = testing::serve(answer, std::move(method), "/update/x", source);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    // Every answer, success or refusal, must be labelled application/json.
    return Answer{res.status, res.body, source.touched()};
  }
  Answer check(std::string body, std::string method = "POST") {
    return call([&](auto& q, auto& r) { answerUpdateCheck(ctx, q, r); }, method, body);
  }
  Answer stage(std::string body, std::string method = "POST") {
    return call([&](auto& q, auto& r) { answerUpdateStage(ctx, q, r); }, method, body);
  }
  Answer statusOf(std::string method = "GET") {
    return call([&](auto& q, auto& r) { answerUpdateStatus(ctx, q, r); }, method, "");
  }
  // Builds {"manifest":"<path>"} naming the sandbox's manifest file.
  std::string sourceBody() const { return R"({"manifest":")" + box.manifestPath() + R"("})"; }

  UpdateSandbox box;
  Config cfg;
  SelfupdateStatus status;
  UpdateContext ctx;
};

// Runs the source reader alone on a given body, with no handler around it.
Result<std::string> sourceOf(std::string body) {
  StringBody source(std::move(body));
  HttpRequest req;
  req.body = &source;
  return readManifestSource(req);
}

// Empty, blank, {} and null bodies yield an empty source rather than an error. Keys match
// case-insensitively, and "manifest" wins over "manifest_url" whichever comes first. An empty or
// null "manifest" falls back to "manifest_url". The value is not trimmed. Non-objects, non-string
// values and trailing text fail as bad JSON.
TEST(ManifestSource, BodiesAndTheirSources) {
  struct Case {
    const char* body;
    const char* source;  // nullptr: a "bad json: " failure
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"{}", ""},
      {"null", ""},
      {R"({"manifest":"m"})", "m"},
      {R"({"MANIFEST":"m","other":[1]})", "m"},
      {R"({"manifest":"","manifest_url":"u"})", "u"},
      {R"({"manifest_url":"u","manifest":"m"})", "m"},
      {R"({"manifest":null,"Manifest_URL":"u"})", "u"},
      {R"({"manifest":" /p/m.json "})", " /p/m.json "},
      {"not json", nullptr},
      {"[1]", nullptr},
      {R"("m")", nullptr},
      {R"({"manifest":{"version":"1"}})", nullptr},
      {R"({"manifest":5})", nullptr},
      {R"({"manifest":"m"} trailing)", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> got = sourceOf(c.body);
    if (c.source == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_TRUE(got.error().message.starts_with("bad json: ")) << got.error().message;
    } else {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message;
      EXPECT_EQ(*got, c.source) << c.body;
    }
  }
}

TEST(ManifestSource, AnUnreadableBodyPassesTheTransportErrorUp) {
  struct Broken final : BodySource {
    // Both read paths fail, so the test holds whichever one the reader uses.
    Result<std::string> readAll(std::size_t) override { return fail("unexpected EOF"); }
    Result<std::size_t> readSome(std::string&, std::size_t) override {
      return fail("unexpected EOF");
    }
  } broken;
  HttpRequest req;
  req.body = &broken;
  Result<std::string> got = readManifestSource(req);
  ASSERT_FALSE(got.has_value());
  // The transport's message is passed up unchanged, without the "bad json: " prefix.
  EXPECT_EQ(got.error().message, "unexpected EOF");
}

// A body that fills the limit to its last byte.
std::string sourceBodyOf(std::size_t size) {
  const std::string source = R"({"manifest":"m"})";
  // Pads a 16-byte JSON object with trailing spaces, so size must be at least 16. Whitespace keeps
  // the JSON valid, so only the length decides the outcome.
  return source + std::string(size - source.size(), ' ');
}

TEST(ManifestSource, BodiesAreReadUpToTheirLimit) {
  // Exactly kManifestSourceLimit bytes is accepted; one byte more fails with kBodyTooLarge.
  Result<std::string> got = sourceOf(sourceBodyOf(kManifestSourceLimit));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, "m");
  got = sourceOf(sourceBodyOf(kManifestSourceLimit + 1));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, kBodyTooLarge);
}

TEST_F(UpdateRoutes, RefusalsByteForByte) {
  const std::string checkRefusal =
      R"({"error":"body must include 'manifest' (a URL/path) or 'manifest_url'","ok":false})";
  const std::string stageRefusal =
      R"({"error":"body must include 'manifest' (a URL/path/object) or 'manifest_url'","ok":false})";
  // Unreadable, empty, object-valued and oversized bodies all get the same 400 refusal. The check
  // and stage routes differ only in wording.
  for (const std::string& body :
       {std::string(), std::string("   "), std::string("{}"), std::string("not json"),
        std::string(R"({"manifest":{"version":"1"}})"), sourceBodyOf(kManifestSourceLimit + 1)}) {
    Answer c = check(body);
    EXPECT_EQ(c.status, 400) << body.substr(0, 40);
    EXPECT_EQ(c.body, checkRefusal) << body.substr(0, 40);
    Answer s = stage(body);
    EXPECT_EQ(s.status, 400) << body.substr(0, 40);
    EXPECT_EQ(s.body, stageRefusal) << body.substr(0, 40);
  }
  // Method matching is case-sensitive, so "post" is refused. The 405 comes before the body is
  // read.
  for (const char* method : {"GET", "HEAD", "post", "PUT"}) {
    Answer c = check(sourceBody(), method);
    EXPECT_EQ(c.status, 405);
    EXPECT_EQ(c.body, R"({"error":"POST only","ok":false})");
    EXPECT_FALSE(c.bodyRead);
    EXPECT_EQ(stage(sourceBody(), method).status, 405);
  }
}

TEST_F(UpdateRoutes, ApplyAlwaysRefusesAndHealthWantsGet) {
  // Apply over HTTP always answers 409 and names the external command, without reading the request
  // body.
  Answer a = call(handleUpdateApply, "POST", R"({"anything":true})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"apply_requires_external_supervisor":true,"command":"vorlane-agent )"
                    R"(selfupdate-apply --supervisor launchd","error":"apply must run outside the )"
                    R"(request-serving agent","ok":false})");
  EXPECT_FALSE(a.bodyRead);
  Answer g = call(handleUpdateApply, "GET", "");
  EXPECT_EQ(g.status, 405);
  EXPECT_EQ(g.body, R"({"error":"POST only","ok":false})");
  Answer h = call(handleUpdateHealth, "HEAD", "");
  EXPECT_EQ(h.status, 405);
  EXPECT_EQ(h.body, R"({"error":"GET only","ok":false})");
  Answer ok = call(handleUpdateHealth, "GET", "");
  EXPECT_EQ(ok.status, 200);
  // Health reports the running version, 0.1.3 in the sandbox.
  EXPECT_NE(ok.body.find(R"("version":"0.1.3")"), std::string::npos);
}

TEST_F(UpdateRoutes, CheckComparesVersionTextsAndRecordsNothing) {
  struct Case {
    const char* version;
    bool available;
  } cases[] = {{"0.1.3", false}, {"0.1.2", true}, {"0.1.3-beta", true}, {"0.2.0", true}};
  for (const Case& c : cases) {
    box.writeManifest(c.version, {box.payload("bin/agent", "x")});
    Answer a = check(sourceBody());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::string(R"({"current_version":"0.1.3","manifest_version":")") +
                          c.version + R"(","ok":true,"update_available":)" +
                          (c.available ? "true" : "false") + "}");
  }
  // Checking over HTTP neither counts as a loop check nor writes a record or staging tree.
  EXPECT_EQ(status.snapshot().Checks, 0);
  EXPECT_FALSE(std::filesystem::exists(box.statePath()));
  EXPECT_FALSE(std::filesystem::exists(box.root() + "/.selfupdate-staging"));
}

TEST_F(UpdateRoutes, EngineErrorsAre400AndPassedUpOnes502) {
  // Engine refusals (bad signature, invalid JSON) answer 400. A source that cannot be fetched
  // answers 502.
  box.writeManifest("0.2.0", {box.payload("bin/agent", "x")}, "wrong-key");
  Answer bad = check(sourceBody());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"manifest signature verification failed","ok":false})");

  testing::writeFile(box.manifestPath(), "{not json");
  Answer garbled = check(sourceBody());
  EXPECT_EQ(garbled.status, 400);
  EXPECT_NE(garbled.body.find("manifest is not valid JSON: "), std::string::npos);

  const std::string missing = box.payloads() + "/absent.json";
  // The empty "manifest" falls back to "manifest_url", which names a file that does not exist.
  Answer gone = check(R"({"manifest":"","manifest_url":")" + missing + R"("})");
  EXPECT_EQ(gone.status, 502);
  EXPECT_NE(gone.body.find("no such file or directory"), std::string::npos) << gone.body;
  EXPECT_EQ(stage(R"({"manifest":")" + missing + R"("})").status, 502);
}

TEST_F(UpdateRoutes, OversizedManifestsAndNulBytesInPathsAre400WithNothingStaged) {
  // Sparse: reads as 256 MiB of zero bytes.
  const std::string huge = box.payloads() + "/huge.json";
  std::filesystem::create_directories(box.payloads());
  { std::ofstream(huge).flush(); }
  // A sparse 256 MiB file, well past the 16 MiB limit quoted in the message. Check and stage both
  // refuse it with the same body.
  std::filesystem::resize_file(huge, std::uintmax_t{256} << 20);
  const std::string tooLarge =
      R"({"error":"fetch manifest: larger than the limit of 16777216 bytes from )" + huge +
      R"(","ok":false})";
  EXPECT_EQ(check(R"({"manifest":")" + huge + R"("})").body, tooLarge);
  Answer refused = stage(R"({"manifest":")" + huge + R"("})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, tooLarge);

  // Signed and otherwise valid: the entry would be staged as "bin/agent" by the OS.
  using namespace std::string_literals;
  // The "s" literal keeps the embedded NUL in the path. The refusal shows it as \x00, with the
  // backslash JSON-escaped.
  box.writeManifest("0.1.4", {box.payload("bin/agent\0evil"s, "x")});
  const std::string unsafe =
      R"({"error":"file entry has an unsafe path (traversal/absolute): \"bin/agent\\x00evil\"",)"
      R"("ok":false})";
  for (const Answer& a : {check(sourceBody()), stage(sourceBody())}) {
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, unsafe);
  }
  // None of the refusals above counted a check or wrote anything to disk.
  EXPECT_EQ(status.snapshot().Checks, 0);
  EXPECT_FALSE(std::filesystem::exists(box.statePath()));
  EXPECT_FALSE(std::filesystem::exists(box.root() + "/.selfupdate-staging"));
}

TEST_F(UpdateRoutes, StageWritesTheTreeAndAnswersItsFiles) {
  // "bin/./agent" is answered and staged as "bin/agent", so the files list holds normalised paths.
  box.writeManifest("0.1.3", {box.payload("bin/./agent", "a"), box.payload("lib/x.dylib", "b")});
  Answer a = stage(sourceBody());
  ASSERT_EQ(a.status, 200) << a.body;
  std::optional<selfupdate::State> state = selfupdate::testing::readRecord(box.root());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Phase, "staged");
  EXPECT_EQ(a.body, R"({"files":["bin/agent","lib/x.dylib"],"ok":true,"staging_dir":")" +
                        state->StagingDir + R"(","version":"0.1.3"})");
  EXPECT_EQ(testing::readFile(state->StagingDir + "/lib/x.dylib"), "b");
}

TEST_F(UpdateRoutes, StageReplacesARestartPendingRecordAndRefusesCorruptPayloads) {
  testing::writeFile(
      box.statePath(),
      R"({"schema_version":1,"phase":"applied_restart_required","version":"0.1.3"})");
  box.writeManifest("0.1.4", {box.payload("bin/agent", "a")});
  // A record in phase applied_restart_required does not block staging from this route.
  ASSERT_EQ(stage(sourceBody()).status, 200);
  EXPECT_EQ(selfupdate::testing::readRecord(box.root())->Phase, "staged");

  selfupdate::ManifestFile entry = box.payload("bin/agent", "real");
  testing::writeFile(entry.URL, "evil");
  box.writeManifest("0.1.5", {entry});
  Answer tampered = stage(sourceBody());
  EXPECT_EQ(tampered.status, 400);
  EXPECT_EQ(tampered.body, R"({"error":"checksum mismatch for bin/agent: manifest says )" +
                               entry.SHA256 + ", downloaded file is " +
                               *selfupdate::sha256Hex("evil") +
                               R"( -- refusing to stage a corrupt/tampered payload","ok":false})");

  selfupdate::ManifestFile lost = box.payload("bin/agent", "x");
  std::filesystem::remove(lost.URL);
  box.writeManifest("0.1.5", {lost});
  Answer missing = stage(sourceBody());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"source file not found: )" + lost.URL + R"(","ok":false})");
  // Neither failed stage replaced the record: it still names the 0.1.4 that staged successfully.
  EXPECT_EQ(selfupdate::testing::readRecord(box.root())->Version, "0.1.4");
}

TEST_F(UpdateRoutes, StatusBeforeAnythingIsAllNullsAndAnswersEveryMethod) {
  // An environment where every lookup returns nothing yields the defaults shown below: disabled,
  // stable channel, a 21600-second interval, empty target, and no trust key.
  cfg = configFromEnvironment([](std::string_view) { return std::optional<std::string>(); });
  const std::string r = box.root();
  const std::string want =
      R"({"auto_check":{"channel":"stable","checks":0,"enabled":false,"interval_s":21600,)"
      R"("last_check":null,"last_error":null,"manifest_url":null,"target":"",)"
      R"("trust_configured":false},"backup_root":")" +
      r + R"(/.selfupdate-backup","current_version":"0.1.3","ok":true,"root":")" + r +
      R"(","staging_root":")" + r + R"(/.selfupdate-staging","update_state":null})";
  // Status ignores the method and never reads the body; every verb gets the same 200.
  for (const char* method : {"GET", "POST", "PUT", "HEAD", "DELETE"}) {
    Answer a = statusOf(method);
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.body, want) << method;
    EXPECT_FALSE(a.bodyRead);
  }
}

TEST_F(UpdateRoutes, StatusReportsTheCheckRecordAndTheStateInFieldOrder) {
  cfg.selfupdateManifestURL = "https://updates.example/m.json";
  cfg.selfupdateIntervalS = 3600;
  // 1700000000999 ms is reported as last_check 1700000000, whole seconds.
  status.recordCheck(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999)),
      "manifest signature verification failed");
  box.writeManifest("0.1.4", {box.payload("bin/agent", "a")});
  ASSERT_EQ(stage(sourceBody()).status, 200);
  const std::string stateText = testing::readFile(box.statePath());

  Answer a = statusOf();
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(
                R"({"auto_check":{"channel":"stable","checks":1,"enabled":true,)"
                R"("interval_s":3600,"last_check":1700000000,"last_error":"manifest )"
                R"(signature verification failed","manifest_url":"https://updates.example/m.json",)"
                R"("target":"macos-arm64","trust_configured":true},)"),
            std::string::npos)
      << a.body;
  // The state file's text is embedded as update_state at the end of the body.
  EXPECT_TRUE(a.body.ends_with(R"(,"update_state":)" + stateText + "}")) << a.body;
  // The configured key must never appear in the status answer.
  EXPECT_EQ(a.body.find(testing::kTestKey), std::string::npos);
}

// A record that exists but cannot be read is reported as such, never as no record.
TEST_F(UpdateRoutes, StatusSaysWhyARecordCannotBeRead) {
  testing::writeFile(box.statePath(), "not json");
  Answer a = statusOf();
  ASSERT_EQ(a.status, 200);
  // The unreadable record gives update_state null plus an update_state_error naming the file and
  // why it cannot be read.
  const std::string prefix = R"(,"update_state":null,"update_state_error":"update state )" +
                             box.statePath() + " cannot be read: ";
  EXPECT_NE(a.body.find(prefix), std::string::npos) << a.body;
  EXPECT_TRUE(a.body.ends_with("\"}")) << a.body;
}

}  // namespace
}  // namespace vorlane::agent
