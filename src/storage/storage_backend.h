// Named byte blobs rooted at one place.
//
// Persisted files are written into the database directory and handed to the
// backend under the same name; loaders fall back to the backend when a file
// is missing locally. The only implementation is LocalBackend, rooted at the
// database directory itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumora {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // Errors when the blob does not exist; call exists() to tell the cases apart.
  virtual Result<std::string> get(const std::string& name) = 0;
  // Creates missing parent directories, then creates or replaces the blob.
  virtual Status put(const std::string& name, std::string_view bytes) = 0;
  virtual Result<std::vector<std::string>> list(const std::string& prefix) = 0;
  // A missing blob is not an error.
  virtual Status remove(const std::string& name) = 0;
  virtual bool exists(const std::string& name) = 0;
  virtual Result<uint64_t> size(const std::string& name) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual bool is_local() const = 0;
};

class LocalBackend final : public StorageBackend {
 public:
  explicit LocalBackend(std::string root) : root_(std::move(root)) {}

  Result<std::string> get(const std::string& name) override;
  Status put(const std::string& name, std::string_view bytes) override;
  Result<std::vector<std::string>> list(const std::string& prefix) override;
  Status remove(const std::string& name) override;
  bool exists(const std::string& name) override;
  Result<uint64_t> size(const std::string& name) override;
  Status rename(const std::string& from, const std::string& to) override;
  bool is_local() const override { return true; }

  const std::string& root() const { return root_; }

 private:
  std::string path_of(const std::string& name) const;
  std::string root_;
};

}  // namespace lumora
