/*
 * Checks that load_components reads every component's files before any load runs, runs the loads
 * in component order, and returns the same first error that opening the components one at a time,
 * files then load for each, would meet. Each case names which step of a, b and c fails.
 * FakeComponent records every step in a shared StepRecorder, and the test splits that record into
 * file reads and loads. The callback passed beside the components must have run before the call
 * returns, even when loading fails.
 */
#include "engine/component_loading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/manifest.h"
#include "storage/storage_backend.h"

namespace lumora {
namespace {

// Records the steps it is called for, and fails the ones it is told to.
class StepRecorder {
 public:
  // Locked so that steps recorded from more than one thread are not lost.
  void add(std::string step) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(std::move(step));
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> steps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

class FakeComponent : public SlotComponent {
 public:
  // fail_files makes load_files fail and fail_load makes load fail; each step is recorded before
  // its failure is returned.
  FakeComponent(std::string name, StepRecorder& log, bool fail_files, bool fail_load)
      : name_(std::move(name)), log_(log), fail_files_(fail_files), fail_load_(fail_load) {}
  std::string_view name() const override { return name_; }
  Status load_files(ComponentContext&) override {
    log_.add(name_ + ".files");
    if (fail_files_) return fail(name_ + ": damaged file");
    return {};
  }
  Status load(ComponentContext&) override {
    log_.add(name_ + ".load");
    if (fail_load_) return fail(name_ + ": cannot load");
    return {};
  }

 private:
  std::string name_;
  StepRecorder& log_;
  bool fail_files_, fail_load_;
};

struct Case {
  const char* name;
  // Per component a, b, c: which step fails ('f' load_files, 'l' load, '-' none).
  const char* failing;
  std::optional<std::string> error;
  std::vector<std::string> loads;  // the loads that ran, in order
};

TEST(ComponentLoading, FirstErrorIsTheOneAOneByOneOpenWouldMeet) {
  // For "lf-", a one-by-one open meets a's failed load before b's damaged file, so a's error wins
  // and no later load runs. For "-f-", b's damaged file stops b's own load and c's, which leaves
  // only a.load.
  const Case cases[] = {
      {"all load", "---", std::nullopt, {"a.load", "b.load", "c.load"}},
      {"an earlier load before a later file", "lf-", "a: cannot load", {"a.load"}},
      {"an earlier file before a later file", "ff-", "a: damaged file", {}},
      {"a file stops its own load and the later ones", "-f-", "b: damaged file", {"a.load"}},
      {"a load stops the later ones", "-l-", "b: cannot load", {"a.load", "b.load"}},
      {"the last file", "--f", "c: damaged file", {"a.load", "b.load"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRecorder log;
    FakeComponent a("a", log, c.failing[0] == 'f', c.failing[0] == 'l');
    FakeComponent b("b", log, c.failing[1] == 'f', c.failing[1] == 'l');
    FakeComponent cc("c", log, c.failing[2] == 'f', c.failing[2] == 'l');
    SlotComponent* components[] = {&a, &b, &cc};
    // The fake components read nothing from this directory; the backend and manifest are there
    // only to fill the context.
    const std::string dir = "/nonexistent";
    LocalBackend backend(dir);
    Manifest manifest;
    std::optional<AnalyzerConfig> analyzer;
    ComponentContext ctx{dir, backend, manifest, analyzer, [] { return Status{}; }};
    std::atomic<bool> beside_ran = false;
    Status st = load_components(components, ctx, [&] { beside_ran = true; });

    EXPECT_TRUE(beside_ran.load());  // finished before the call returns, even after a failure
    if (c.error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, *c.error);
    } else {
      EXPECT_TRUE(st.has_value());
    }
    // Every component's files were read, each before any load ran.
    const std::vector<std::string> steps = log.steps();
    std::vector<std::string> files, loads;
    for (const auto& s : steps) {
      // A file step recorded after any load would mean loading began before every file had been
      // read.
      if (s.ends_with(".files")) {
        EXPECT_TRUE(loads.empty()) << s << " after a load";
        files.push_back(s);
      } else {
        loads.push_back(s);
      }
    }
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(loads, c.loads);
  }
}

}  // namespace
}  // namespace lumora
