#include "desktop/window_server_lock.h"

namespace vorlane::desktop {

std::mutex& macWindowServerMu() {
  // Leaked on purpose: a request thread may still be capturing while the process exits.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

}  // namespace vorlane::desktop
