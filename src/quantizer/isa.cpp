#include "quantizer/isa.h"

namespace lumora::kernels {

namespace {

struct Features {
  bool avx2;
  bool avx512;
};

// __builtin_cpu_supports also checks that the operating system saves the
// wider register state (XGETBV), so a feature it reports can be used.
Features detect() {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                    __builtin_cpu_supports("f16c") && __builtin_cpu_supports("bmi") &&
                    __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512vl");
  return {avx2, avx512};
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
