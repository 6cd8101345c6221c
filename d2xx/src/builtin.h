// The backends the front registers by itself at first use, in search order.
#pragma once

#include <memory>
#include <vector>

#include "d2xx/backend.h"

namespace qel::d2xx {

std::vector<std::shared_ptr<Backend>> BuiltinBackends();

}  // namespace qel::d2xx
