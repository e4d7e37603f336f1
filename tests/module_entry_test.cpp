// SPDX-License-Identifier: MIT
// The module's entry called the way the loader calls it, in this process,
// against the framework's registry; and the framework's own rules.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "framework/extframe.h"
#include "module/module_entry.h"

namespace {

using bmpbinary::ModuleEntry;

// Any distinct non-null address serves as an instance handle here.
char moduleImage;
const ExtFrameInstance kInstance = &moduleImage;

// What the loader does on attach: the raw hook, the static initialisers (none
// here), then the entry.
int32_t Attach(ExtFrameInstance instance = kInstance) {
    // The hook comes before the entry because it moves whatever is already pending into the saved
    // lists. ModuleEntry's initialisation then finds just what was announced in between, which in
    // this process is nothing.
    ExtFrameRawHook(instance, EXTFRAME_PROCESS_ATTACH);
    return ModuleEntry(instance, EXTFRAME_PROCESS_ATTACH);
}

int32_t Detach(ExtFrameInstance instance = kInstance) {
    // Mirrors Attach: the entry runs first and the raw hook last. The entry's result is kept
    // across the hook call because that is the value the tests check.
    const int32_t result = ModuleEntry(instance, EXTFRAME_PROCESS_DETACH);
    ExtFrameRawHook(instance, EXTFRAME_PROCESS_DETACH);
    return result;
}

ExtFrameStatistics Statistics() {
    // Returns a snapshot by value, so a test can hold one from before a call and compare it with a
    // later one.
    ExtFrameStatistics s{};
    ExtFrameGetStatistics(&s);
    return s;
}

// Everything a notification could change, as text that diffs readably.
std::string DescribeFramework() {
    std::ostringstream text;
    const ExtFrameStatistics s = Statistics();
    text << "modules " << s.modules << ", libraries " << s.libraries << ", allocation requests "
         << s.allocationRequests << "\n";
    // Sized from the count taken just above, with nothing registering in between, so the listing
    // is not cut short.
    std::vector<ExtFrameModuleInfo> modules(s.modules);
    ExtFrameListModules(modules.data(), modules.size());
    for (const ExtFrameModuleInfo& m : modules) {
        text << "  " << m.instance << ": " << m.libraries << " libraries (" << m.systemLibraries
             << " system), " << m.types << " types, " << m.factories << " factories\n";
    }
    // These four are list heads printed as addresses. Swapping one head for another therefore
    // shows up as a difference even when the counts stay equal.
    const ExtFrameModuleState* state = ExtFrameCurrentModuleState();
    text << "state " << state->pendingTypes << " " << state->pendingFactories << " "
         << state->savedTypes << " " << state->savedFactories << "\n";
    return text.str();
}

class Entry : public testing::Test {
  protected:
    // The registry belongs to the process and outlives a test, so each test hands it back empty.
    // Faults are cleared first. Detach also runs after tests that have detached already or were
    // never attached, which the entry must tolerate.
    void TearDown() override {
        ExtFrameSetFaults(0);
        Detach();
        // Asks for everything to be terminated, naming no module. The assignment after it drops
        // pending and saved heads that may still point at ExtFrameEntry locals of the finished
        // test body.
        ExtFrameTermModule(nullptr, 1);
        *ExtFrameCurrentModuleState() = ExtFrameModuleState{};
    }
};

TEST_F(Entry, AttachRegistersWithOneNonSystemLibrary) {
    // The counts below are absolute, so a registration left over from another test would falsify
    // them.
    ASSERT_EQ(Statistics().modules, 0u);
    EXPECT_EQ(Attach(), 1);
    ExtFrameModuleInfo info{};
    ASSERT_EQ(ExtFrameFindModule(kInstance, &info), 1);
    EXPECT_EQ(info.instance, kInstance);
    EXPECT_EQ(info.libraries, 1u);
    EXPECT_EQ(info.systemLibraries, 0u);
    EXPECT_EQ(info.types, 0u) << "the module has no static objects to announce";
    EXPECT_EQ(info.factories, 0u);
    EXPECT_EQ(Statistics().modules, 1u);
    EXPECT_EQ(Statistics().libraries, 1u);
}

TEST_F(Entry, DetachAfterAttachLeavesNothingRegistered) {
    ASSERT_EQ(Attach(), 1);
    EXPECT_EQ(Detach(), 1);
    // A null info pointer asks just whether the instance is registered.
    EXPECT_EQ(ExtFrameFindModule(kInstance, nullptr), 0);
    EXPECT_EQ(Statistics().modules, 0u);
    EXPECT_EQ(Statistics().libraries, 0u) << "the library record outlived the module";

    // Loaded again, the module registers afresh from the same record.
    ASSERT_EQ(Attach(), 1);
    ExtFrameModuleInfo info{};
    ASSERT_EQ(ExtFrameFindModule(kInstance, &info), 1);
    EXPECT_EQ(info.libraries, 1u);
    EXPECT_EQ(Detach(), 1);
    EXPECT_EQ(Statistics().modules, 0u);
}

TEST_F(Entry, FailedInitialisationRefusesAndDoesNothingMore) {
    ExtFrameSetFaults(EXTFRAME_FAULT_INIT_MODULE);
    // The request counter is compared with a snapshot rather than with zero, since attaches in
    // earlier tests may already have raised it.
    const ExtFrameStatistics before = Statistics();
    EXPECT_EQ(Attach(), 0);
    const ExtFrameStatistics after = Statistics();
    EXPECT_EQ(after.modules, 0u);
    EXPECT_EQ(after.libraries, 0u);
    EXPECT_EQ(after.allocationRequests, before.allocationRequests)
        << "a library record was asked for after the refusal";
    EXPECT_EQ(ExtFrameFindModule(kInstance, nullptr), 0);

    // A refused attach is followed by a detach, which must be harmless.
    EXPECT_EQ(Detach(), 1);
    EXPECT_EQ(Statistics().modules, 0u);
}

TEST_F(Entry, NullInstanceIsRefusedByTheFramework) {
    EXPECT_EQ(Attach(nullptr), 0);
    EXPECT_EQ(Statistics().modules, 0u);
    EXPECT_EQ(Statistics().libraries, 0u);
}

TEST_F(Entry, AttachWithoutALibraryRecordStillSucceeds) {
    ExtFrameSetFaults(EXTFRAME_FAULT_ALLOCATE_LIBRARY);
    // The fault fails the allocation but the request is still counted, so exactly one more shows
    // that the entry asked once and did not retry. Losing the library record does not undo the
    // registration: the attach still returns 1.
    const std::size_t requests = Statistics().allocationRequests;
    EXPECT_EQ(Attach(), 1);
    EXPECT_EQ(Statistics().allocationRequests, requests + 1);
    ExtFrameModuleInfo info{};
    ASSERT_EQ(ExtFrameFindModule(kInstance, &info), 1);
    EXPECT_EQ(info.libraries, 0u);
    EXPECT_EQ(Statistics().libraries, 0u);
    EXPECT_EQ(Detach(), 1);
    EXPECT_EQ(Statistics().modules, 0u);
}

TEST_F(Entry, ThreadNotificationsChangeNothing) {
    // Two raw numbers join the thread reasons: the entry must answer 1 and leave the framework
    // alone for these as well.
    const uint32_t reasons[] = {EXTFRAME_THREAD_ATTACH, EXTFRAME_THREAD_DETACH, 4, 0xFFFFFFFFu};
    // The unattached round has to come first, because the attach in the second round stays in
    // force until the Detach after the loop.
    for (bool attached : {false, true}) {
        SCOPED_TRACE(attached ? "while attached" : "while not attached");
        if (attached) {
            ASSERT_EQ(Attach(), 1);
        }
        for (uint32_t reason : reasons) {
            // Taken anew for each reason, so a failure points at the notification that caused the
            // change.
            const std::string before = DescribeFramework();
            EXPECT_EQ(ModuleEntry(kInstance, reason), 1) << reason;
            EXPECT_EQ(DescribeFramework(), before) << reason;
        }
    }
    EXPECT_EQ(Detach(), 1);
    EXPECT_EQ(Statistics().modules, 0u);
}

TEST_F(Entry, AttachTakesOnlyWhatItsOwnInitialisersAnnounced) {
    // The host has announced entries of its own before loading the module.
    ExtFrameEntry hostType{"host type", nullptr};
    ExtFrameEntry hostFactory{"host factory", nullptr};
    ExtFrameAddType(&hostType);
    ExtFrameAddFactory(&hostFactory);

    // The hook moves &hostType from pending to saved and leaves pending null. Initialisation gives
    // the module that empty list, hence 0 types, then puts &hostType back in pending and clears
    // saved. The factory list goes the same way.
    ASSERT_EQ(Attach(), 1);
    ExtFrameModuleInfo info{};
    ASSERT_EQ(ExtFrameFindModule(kInstance, &info), 1);
    EXPECT_EQ(info.types, 0u);
    EXPECT_EQ(info.factories, 0u);
    const ExtFrameModuleState* state = ExtFrameCurrentModuleState();
    EXPECT_EQ(state->pendingTypes, &hostType);
    EXPECT_EQ(state->pendingFactories, &hostFactory);
    EXPECT_EQ(state->savedTypes, nullptr);
    EXPECT_EQ(state->savedFactories, nullptr);
}

// The framework on its own, as a module with static initialisers would use it.
class Framework : public Entry {};

TEST_F(Framework, RawHookParksThePendingListsUntilInitialisation) {
    ExtFrameEntry hostType{"host type", nullptr};
    ExtFrameAddType(&hostType);
    ExtFrameModuleState* state = ExtFrameCurrentModuleState();

    EXPECT_EQ(ExtFrameRawHook(kInstance, EXTFRAME_PROCESS_ATTACH), 1);
    EXPECT_EQ(state->pendingTypes, nullptr);
    EXPECT_EQ(state->savedTypes, &hostType);

    // What a static initialiser announces now belongs to the module.
    ExtFrameEntry moduleType{"module type", nullptr};
    ExtFrameEntry moduleFactory{"module factory", nullptr};
    ExtFrameAddType(&moduleType);
    ExtFrameAddFactory(&moduleFactory);
    ExtFrameModule record{};
    // Initialisation hands the pending heads to the record and moves the saved heads back to
    // pending. The host announced a type but no factory, so pendingTypes returns to &hostType
    // while pendingFactories ends up null.
    ASSERT_EQ(ExtFrameInitModule(&record, kInstance), 1);
    EXPECT_EQ(record.types, &moduleType);
    EXPECT_EQ(record.factories, &moduleFactory);
    EXPECT_EQ(state->pendingTypes, &hostType);
    EXPECT_EQ(state->pendingFactories, nullptr);
    EXPECT_EQ(state->savedTypes, nullptr);
    // The record is a local, so it must leave the registry before the test body returns.
    ExtFrameTermModule(&record, 0);
}

TEST_F(Framework, FailedInitialisationStillRestoresThePendingLists) {
    ExtFrameEntry hostType{"host type", nullptr};
    ExtFrameAddType(&hostType);
    // The hook has already parked hostType when initialisation fails. Without the restore on that
    // path, a refused load would cost the host its own entries.
    ExtFrameSetFaults(EXTFRAME_FAULT_INIT_MODULE);
    EXPECT_EQ(Attach(), 0);
    EXPECT_EQ(ExtFrameCurrentModuleState()->pendingTypes, &hostType);
    EXPECT_EQ(ExtFrameCurrentModuleState()->savedTypes, nullptr);
}

TEST_F(Framework, RecordRegisteredUnderAnotherInstanceIsRefused) {
    char other;
    ExtFrameModule record{};
    ASSERT_EQ(ExtFrameInitModule(&record, kInstance), 1);
    // Repeating the call with the same instance succeeds without a second registration: the module
    // count below is still 1.
    EXPECT_EQ(ExtFrameInitModule(&record, kInstance), 1);
    EXPECT_EQ(ExtFrameInitModule(&record, &other), 0);
    EXPECT_EQ(Statistics().modules, 1u);
    EXPECT_EQ(ExtFrameFindModule(&other, nullptr), 0);
    ExtFrameTermModule(&record, 0);
    EXPECT_EQ(Statistics().modules, 0u);
}

TEST_F(Framework, LibraryNeedsARegisteredModule) {
    ExtFrameModule record{};
    // This record has not been through ExtFrameInitModule, so construction is refused even with
    // storage supplied.
    EXPECT_EQ(ExtFrameConstructLibrary(ExtFrameAllocateLibrary(), &record, 0), nullptr);
    EXPECT_EQ(ExtFrameConstructLibrary(nullptr, &record, 0), nullptr);
    EXPECT_EQ(Statistics().libraries, 0u);

    ASSERT_EQ(ExtFrameInitModule(&record, kInstance), 1);
    // The flag 7 is stored as 1, so the field holds a normalised truth value and not the raw
    // argument.
    ExtFrameLibrary* library = ExtFrameConstructLibrary(ExtFrameAllocateLibrary(), &record, 7);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->module, &record);
    EXPECT_EQ(library->system, 1);
    ExtFrameModuleInfo info{};
    ASSERT_EQ(ExtFrameFindModule(kInstance, &info), 1);
    EXPECT_EQ(info.systemLibraries, 1u);
    ExtFrameTermModule(&record, 0);
    EXPECT_EQ(Statistics().libraries, 0u);
}

