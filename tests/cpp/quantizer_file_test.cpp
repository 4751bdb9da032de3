/*
 * Checks that saving a quantizer writes quantizer.bin both to the database directory and to a
 * storage backend, and that loading falls back to the backend when the local file is missing.
 * MemoryBackend keeps blobs in a map, so the test can inspect and clear what was stored.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/quantizer_file.h"
#include "quantizer/quantizer_state.h"
#include "test_support.h"
#include "util/file_io.h"

namespace lumora {
namespace {

using testing_support::TempDir;

// A backend that is not the database directory, as a remote store would be.
class MemoryBackend final : public StorageBackend {
 public:
  // Maps blob name to contents. put overwrites an existing blob, remove erases one, and get fails
  // for a missing name.
  std::map<std::string, std::string> blobs;
  Result<std::string> get(const std::string& name) override {
    auto it = blobs.find(name);
    if (it == blobs.end()) return fail("no such blob");
    return it->second;
  }
  Status put(const std::string& name, std::string_view bytes) override {
    blobs[name] = std::string(bytes);
    return {};
  }
  // list returns no names, rename always fails and is_local reports false.
  Result<std::vector<std::string>> list(const std::string&) override { return std::vector<std::string>{}; }
  Status remove(const std::string& name) override {
    blobs.erase(name);
    return {};
  }
  bool exists(const std::string& name) override { return blobs.count(name) > 0; }
  // map::at throws std::out_of_range for a missing name instead of returning an error.
  Result<uint64_t> size(const std::string& name) override { return blobs.at(name).size(); }
  Status rename(const std::string&, const std::string&) override { return fail("unsupported"); }
  bool is_local() const override { return false; }
};

// Runs three loads in turn: with the local file present, with it removed so the blob is fetched
// and the file recreated, and with both removed, which must report that the state was not found.
// The first load also checks that reserializing the loaded quantizer gives back the stored bytes.
TEST(QuantizerFile, SaveAndLoadThroughTheDirectoryAndTheBackend) {
  TempDir dir;
  MemoryBackend remote;
  ProdQuantizer q = ProdQuantizer::build(16, 4, 42, RotationKind::Dense, true);
  ASSERT_TRUE(save_quantizer_state(dir.path(), q, remote));
  std::string path = dir.file("quantizer.bin");
  auto local = read_file(path);
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, serialize_quantizer_state(q));
  EXPECT_EQ(remote.blobs.at("quantizer.bin"), *local);

  // The stored record is already rounded, so a loaded quantizer writes the
  // same bytes again.
  auto loaded = load_quantizer_state(dir.path(), remote);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(serialize_quantizer_state(*loaded), *local);

  // Missing locally: fetched from the backend and written back.
  ASSERT_TRUE(remove_file(path));
  loaded = load_quantizer_state(dir.path(), remote);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(path_exists(path));

  ASSERT_TRUE(remove_file(path));
  remote.blobs.clear();
  loaded = load_quantizer_state(dir.path(), remote);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Quantizer state not found");
}

}  // namespace
}  // namespace lumora
