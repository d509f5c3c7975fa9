#include "http/message.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorlane::agent {
namespace {

// Lengths around each step of the packed form, and the first of repeated names winning.
TEST(HeaderFields, KeepEveryFieldWhole) {
  HeaderFields fields;
  std::vector<std::pair<std::string, std::string>> sent;
  for (std::size_t n : {0u, 1u, 127u, 128u, 16383u, 16384u, 70000u}) {
    sent.emplace_back("X-" + std::to_string(n), std::string(n, 'v'));
    sent.emplace_back(std::string(n, 'n'), "name of " + std::to_string(n));
  }
  sent.emplace_back("x-127", "later");
  for (const auto& [name, value] : sent) fields.add(name, value);
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fields.first(sent[i].first), sent[i].second);
  }
  EXPECT_EQ(fields.first("X-127"), std::string(127, 'v'));
  EXPECT_EQ(fields.first("missing"), std::nullopt);
}

// A field costs no more than it took on the wire, however small: "A:" and CRLF.
TEST(HeaderFields, EmptyFieldsCostNoMoreThanTheirBytes) {
  HeaderFields fields;
  for (int i = 0; i < 262000; ++i) fields.add("A", "");
  EXPECT_LE(fields.packedSize(), 262000u * 4);
  HttpRequest request;
  request.headers = std::move(fields);
  EXPECT_EQ(request.header("a"), "");
}

// A value the writer refuses (a non-finite number) is never answered with the caller's
// status and an empty body: 500 with the fixed body, whatever the handler had set.
TEST(WriteJSON, AnAnswerThatCannotBeEncodedIs500WithAFixedBody) {
  for (int status : {200, 409}) {
    HttpResponse res;
    res.setHeader("X-Vorlane-Identity", "Vorlane");
    writeJSONStatus(res, status,
                    json::Object{{"ok", true}, {"x", std::numeric_limits<double>::infinity()}});
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"error":"internal error","ok":false})");
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.header("X-Vorlane-Identity"), std::nullopt);
  }
  HttpResponse ok;
  writeJSON(ok, json::Object{{"ok", true}, {"x", 1.5}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true,"x":1.5})");
}

}  // namespace
}  // namespace vorlane::agent
