// Which code the search runs, by what base/cpu_features.h says the CPU can execute. Each
// engine is a filter and a line-break counter; every engine the CPU supports can be
// chosen by name (the tests run each), and seAuto takes the fastest. The answer is asked
// once per process.
#include <stdexcept>

#include "base/cpu_features.h"
#include "inspection/scan_internal.h"

namespace pagesentry {

namespace {

TScanEngine Fastest() {
  const CpuFeatures& cpu = Cpu();
  return cpu.avx512   ? TScanEngine::seAvx512
         : cpu.avx2   ? TScanEngine::seAvx2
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
