#include "warn.h"

#include <set>

#include "diag/diag.h"
#include "sync/thread_annotations.h"

namespace qel::d2xx {

void WarnOnce(const std::string& line) {
  static sync::Mutex mu;
  static auto* said = new std::set<std::string>;  // never destroyed: called until exit
  sync::MutexLock lock(mu);
  if (!said->insert(line).second) return;
  diag::Say(line);
}

}  // namespace qel::d2xx
