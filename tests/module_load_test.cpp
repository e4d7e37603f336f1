// SPDX-License-Identifier: MIT
// The module loaded and unloaded by a host that links the framework: what the
// framework's registry shows at each point, and what the module itself does
// with the heap while the loader notifies it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <dlfcn.h>

#include "bmpbinary.h"
#include "framework/extframe.h"
#include "heap_trace.h"
#include "test_support.h"

namespace {

using bmpbinary_test::AddressRange;
using bmpbinary_test::HeapCall;
using bmpbinary_test::TempDir;

struct LoadedModule {
    void* handle;
    ExtFrameInstance instance; // where the loader mapped it, found independently
    BMPBinaryFunction convert;
};

LoadedModule Load() {
    // The loader runs the module's constructor inside dlopen, so the attach is over when this
    // returns. RTLD_NOW makes an unresolved function fail here and not at its first call.
    LoadedModule m{dlopen(BMPBINARY_MODULE_PATH, RTLD_NOW | RTLD_LOCAL), nullptr, nullptr};
    if (m.handle == nullptr) {
        ADD_FAILURE() << dlerror();
        return m;
    }
    m.convert = reinterpret_cast<BMPBinaryFunction>(dlsym(m.handle, "BMPBinary"));
    Dl_info info{};
    // dladdr gives the base address of the object that contains the function. Tests use it as the
    // registry key, so the instance the module registered under is checked against the loader's
    // own answer.
    if (m.convert != nullptr && dladdr(reinterpret_cast<void*>(m.convert), &info) != 0) {
        m.instance = info.dli_fbase;
    }
    EXPECT_NE(m.instance, nullptr);
    return m;
}

// Unloads and checks that the loader really let the module go.
void Unload(const LoadedModule& m) {
    // A fatal assertion ends this function but not the calling test, which goes on to its own
    // checks.
    ASSERT_EQ(dlclose(m.handle), 0) << dlerror();
    // RTLD_NOLOAD loads nothing and yields a handle only if the module is still resident. Such a
    // handle adds a reference, which is why it is closed again below.
    void* still = dlopen(BMPBINARY_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "the module stayed loaded";
    if (still != nullptr) {
        dlclose(still);
    }
}

ExtFrameStatistics Statistics() {
    ExtFrameStatistics s{};
    ExtFrameGetStatistics(&s);
    return s;
}

// Converts a small picture; the hooks set up nothing the call needs.
int32_t ConvertOnce(BMPBinaryFunction convert) {
    TempDir dir;
    bmpbinary_test::WriteFile(
        dir.File("in.bmp"), bmpbinary_test::MakeBMP(3, 2, [](int x, int y) {
            // With x up to 2 and y up to 1 the products reach 180 and 90, so neither wraps in a
            // byte.
            return bmpbinary_test::Rgb{std::uint8_t(x * 90), std::uint8_t(y * 90), 40};
        }));
    const std::string in = dir.File("in.bmp");
    const std::string out = dir.File("out.bmp");
    // Widens byte by byte, which is right for paths in plain ASCII.
    const std::wstring inW(in.begin(), in.end());
    const std::wstring outW(out.begin(), out.end());
    bmpbinary_test::CaptureFd captured(1);
    const int32_t result = convert(inW.c_str(), outW.c_str(), 128);
    captured.Finish();
    return result;
}

class Loading : public testing::Test {
  protected:
    // Faults live in the framework, not in the module, so unloading would not clear them for the
    // next test.
    void TearDown() override { ExtFrameSetFaults(0); }
};

TEST_F(Loading, DlopenRegistersAndDlcloseUnregisters) {
    ASSERT_EQ(Statistics().modules, 0u);
    const LoadedModule m = Load();
    ASSERT_NE(m.handle, nullptr);

    ExtFrameModuleInfo info{};
    ASSERT_EQ(ExtFrameFindModule(m.instance, &info), 1) << "not registered under its instance";
    EXPECT_EQ(info.libraries, 1u);
    EXPECT_EQ(info.systemLibraries, 0u);
    EXPECT_EQ(Statistics().modules, 1u);
    EXPECT_EQ(ConvertOnce(m.convert), BMPBINARY_OK);
    EXPECT_EQ(ExtFrameFindModule(m.instance, nullptr), 1) << "a call changed the registration";

    Unload(m);
    EXPECT_EQ(ExtFrameFindModule(m.instance, nullptr), 0);
    EXPECT_EQ(Statistics().modules, 0u);
    EXPECT_EQ(Statistics().libraries, 0u);
}

TEST_F(Loading, LoadsAgainAfterUnloading) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The instance is found again in each round, since the loader may map the module at a
        // different address.
        const LoadedModule m = Load();
        ASSERT_NE(m.handle, nullptr);
        EXPECT_EQ(ExtFrameFindModule(m.instance, nullptr), 1);
        Unload(m);
        EXPECT_EQ(Statistics().modules, 0u);
    }
}

