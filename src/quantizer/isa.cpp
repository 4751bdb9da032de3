#include "quantizer/isa.h"

#include <cpuid.h>

namespace lumora::kernels {

namespace {

struct Features {
  bool avx2 = false;
  bool avx512 = false;
};

// Read from cpuid directly (both compilers' <cpuid.h>) rather than through
// __builtin_cpu_supports, which clang does not offer for every feature
// named here (F16C). A unit counts only when the operating system also
// saves its registers on a context switch (XCR0, read with XGETBV).
Features detect() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return {};
  const bool fma = ecx & (1u << 12), popcnt = ecx & (1u << 23), osxsave = ecx & (1u << 27),
             avx = ecx & (1u << 28), f16c = ecx & (1u << 29);
  if (!osxsave || !avx) return {};
  unsigned xcr0 = 0;  // the low half is all that is needed
  __asm__("xgetbv" : "=a"(xcr0) : "c"(0) : "edx");
  const bool ymm_saved = (xcr0 & 0x6u) == 0x6u;    // SSE and AVX state
  const bool zmm_saved = (xcr0 & 0xE6u) == 0xE6u;  // and opmask, ZMM0-15 upper, ZMM16-31
  if (__get_cpuid_max(0, nullptr) < 7) return {};
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool bmi = ebx & (1u << 3), avx2 = ebx & (1u << 5), bmi2 = ebx & (1u << 8),
             avx512f = ebx & (1u << 16), avx512dq = ebx & (1u << 17), avx512bw = ebx & (1u << 30),
             avx512vl = ebx & (1u << 31), avx512vbmi = ecx & (1u << 1), avx512vnni = ecx & (1u << 11);
  Features f;
  f.avx2 = ymm_saved && avx2 && fma && f16c && bmi && bmi2 && popcnt;
  f.avx512 = f.avx2 && zmm_saved && avx512f && avx512bw && avx512dq && avx512vl && avx512vbmi && avx512vnni;
  return f;
}

const Features& features() {
  static const Features f = detect();
  return f;
}

}  // namespace

bool isa_available(Isa isa) {
  switch (isa) {
    case Isa::Portable: return true;
    case Isa::Avx2: return features().avx2;
    case Isa::Avx512: return features().avx512;
  }
  return false;
}

Isa runnable(Isa requested) {
  if (requested == Isa::Avx512 && !isa_available(Isa::Avx512)) requested = Isa::Avx2;
  if (requested == Isa::Avx2 && !isa_available(Isa::Avx2)) requested = Isa::Portable;
  return requested;
}

Isa best_isa() {
  static const Isa best = runnable(Isa::Avx512);
  return best;
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Portable: return "portable";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
  }
  return "unknown";
}

}  // namespace lumora::kernels
