// SPDX-License-Identifier: MIT
// The Windows loader's notifications reaching the DLL through DllMain: a
// refused process attach makes LoadLibrary fail, and an accepted one
// registers the module with the framework until FreeLibrary.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "framework/extframe.h"
#include "test_support.h"

namespace {

std::wstring ModulePath() {
    return std::filesystem::path(bmpbinary_test::FileBesideTest(BMPBINARY_MODULE_PATH)).wstring();
}

bool ModuleIsMapped() {
    return GetModuleHandleW(ModulePath().c_str()) != nullptr;
}

size_t RegisteredModules() {
    ExtFrameStatistics s{};
    ExtFrameGetStatistics(&s);
    return s.modules;
}

class DllAttach : public testing::Test {
  protected:
    void TearDown() override { ExtFrameSetFaults(0); }
};

TEST_F(DllAttach, RefusedAttachMakesLoadLibraryFail) {
    ASSERT_FALSE(ModuleIsMapped());
    ExtFrameSetFaults(EXTFRAME_FAULT_INIT_MODULE);
    SetLastError(0);
    HMODULE module = LoadLibraryW(ModulePath().c_str());
    const DWORD error = GetLastError();
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_FALSE(ModuleIsMapped()) << "the loader kept the refused module";
    EXPECT_EQ(RegisteredModules(), 0u);
    if (module != nullptr) {
        FreeLibrary(module);
    }

    // Nothing of the refusal lingers: the next load is accepted.
    ExtFrameSetFaults(0);
    module = LoadLibraryW(ModulePath().c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_NE(GetProcAddress(module, "BMPBinary"), nullptr);
    FreeLibrary(module);
}

TEST_F(DllAttach, AcceptedAttachRegistersUntilFreeLibrary) {
    HMODULE module = LoadLibraryW(ModulePath().c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    // The instance handle the framework holds is the one the loader gave.
    ExtFrameModuleInfo info{};
    EXPECT_EQ(ExtFrameFindModule(module, &info), 1);
    EXPECT_EQ(info.libraries, 1u);
    EXPECT_EQ(info.systemLibraries, 0u);
    EXPECT_EQ(RegisteredModules(), 1u);
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_FALSE(ModuleIsMapped());
    EXPECT_EQ(ExtFrameFindModule(module, nullptr), 0);
    EXPECT_EQ(RegisteredModules(), 0u);
}

TEST_F(DllAttach, NoLibraryRecordStillLoads) {
    ExtFrameSetFaults(EXTFRAME_FAULT_ALLOCATE_LIBRARY);
    HMODULE module = LoadLibraryW(ModulePath().c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    ExtFrameModuleInfo info{};
    EXPECT_EQ(ExtFrameFindModule(module, &info), 1);
    EXPECT_EQ(info.libraries, 0u);
    FreeLibrary(module);
    EXPECT_EQ(RegisteredModules(), 0u);
}

} // namespace
