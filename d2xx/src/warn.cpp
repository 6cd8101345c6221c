#include "warn.h"

#include <mutex>
#include <set>

#include "diag/diag.h"

namespace qel::d2xx {

void WarnOnce(const std::string& line) {
  static std::mutex mu;
  static auto* said = new std::set<std::string>;  // never destroyed: called until exit
  std::lock_guard lock(mu);
  if (!said->insert(line).second) return;
  diag::Say(line);
}

}  // namespace qel::d2xx