TEST_F(Framework, TerminationForOneModuleLeavesTheOthers) {
    // Only the addresses matter: two locals give two distinct instance handles.
    char firstImage;
    char secondImage;
    ExtFrameModule first{};
    ExtFrameModule second{};
    ASSERT_EQ(ExtFrameInitModule(&first, &firstImage), 1);
    ASSERT_EQ(ExtFrameInitModule(&second, &secondImage), 1);
    ASSERT_NE(ExtFrameConstructLibrary(ExtFrameAllocateLibrary(), &first, 0), nullptr);
    ASSERT_NE(ExtFrameConstructLibrary(ExtFrameAllocateLibrary(), &second, 0), nullptr);
    // The first module's libraries are made on either side of the second's, so removing them has
    // to pass over a record that must stay.
    ASSERT_NE(ExtFrameConstructLibrary(ExtFrameAllocateLibrary(), &first, 1), nullptr);

    ExtFrameTermModule(&first, 0);
    ExtFrameModuleInfo listed[4]{};
    ASSERT_EQ(ExtFrameListModules(listed, 4), 1u);
    EXPECT_EQ(listed[0].instance, &secondImage);
    EXPECT_EQ(listed[0].libraries, 1u);
    EXPECT_EQ(Statistics().libraries, 1u);
    EXPECT_EQ(first.registered, 0) << "the record must be ready for a later load";

    // Terminating everything, as a host does when it shuts down.
    ASSERT_EQ(ExtFrameInitModule(&first, &firstImage), 1);
    ExtFrameTermModule(&first, 1);
    EXPECT_EQ(ExtFrameListModules(listed, 4), 0u);
    EXPECT_EQ(Statistics().libraries, 0u);
}

TEST_F(Framework, ListingReportsTheCountBeyondCapacity) {
    char images[3];
    ExtFrameModule records[3]{};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ExtFrameInitModule(&records[i], &images[i]), 1);
    }
    ExtFrameModuleInfo listed[2]{};
    // The result is the total, 3, although just two slots are filled, so a caller can tell that
    // its array was too small. With null and 0 the same call serves as a size query.
    EXPECT_EQ(ExtFrameListModules(listed, 2), 3u);
    EXPECT_EQ(listed[0].instance, &images[2]) << "most recently registered first";
    EXPECT_EQ(listed[1].instance, &images[1]);
    EXPECT_EQ(ExtFrameListModules(nullptr, 0), 3u);
    ExtFrameTermModule(nullptr, 1);
}

} // namespace
