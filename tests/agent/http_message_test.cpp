#include "http_message.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorlane::agent
