// Which code the search runs: the one place that asks the CPU what it can execute. Each
// engine is a filter and a line-break counter; every engine the CPU supports can be
// chosen by name (the tests run each), and seAuto takes the fastest. The answer is asked
// once per process.
#include <stdexcept>

#include "inspection/scan_internal.h"

namespace pagesentry {

namespace {

struct CpuFeatures {
  bool popcnt = false;
  bool avx2 = false;
  bool avx512 = false;  // AVX-512 F, BW and VBMI
};

CpuFeatures Detect() {
  CpuFeatures cpu;
#if defined(__x86_64__)
  __builtin_cpu_init();
  cpu.popcnt = __builtin_cpu_supports("popcnt");
  // The vector engines also use POPCNT, BMI1 and BMI2, which every CPU with AVX2 has.
  const bool bmi = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  cpu.avx2 = cpu.popcnt && bmi && __builtin_cpu_supports("avx2");
  cpu.avx512 = cpu.popcnt && bmi && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
#endif
  return cpu;
}

const CpuFeatures& Cpu() {
  static const CpuFeatures cpu = Detect();
  return cpu;
}

TScanEngine Fastest() {
  const CpuFeatures& cpu = Cpu();
  return cpu.avx512 ? TScanEngine::seAvx512
         : cpu.avx2 ? TScanEngine::seAvx2
         : cpu.popcnt ? TScanEngine::sePopcount
                      : TScanEngine::sePortable;
}

}  // namespace

bool ScanEngineSupported(TScanEngine engine) {
  switch (engine) {
    case TScanEngine::seAuto:
    case TScanEngine::sePortable:
      return true;
    case TScanEngine::sePopcount:
      return Cpu().popcnt;
    case TScanEngine::seAvx2:
      return Cpu().avx2;
    case TScanEngine::seAvx512:
      return Cpu().avx512;
  }
  return false;
}

namespace scan {

EnginePath PathFor(TScanEngine engine) {
  if (engine == TScanEngine::seAuto) engine = Fastest();
  if (!ScanEngineSupported(engine)) {
    throw std::invalid_argument("scan engine not supported by this CPU");
  }
  switch (engine) {
#if defined(__x86_64__)
    case TScanEngine::seAvx512:
      return {FilterAvx512, CountLineBreaksAvx512};
    case TScanEngine::seAvx2:
      return {FilterAvx2, CountLineBreaksAvx2};
    case TScanEngine::sePopcount:
      return {FilterPortable, CountLineBreaksPopcnt};
#endif
    default:
      return {FilterPortable, CountLineBreaksPortable};
  }
}

}  // namespace scan

}  // namespace pagesentry
