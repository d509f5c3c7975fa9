// Run-time symbol lookup over the simulation's own table (non-Apple builds only). The
// bridge writes dlsym(RTLD_DEFAULT, name) and dlerror() as on the Mac; here those names
// answer from the symbols the simulated frameworks export, so a test can remove one
// (sim::removeSymbol) and see the lookup fail with a loader message.
//  - vorl_sim_dlsym answers NULL for an unknown or removed name and sets the error text;
//  - vorl_sim_dlerror answers the text of the last failed lookup on this thread once,
//    then NULL, as the real loader does.
#ifndef VORLANE_NATIVE_MACSIM_DL_H
#define VORLANE_NATIVE_MACSIM_DL_H

#include <dlfcn.h>

#ifdef __cplusplus
extern "C" {
#endif

void* vorl_sim_dlsym(void* handle, const char* symbol);
char* vorl_sim_dlerror(void);

#ifdef __cplusplus
}
#endif

#define dlsym vorl_sim_dlsym
#define dlerror vorl_sim_dlerror

#endif
