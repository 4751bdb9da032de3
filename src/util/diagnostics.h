// Diagnostics for damage found while reading files at open: one line each on
// the standard error stream, flushed at once so that the line survives a
// crash that follows and shows up in order with the process's own output.
// The engine prints nothing else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumora {

// Writes `line`, which ends in a newline, to standard error, or hands it to
// the DiagnosticCapture alive on this thread.
void print_diagnostic(std::string_view line);

// While one is alive, the lines print_diagnostic is given on this thread are
// kept here instead of printed: a checker that only inspects a file reports
// what the reader found as its own result. Captures nest; the innermost wins.
class DiagnosticCapture {
 public:
  DiagnosticCapture();
  ~DiagnosticCapture();
  DiagnosticCapture(const DiagnosticCapture&) = delete;
  DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

  // The captured lines, without their newlines.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  friend void print_diagnostic(std::string_view line);
  DiagnosticCapture* outer_;
  std::vector<std::string> lines_;
};

}  // namespace lumora
