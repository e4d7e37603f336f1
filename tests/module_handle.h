// A fixture that loads the module by file name and looks BMPBinary up by
// name, as a host does, once for the test suite.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include "bmpbinary.h"

namespace bmpbinary_test {

class LoadedModuleTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        handle_ = dlopen(BMPBINARY_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        convert_ = reinterpret_cast<BMPBinaryFunction>(dlsym(handle_, "BMPBinary"));
        ASSERT_NE(convert_, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        if (handle_ != nullptr) {
            dlclose(handle_);
            handle_ = nullptr;
        }
    }

    static inline void* handle_ = nullptr;
    static inline BMPBinaryFunction convert_ = nullptr;
};

} // namespace bmpbinary_test
