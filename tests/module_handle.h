/* SPDX-License-Identifier: MIT */
// A fixture that loads the module by file name and looks BMPBinary up by
// name, as a host does, once for the test suite.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "bmpbinary.h"
#include "test_support.h"

namespace bmpbinary_test {

class LoadedModuleTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string error;
        handle_ = LoadModule(FileBesideTest(BMPBINARY_MODULE_PATH), &error);
        ASSERT_NE(handle_, nullptr) << error;
        convert_ = reinterpret_cast<BMPBinaryFunction>(FindSymbol(handle_, "BMPBinary"));
        ASSERT_NE(convert_, nullptr);
    }
    static void TearDownTestSuite() {
        if (handle_ != nullptr) {
            UnloadModule(handle_);
            handle_ = nullptr;
        }
    }

    static inline void* handle_ = nullptr;
    static inline BMPBinaryFunction convert_ = nullptr;
};

} // namespace bmpbinary_test
