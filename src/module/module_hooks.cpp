// SPDX-License-Identifier: MIT
// Where the loader's notifications reach the module. The order on attach is
// the framework's raw hook, the run time's static initialisation, then
// ModuleEntry; on detach it is the reverse.
#include "engine/band_pool.h"
#include "module/module_entry.h"

#if defined(_WIN32)

#include <windows.h>

// The C run time has already run the static initialisers when it calls
// DllMain, and runs the terminators after it returns; the module has none of
// its own, so the raw hook may run here without changing the order above.
// Returning FALSE on attach makes LoadLibrary fail.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        ExtFrameRawHook(instance, reason);
    }
    const int32_t accepted = bmpbinary::ModuleEntry(instance, reason);
    if (reason == DLL_PROCESS_DETACH) {
        bmpbinary::ReleaseBandPool();
        ExtFrameRawHook(instance, reason);
    }
    return accepted != 0 ? TRUE : FALSE;
}

#else

#include <dlfcn.h>

namespace {

// The address at which the loader mapped the module, as a host finds it with
// dladdr on any of the module's symbols.
ExtFrameInstance ThisInstance() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ThisInstance), &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

// Prioritised constructors run before every unprioritised one, the static
// initialisers included; prioritised destructors run after every
// unprioritised one and after the run time's termination.
__attribute__((constructor(101))) void RunRawHookOnAttach() {
    ExtFrameRawHook(ThisInstance(), EXTFRAME_PROCESS_ATTACH);
}

// dlopen cannot be failed from here: a refused attach leaves the module
// loaded but unregistered, which a host sees through ExtFrameFindModule.
__attribute__((constructor)) void NotifyProcessAttach() {
    bmpbinary::ModuleEntry(ThisInstance(), EXTFRAME_PROCESS_ATTACH);
}

__attribute__((destructor)) void NotifyProcessDetach() {
    bmpbinary::ModuleEntry(ThisInstance(), EXTFRAME_PROCESS_DETACH);
    // The buffers kept between calls go with the module.
    bmpbinary::ReleaseBandPool();
}

__attribute__((destructor(101))) void RunRawHookOnDetach() {
    ExtFrameRawHook(ThisInstance(), EXTFRAME_PROCESS_DETACH);
}

} // namespace

#endif
