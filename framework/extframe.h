/* SPDX-License-Identifier: MIT */
/*
 * extframe: a small application framework with which extension modules
 * register when they are loaded and from which they unregister when they are
 * unloaded. One copy of the framework lives in a process; the host and every
 * extension module link the same shared library, so they all see the same
 * registry.
 *
 * An extension module keeps one ExtFrameModule record (zero-initialised, so
 * that it needs no constructor) and, on the loader's notifications:
 *   attach: ExtFrameRawHook, its own static initialisation, ExtFrameInitModule,
 *           then a library record from ExtFrameAllocateLibrary constructed with
 *           ExtFrameConstructLibrary;
 *   detach: ExtFrameTermModule, its own static termination, ExtFrameRawHook.
 * Every function is safe to call from any thread.
 */
#ifndef EXTFRAME_H
#define EXTFRAME_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(EXTFRAME_BUILDING)
#define EXTFRAME_API __declspec(dllexport)
#else
#define EXTFRAME_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define EXTFRAME_API __attribute__((visibility("default")))
#else
#define EXTFRAME_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The reasons the loader gives a module's entry. Any other value is a thread
 * notification. */
#define EXTFRAME_PROCESS_DETACH 0u
#define EXTFRAME_PROCESS_ATTACH 1u
#define EXTFRAME_THREAD_ATTACH 2u
#define EXTFRAME_THREAD_DETACH 3u

/* A module's instance handle: the address at which the loader mapped it. */
typedef void* ExtFrameInstance;

/* Something a module's static initialisers announce to the framework: a type
 * it implements or a factory it offers. Owned by whoever announces it. */
typedef struct ExtFrameEntry {
    const char* name;
    struct ExtFrameEntry* next;
} ExtFrameEntry;

/*
 * The framework's state for the current module, which extension modules share
 * with the host that loads them. Static initialisers push onto the two pending
 * lists; ExtFrameRawHook parks the lists a module finds there in the saved
 * fields so that what its own initialisers push can be told apart, and
 * ExtFrameInitModule hands those to the module and puts the parked lists back.
 */
typedef struct ExtFrameModuleState {
    ExtFrameEntry* pendingTypes;
    ExtFrameEntry* pendingFactories;
    ExtFrameEntry* savedTypes;
    ExtFrameEntry* savedFactories;
} ExtFrameModuleState;

/* One extension module's record. Its fields are the framework's; a module
 * only provides the storage, zero-initialised, and passes its address. */
typedef struct ExtFrameModule {
    ExtFrameInstance instance;
    ExtFrameEntry* types;
    ExtFrameEntry* factories;
    struct ExtFrameModule* next; /* in the registry */
    int32_t registered;
} ExtFrameModule;

/* A library record: puts a module's types and factories on the framework's
 * search path. Created and released by the framework alone. */
typedef struct ExtFrameLibrary {
    ExtFrameModule* module;
    int32_t system;
    struct ExtFrameLibrary* next;
} ExtFrameLibrary;

/* The state that ExtFrameRawHook and the pending lists work on. */
EXTFRAME_API ExtFrameModuleState* ExtFrameCurrentModuleState(void);

/* Announces an entry from a static initialiser. */
EXTFRAME_API void ExtFrameAddType(ExtFrameEntry* entry);
EXTFRAME_API void ExtFrameAddFactory(ExtFrameEntry* entry);

/* Runs before a module's own static initialisation on attach, and after its
 * termination on detach. On attach it parks the pending lists; otherwise it
 * does nothing. Always returns 1. */
EXTFRAME_API int32_t ExtFrameRawHook(ExtFrameInstance instance, uint32_t reason);

/* Initialises and registers a module's record: the module takes what its
 * static initialisers announced since the raw hook, and the parked lists are
 * put back either way. Returns 1, or 0 (registering nothing) when instance is
 * null or the record is registered under another instance. Initialising a
 * record that is already registered under the same instance returns 1. */
EXTFRAME_API int32_t ExtFrameInitModule(ExtFrameModule* module, ExtFrameInstance instance);

/* Storage for one library record, or null when there is none. */
EXTFRAME_API void* ExtFrameAllocateLibrary(void);

/* Constructs a library record in storage from ExtFrameAllocateLibrary, for a
 * registered module; system is nonzero for the framework's own libraries.
 * Returns the record, or null (releasing the storage) when the module is not
 * registered. */
EXTFRAME_API ExtFrameLibrary* ExtFrameConstructLibrary(void* storage, ExtFrameModule* module,
                                                       int32_t system);

/* Unregisters a module and releases its library records. With all nonzero,
 * every library record of every module goes too and every module is
 * unregistered (a host shutting down). A record that is not registered is left
 * alone. */
EXTFRAME_API void ExtFrameTermModule(ExtFrameModule* module, int32_t all);

/* What a host can ask about the registry. */
typedef struct ExtFrameModuleInfo {
    ExtFrameInstance instance;
    size_t libraries;       /* library records constructed on the module */
    size_t systemLibraries; /* of which system libraries */
    size_t types;
    size_t factories;
} ExtFrameModuleInfo;

typedef struct ExtFrameStatistics {
    size_t modules;            /* registered now */
    size_t libraries;          /* library records alive now */
    size_t allocationRequests; /* calls of ExtFrameAllocateLibrary so far */
} ExtFrameStatistics;

EXTFRAME_API void ExtFrameGetStatistics(ExtFrameStatistics* statistics);

/* Writes up to capacity registered modules, most recently registered first,
 * and returns how many are registered. */
EXTFRAME_API size_t ExtFrameListModules(ExtFrameModuleInfo* modules, size_t capacity);

/* Returns 1 and fills *info (if given) when a module with this instance handle
 * is registered, 0 otherwise. */
EXTFRAME_API int32_t ExtFrameFindModule(ExtFrameInstance instance, ExtFrameModuleInfo* info);

/* Test switches: faults the framework injects until they are cleared. Only
 * a test build (EXTFRAME_TEST_HOOKS) has ExtFrameSetFaults; the installed
 * library neither exports it nor injects anything. */
#define EXTFRAME_FAULT_INIT_MODULE 1u      /* ExtFrameInitModule reports failure */
#define EXTFRAME_FAULT_ALLOCATE_LIBRARY 2u /* ExtFrameAllocateLibrary returns null */
#if defined(EXTFRAME_TEST_HOOKS)
EXTFRAME_API void ExtFrameSetFaults(uint32_t faults);
#endif

#ifdef __cplusplus
}
#endif

#endif /* EXTFRAME_H */
