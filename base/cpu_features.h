// What the running CPU can execute: the one place that asks it, once per process. The
// scan engines and the line-break loops choose their vector code from this answer, and
// tests run every path it allows.
#pragma once

namespace pagesentry {

struct CpuFeatures {
  bool popcnt = false;
  bool avx2 = false;    // with POPCNT, BMI1 and BMI2, which every CPU with AVX2 has
  bool avx512 = false;  // AVX-512 F, BW and VBMI, with POPCNT, BMI1 and BMI2
};

// The running CPU's features (all false off x86-64). Thread-safe.
const CpuFeatures& Cpu();

}  // namespace pagesentry
