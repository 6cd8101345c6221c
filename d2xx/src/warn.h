// One line for what the operator or developer must fix (diag/diag.h says where it goes), each line
// only once per run: the search retries every few milliseconds and must not flood the terminal.
#pragma once

#include <string>

namespace qel::d2xx {

// Says "qel-loader: <line>" unless exactly this line was said before.
void WarnOnce(const std::string& line);

}  // namespace qel::d2xx
