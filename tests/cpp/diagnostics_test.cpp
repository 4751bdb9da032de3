// DiagnosticCapture: lines go to the innermost capture alive on the thread
// that prints them, and to standard error otherwise.
#include "util/diagnostics.h"

#include <gtest/gtest.h>

#include <thread>

namespace lumora {
namespace {

TEST(DiagnosticCapture, TakesTheLinesOfItsThreadWhileAlive) {
  testing::internal::CaptureStderr();
  {
    DiagnosticCapture outer;
    print_diagnostic("first\n");
    {
      DiagnosticCapture inner;
      print_diagnostic("WARNING: second\n");
      EXPECT_EQ(inner.lines(), std::vector<std::string>{"WARNING: second"});
    }
    // Printed on another thread: not this thread's capture.
    std::thread([] { print_diagnostic("elsewhere\n"); }).join();
    print_diagnostic("third\n");
    EXPECT_EQ(outer.lines(), (std::vector<std::string>{"first", "third"}));
  }
  print_diagnostic("after\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "elsewhere\nafter\n");
}

}  // namespace
}  // namespace lumora
