#include "startup.h"

#include "config.h"
#include "desktop/key_tables.h"
#include "exe_path.h"

namespace vorlane::agent {

void processStartup(const char* argv0) {
  desktop::initKeyTables();
  initConfig();
  captureStartup(argv0);
}

}  // namespace vorlane::agent
