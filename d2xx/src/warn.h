// One line on standard error for what the operator or developer must fix, each line only once
// per run: the search retries every few milliseconds and must not flood the terminal.
#pragma once

#include <string>

namespace qel::d2xx {

// Prints "qel-loader: <line>" unless exactly this line was printed before.
void WarnOnce(const std::string& line);

}  // namespace qel::d2xx
