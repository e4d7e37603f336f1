/* SPDX-License-Identifier: MIT */
// The module's side of the loader's notifications: registration with the
// application framework while the module is loaded.
#pragma once

#include <cstdint>

#include "framework/extframe.h"

namespace bmpbinary {

// Called on every notification once the framework's raw hook and the run
// time's static initialisation have run (on attach) or before the run time's
// termination and the raw hook (on detach). Returns 1 to accept, 0 to refuse
// a process attach; every other notification returns 1.
int32_t ModuleEntry(ExtFrameInstance instance, uint32_t reason);

} // namespace bmpbinary
