/*
 * Asks the CPU which vector instruction sets it can run and hands out one shared, read-only
 * answer.
 */
#include "base/cpu_features.h"

namespace pagesentry {
namespace {

CpuFeatures Detect() {
  CpuFeatures cpu;
#if defined(__x86_64__)
  __builtin_cpu_init();
  cpu.popcnt = __builtin_cpu_supports("popcnt");
  const bool bmi = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  cpu.avx2 = cpu.popcnt && bmi && __builtin_cpu_supports("avx2");
  cpu.avx512 = cpu.popcnt && bmi && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
#endif
  return cpu;
}

}  // namespace

const CpuFeatures& Cpu() {
  // The first call runs Detect; C++ makes concurrent first callers wait until it is done.
  static const CpuFeatures cpu = Detect();
  return cpu;
}

}  // namespace pagesentry
