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

}  // namespace
}  // namespace lumora
