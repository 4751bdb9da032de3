#include <gtest/gtest.h>

#include "storage/storage_uri.h"

namespace lumora {
namespace {

TEST(StorageUri, ResolvesPlainPathsAndFileUris) {
  struct Case {
    std::string uri, path;
  } cases[] = {
      {"db", "db"},
      {"/tmp/db", "/tmp/db"},
      {"relative/dir", "relative/dir"},
      {"file:/tmp/x", "file:/tmp/x"},  // no authority: a plain path
      {"file:///tmp/db", "/tmp/db"},
      {"file://localhost/tmp/db", "/tmp/db"},
      {"file:///tmp/with%20space/x%41", "/tmp/with space/xA"},
  };
  for (const auto& c : cases) {
    auto r = resolve_storage_uri(c.uri);
    // The streamed error text is evaluated only when the assertion fails, that is, when r holds an
    // error.
    ASSERT_TRUE(r.has_value()) << c.uri << ": " << r.error().message;
    EXPECT_EQ(*r, c.path) << c.uri;
  }
}

TEST(StorageUri, RefusesCloudAndForeignHosts) {
  const std::string cloud =
      "gs:// and az:// cloud storage are not yet supported. Use s3:// (requires the `cloud` "
      "feature) or a local path.";
  struct Case {
    std::string uri, message;
  } cases[] = {
      {"gs://bucket/db", cloud},
      {"az://container/db", cloud},
      {"file://otherhost/db", "Invalid file URI path"},
      {"file://", "Invalid file URI path"},
      // A NUL would cut the path short at the first system call.
      {"file:///tmp/db%00/../x", "Invalid file URI path"},
  };
  for (const auto& c : cases) {
    auto r = resolve_storage_uri(c.uri);
    ASSERT_FALSE(r.has_value()) << c.uri;
    EXPECT_EQ(r.error().message, c.message) << c.uri;
  }
  auto s3 = resolve_storage_uri("s3://bucket/db");
  ASSERT_FALSE(s3.has_value());
  EXPECT_NE(s3.error().message.find("`cloud` feature"), std::string::npos);
  auto bad = resolve_storage_uri("file://[bad/x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("invalid URI"), std::string::npos);
}

TEST(StorageUri, PercentDecodingMatchesTheResolver) {
  EXPECT_TRUE(is_file_uri("file:///x"));
  EXPECT_TRUE(is_file_uri("file://"));
  // Without the two slashes there is no authority, so this is not a file URI and resolves as a
  // plain path.
  EXPECT_FALSE(is_file_uri("file:/x"));
  EXPECT_FALSE(is_file_uri("/tmp/file://x"));
  // Encoded dots and slashes are decoded into the path rather than refused: a%2F..%2Fb resolves to
  // /base/a/../b.
  for (std::string name : {"%2e%2e", "a%2F..%2Fb", "my%20db", "x%41", "plain"}) {
    auto resolved = resolve_storage_uri("file:///base/" + name);
    ASSERT_TRUE(resolved.has_value()) << name;
    EXPECT_EQ(*resolved, "/base/" + percent_decode(name)) << name;
  }
  EXPECT_EQ(percent_decode("%2e%2E"), "..");
  EXPECT_EQ(percent_decode("a%2Fb"), "a/b");
}

}  // namespace
}  // namespace lumora
