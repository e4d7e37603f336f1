// SPDX-License-Identifier: MIT
// The framework's registry: one list of registered module records and one of
// library records, both intrusive, under one lock.
#include "framework/extframe.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

// Tracks which modules are loaded, what each one announced and which library records it holds.
// Entries gather on the pending lists, ExtFrameRawHook sets earlier ones aside, and
// ExtFrameInitModule moves the rest into the module's record and links it into the registry.
// Library records can then be constructed on it until ExtFrameTermModule releases them and clears
// the record. This lock guards the lists and the request counter, and the helpers that walk them
// expect the caller to hold it.
std::mutex registryLock;
ExtFrameModuleState currentState{};
ExtFrameModule* modules = nullptr;
ExtFrameLibrary* libraries = nullptr;
std::size_t allocationRequests = 0;

#if defined(EXTFRAME_TEST_HOOKS)
// Atomic because ExtFrameSetFaults stores it without taking the registry lock.
std::atomic<std::uint32_t> faults{0};

bool HasFault(std::uint32_t fault) {
    return (faults.load() & fault) != 0;
}
#else
// A released framework injects nothing.
constexpr bool HasFault(std::uint32_t) {
    return false;
}
#endif

void Push(ExtFrameEntry** head, ExtFrameEntry* entry) {
    entry->next = *head;
    *head = entry;
}

std::size_t Length(const ExtFrameEntry* entry) {
    std::size_t n = 0;
    for (; entry != nullptr; entry = entry->next) {
        ++n;
    }
    return n;
}

// Unlinks the record before clearing it, since clearing also wipes its next pointer. The type and
// factory entries are not freed: they belong to whoever announced them.
void Unregister(ExtFrameModule* module) {
    for (ExtFrameModule** link = &modules; *link != nullptr; link = &(*link)->next) {
        if (*link == module) {
            *link = module->next;
            break;
        }
    }
    // The storage is the module's and may be initialised again by a later load.
    *module = ExtFrameModule{};
}

// Releases the library records that match, keeping the others in order.
template <typename Match> void ReleaseLibraries(Match match) {
    // link points at the pointer that leads to the current record, so the head needs no special
    // case. With A, B, C and a match on B, A's next becomes C and link stays put, so C is tested
    // next.
    ExtFrameLibrary** link = &libraries;
    while (*link != nullptr) {
        ExtFrameLibrary* library = *link;
        if (match(library)) {
            *link = library->next;
            // The record was built by placement new in malloc storage, hence a destructor call and
            // free instead of delete.
            library->~ExtFrameLibrary();
            std::free(library);
        } else {
            link = &library->next;
        }
    }
}

ExtFrameModuleInfo DescribeModule(const ExtFrameModule* module) {
    ExtFrameModuleInfo info{};
    info.instance = module->instance;
    info.types = Length(module->types);
    info.factories = Length(module->factories);
    for (const ExtFrameLibrary* library = libraries; library != nullptr; library = library->next) {
        if (library->module == module) {
            // System libraries count in both totals: three records, one of them system, give 3 and
            // 1.
            ++info.libraries;
            info.systemLibraries += library->system != 0 ? 1 : 0;
        }
    }
    return info;
}

} // namespace