TEST_F(Loading, RefusedAttachLeavesTheModuleLoadedButUnregistered) {
    ExtFrameSetFaults(EXTFRAME_FAULT_INIT_MODULE);
    const std::size_t requests = Statistics().allocationRequests;
    const LoadedModule m = Load();
    ASSERT_NE(m.handle, nullptr) << "dlopen cannot be refused from a constructor";
    EXPECT_EQ(ExtFrameFindModule(m.instance, nullptr), 0);
    EXPECT_EQ(Statistics().modules, 0u);
    EXPECT_EQ(Statistics().allocationRequests, requests);
    // The conversion must work without a registration. The unload after it then sends a detach for
    // a module that was never registered, and the counts must stay at zero.
    ExtFrameSetFaults(0);
    EXPECT_EQ(ConvertOnce(m.convert), BMPBINARY_OK);
    Unload(m);
    EXPECT_EQ(Statistics().modules, 0u);
    EXPECT_EQ(Statistics().libraries, 0u);
}

TEST_F(Loading, AttachWithoutALibraryRecordStillRegisters) {
    ExtFrameSetFaults(EXTFRAME_FAULT_ALLOCATE_LIBRARY);
    const LoadedModule m = Load();
    ASSERT_NE(m.handle, nullptr);
    ExtFrameModuleInfo info{};
    ASSERT_EQ(ExtFrameFindModule(m.instance, &info), 1);
    EXPECT_EQ(info.libraries, 0u);
    Unload(m);
    EXPECT_EQ(Statistics().modules, 0u);
}

struct HeapCounts {
    int allocations = 0;
    int releases = 0;
};

// Attributes a heap call to an object by its return address. Ranges are half open: for 0x1000 to
// 0x2000, a return address of 0x1000 counts and 0x2000 does not.
HeapCounts CountCallsFrom(const std::vector<HeapCall>& calls,
                          const std::vector<AddressRange>& ranges) {
    HeapCounts counts;
    for (const HeapCall& call : calls) {
        const bool inside = std::any_of(ranges.begin(), ranges.end(), [&](const AddressRange& r) {
            return call.returnAddress >= r.begin && call.returnAddress < r.end;
        });
        if (inside) {
            (call.release ? counts.releases : counts.allocations) += 1;
        }
    }
    return counts;
}

TEST_F(Loading, LoadingAndUnloadingUsesNoHeapOfTheModulesOwn) {
    if (!bmpbinary_test::HeapTraceAvailable()) {
        GTEST_SKIP() << "the heap cannot be traced under a sanitizer";
    }
    bool overflowed = false;
    bmpbinary_test::StartHeapTrace();
    // The trace may also hold calls by the loader and the framework. They are filtered out later,
    // because the module's ranges are unknown until it is loaded.
    const LoadedModule m = Load();
    const std::vector<HeapCall> onLoad = bmpbinary_test::StopHeapTrace(&overflowed);
    ASSERT_NE(m.handle, nullptr);
    ASSERT_FALSE(overflowed);
    // Must be read while the module is mapped, as it starts from the address of one of its
    // functions. The unload trace is matched against these saved ranges.
    const std::vector<AddressRange> ranges =
        bmpbinary_test::ObjectRanges(reinterpret_cast<void*>(m.convert));
    ASSERT_FALSE(ranges.empty());
    // The library record proves that the attach ran in full, so a zero count for the module cannot
    // come from an attach that did nothing.
    ASSERT_EQ(Statistics().libraries, 1u) << "the framework's own record is expected";

    // The trace sees the module's heap calls: a conversion makes some.
    bmpbinary_test::StartHeapTrace();
    const int32_t converted = ConvertOnce(m.convert);
    const HeapCounts onCall = CountCallsFrom(bmpbinary_test::StopHeapTrace(&overflowed), ranges);
    EXPECT_EQ(converted, BMPBINARY_OK);
    EXPECT_GT(onCall.allocations, 0) << "the trace does not attribute calls to the module";
    // Equal counts mean that the conversion releases as many blocks as it allocates.
    EXPECT_EQ(onCall.releases, onCall.allocations);

    bmpbinary_test::StartHeapTrace();
    Unload(m);
    const std::vector<HeapCall> onUnload = bmpbinary_test::StopHeapTrace(&overflowed);
    ASSERT_FALSE(overflowed);

    const HeapCounts load = CountCallsFrom(onLoad, ranges);
    const HeapCounts unload = CountCallsFrom(onUnload, ranges);
    // Neither count can be negative, so a sum of zero means zero on load and zero on unload.
    EXPECT_EQ(load.allocations + unload.allocations, 0);
    EXPECT_EQ(load.releases + unload.releases, 0);
    EXPECT_EQ(Statistics().libraries, 0u) << "the framework did not release its record";
}

} // namespace
