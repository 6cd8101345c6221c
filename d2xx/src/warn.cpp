/*
 * Keeps every line already printed in one mutex-guarded set, so a repeat from any thread prints
 * nothing.
 */
#include "warn.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace qel::d2xx {

void WarnOnce(const std::string& line) {
  static std::mutex mu;
  static auto* said = new std::set<std::string>;  // never destroyed: called until exit
  std::lock_guard lock(mu);
  if (!said->insert(line).second) return;
  std::fprintf(stderr, "qel-loader: %s\n", line.c_str());
}

}  // namespace qel::d2xx
