// The texts of the inspection benchmarks (see bench_texts.cpp), shared by our rows and
// the peers' rows so that both search the very same buffers.
#pragma once

#include <string>

namespace pagesentry::bench {

const std::string& PatternFree();    // 100 MB, none of the patterns
const std::string& TypicalPage();    // 100 MB, 35 patterns early, one at the end
const std::string& RealisticPage();  // 100 MB, 29 patterns early, one at the end
const std::string& OnePage();        // ~40 KB
const std::string& TenKibPage();     // 10 KiB
const std::string& OneByte();        // 1 byte

}  // namespace pagesentry::bench
