/*
 * Sends each diagnostic line to standard error, flushed at once, or to the innermost
 * DiagnosticCapture on the calling thread. Each capture's constructor pushes it and its destructor
 * pops it.
 */
#include "util/diagnostics.h"

#include <cstdio>

namespace lumora {

namespace {
thread_local DiagnosticCapture* current_capture = nullptr;
}  // namespace

DiagnosticCapture::DiagnosticCapture() : outer_(current_capture) { current_capture = this; }

DiagnosticCapture::~DiagnosticCapture() { current_capture = outer_; }

void print_diagnostic(std::string_view line) {
  if (current_capture != nullptr) {
    // Only one trailing newline is stripped before the line is stored.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    current_capture->lines_.emplace_back(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace lumora
