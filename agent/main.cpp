// vorlane-agent: a desktop agent for the host application, as a one-shot command-line
// tool or as a loopback HTTP service.
#include "cli.h"
#include "startup.h"

int main(int argc, char** argv) {
  vorlane::agent::processStartup(argc > 0 ? argv[0] : nullptr);
  return vorlane::agent::runCommandLine(argc, argv);
}