extern "C" {

ExtFrameModuleState* ExtFrameCurrentModuleState(void) {
    return &currentState;
}

void ExtFrameAddType(ExtFrameEntry* entry) {
    std::lock_guard lock(registryLock);
    Push(&currentState.pendingTypes, entry);
}

void ExtFrameAddFactory(ExtFrameEntry* entry) {
    std::lock_guard lock(registryLock);
    Push(&currentState.pendingFactories, entry);
}

int32_t ExtFrameRawHook(ExtFrameInstance, uint32_t reason) {
    if (reason == EXTFRAME_PROCESS_ATTACH) {
        std::lock_guard lock(registryLock);
        // The pending lists are emptied after the move; otherwise the module would also take
        // entries announced before its load.
        currentState.savedTypes = currentState.pendingTypes;
        currentState.savedFactories = currentState.pendingFactories;
        currentState.pendingTypes = nullptr;
        currentState.pendingFactories = nullptr;
    }
    return 1;
}

int32_t ExtFrameInitModule(ExtFrameModule* module, ExtFrameInstance instance) {
    std::lock_guard lock(registryLock);
    // This swap comes before the checks so that a refused call restores the parked lists too. If P
    // was pending before the load and the module pushed a then b, it takes b, a and P is pending
    // again.
    ExtFrameEntry* types = currentState.pendingTypes;
    ExtFrameEntry* factories = currentState.pendingFactories;
    currentState.pendingTypes = currentState.savedTypes;
    currentState.pendingFactories = currentState.savedFactories;
    currentState.savedTypes = nullptr;
    currentState.savedFactories = nullptr;

    if (module == nullptr || instance == nullptr || HasFault(EXTFRAME_FAULT_INIT_MODULE)) {
        return 0;
    }
    // A registered record must not be linked again: if it were the head, its next would point to
    // itself and walks of the list would not end.
    if (module->registered != 0) {
        return module->instance == instance ? 1 : 0;
    }
    module->instance = instance;
    module->types = types;
    module->factories = factories;
    module->registered = 1;
    module->next = modules;
    modules = module;
    return 1;
}

void* ExtFrameAllocateLibrary(void) {
    // The lock is held past malloc so that malloc is never a tail call: a heap
    // tracer then sees the framework, not the module that asked, as the caller.
    std::lock_guard lock(registryLock);
    // Counted before the outcome is known, so failed requests are included.
    ++allocationRequests;
    if (HasFault(EXTFRAME_FAULT_ALLOCATE_LIBRARY)) {
        return nullptr;
    }
    return std::malloc(sizeof(ExtFrameLibrary));
}

ExtFrameLibrary* ExtFrameConstructLibrary(void* storage, ExtFrameModule* module, int32_t system) {
    // Lets a caller pass on a failed allocation without testing it.
    if (storage == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(registryLock);
    if (module == nullptr || module->registered == 0) {
        // Storage is consumed even on failure, so the caller must not free it again.
        std::free(storage);
        return nullptr;
    }
    auto* library = new (storage) ExtFrameLibrary{module, system != 0 ? 1 : 0, libraries};
    libraries = library;
    return library;
}

void ExtFrameTermModule(ExtFrameModule* module, int32_t all) {
    std::lock_guard lock(registryLock);
    if (all != 0) {
        ReleaseLibraries([](const ExtFrameLibrary*) { return true; });
        // Each pass removes the head, so the loop ends with an empty registry. The module argument
        // is not used here and may be null.
        while (modules != nullptr) {
            Unregister(modules);
        }
        return;
    }
    // Clearing a record zeroes registered, which makes a second call for it harmless.
    if (module == nullptr || module->registered == 0) {
        return;
    }
    ReleaseLibraries(
        [module](const ExtFrameLibrary* library) { return library->module == module; });
    Unregister(module);
}

void ExtFrameGetStatistics(ExtFrameStatistics* statistics) {
    std::lock_guard lock(registryLock);
    ExtFrameStatistics s{};
    for (const ExtFrameModule* module = modules; module != nullptr; module = module->next) {
        ++s.modules;
    }
    for (const ExtFrameLibrary* library = libraries; library != nullptr; library = library->next) {
        ++s.libraries;
    }
    s.allocationRequests = allocationRequests;
    *statistics = s;
}

size_t ExtFrameListModules(ExtFrameModuleInfo* out, size_t capacity) {
    std::lock_guard lock(registryLock);
    std::size_t n = 0;
    for (const ExtFrameModule* module = modules; module != nullptr; module = module->next, ++n) {
        // Counting goes on past capacity: with three modules and room for two, two are written and
        // 3 is returned. A capacity of 0 just asks for the count, and out is then not touched.
        if (n < capacity) {
            out[n] = DescribeModule(module);
        }
    }
    return n;
}

int32_t ExtFrameFindModule(ExtFrameInstance instance, ExtFrameModuleInfo* info) {
    std::lock_guard lock(registryLock);
    for (const ExtFrameModule* module = modules; module != nullptr; module = module->next) {
        if (module->instance == instance) {
            if (info != nullptr) {
                *info = DescribeModule(module);
            }
            return 1;
        }
    }
    return 0;
}

#if defined(EXTFRAME_TEST_HOOKS)
void ExtFrameSetFaults(uint32_t newFaults) {
    faults.store(newFaults);
}
#endif

} // extern "C"
