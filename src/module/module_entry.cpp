// SPDX-License-Identifier: MIT
#include "module/module_entry.h"

namespace bmpbinary {

namespace {

// Zero-initialised storage whose contents belong to the framework; being
// constant-initialised it adds no static object to the module.
ExtFrameModule extensionModule;

int32_t AttachProcess(ExtFrameInstance instance) {
    if (ExtFrameInitModule(&extensionModule, instance) == 0) {
        return 0;
    }
    // Without a library record the module is still registered; it only adds
    // nothing to the framework's search path. The framework releases the
    // record when the module is terminated.
    if (void* storage = ExtFrameAllocateLibrary(); storage != nullptr) {
        ExtFrameConstructLibrary(storage, &extensionModule, 0);
    }
    return 1;
}

} // namespace

int32_t ModuleEntry(ExtFrameInstance instance, uint32_t reason) {
    switch (reason) {
    case EXTFRAME_PROCESS_ATTACH:
        return AttachProcess(instance);
    case EXTFRAME_PROCESS_DETACH:
        ExtFrameTermModule(&extensionModule, 0);
        return 1;
    default:
        return 1;
    }
}

} // namespace bmpbinary
