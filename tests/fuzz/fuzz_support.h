// What the fuzz targets share.
#pragma once

#include <cstdlib>

// The harness's own loops and checks carry no coverage hooks: they guide nothing, and traced
// they cost more than the code they check.
#define QEL_HARNESS __attribute__((no_sanitize("coverage")))

namespace qel::fuzz {

// A broken invariant ends the run, and libFuzzer keeps the input.
QEL_HARNESS inline void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace qel::fuzz
