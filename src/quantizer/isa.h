// The instruction-set forms of the kernels and the one run-time choice
// among them.
//
// The extension is compiled for baseline x86-64 so that it imports on any
// x86-64 processor; only the kernel files (code_kernels.cpp, vector_ops.cpp,
// nibble_tables.cpp, level_dots.cpp, all in src/quantizer; the index and engine code calls them)
// hold code for wider units, each such function compiled with a target
// attribute and reached only after the processor reported the feature.
//
// Why hand-kept intrinsics twins rather than a per-target generator such as
// Highway: the kernels promise bit-identical results in every form (16
// interleaved lanes folded in one fixed tree, products rounded before they
// are added), which ties each form to an exact register layout: two 8-lane
// accumulators for AVX2, one 16-lane accumulator for AVX-512, plain arrays
// for the portable form. A generator whose vector width varies by target
// would have to be forced into that layout anyway, and would add a build
// dependency and a dispatch layer for about ten small functions. The twins
// are compared against the portable form by the tests on every form the
// machine can run.
#pragma once

namespace lumora::kernels {

// Portable: plain C++ for baseline x86-64 (SSE2), the reference form.
// Avx2: AVX2 with FMA, F16C, BMI2 and POPCNT (x86-64-v3 processors).
// Avx512: Avx2 plus AVX-512 F, BW, DQ and VL (x86-64-v4) with VNNI and VBMI
// (the byte dot products and permutes of level_dots; Ice Lake and later).
enum class Isa { Portable, Avx2, Avx512 };

// Whether this processor (and its operating system) can run the form.
bool isa_available(Isa isa);

// The widest available form; decided once per process.
Isa best_isa();

// The form a kernel call actually runs: the requested one, or the widest
// available below it. Every form gives the same results, so a request the
// processor cannot honour is served by a narrower one.
Isa runnable(Isa requested);

const char* isa_name(Isa isa);

}  // namespace lumora::kernels

// Target attributes for the SIMD forms; only the kernel files use them.
#define LUMORA_TARGET_AVX2 __attribute__((target("avx2,fma,f16c,bmi,bmi2,popcnt")))
#define LUMORA_TARGET_AVX512 \
  __attribute__((target("avx2,fma,f16c,bmi,bmi2,popcnt,avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx512vbmi")))
