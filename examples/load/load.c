/* SPDX-License-Identifier: MIT */
/*
 * A host that loads the bmpbinary module at run time, as a plug-in host
 * does, and converts a file with its BMPBinary entry:
 *
 *     load INPUT OUTPUT [THRESHOLD]
 *
 * It needs only the header at build time. The module is looked up by its
 * SONAME (libbmpbinary.so.1) with dlopen, or as bmpbinary.dll with
 * LoadLibrary, so a newer 1.x release is picked up without a rebuild.
 */
#include <bmpbinary.h>

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#ifndef BMPBINARY_MODULE_NAME
#if defined(_WIN32)
#define BMPBINARY_MODULE_NAME "bmpbinary.dll"
#else
#define BMPBINARY_MODULE_NAME "libbmpbinary.so.1"
#endif
#endif

typedef const char* (*VersionFunction)(void);

#if defined(_WIN32)

typedef HMODULE Module;

static Module OpenModule(void) {
    return LoadLibraryA(BMPBINARY_MODULE_NAME);
}

static void* FindSymbol(Module module, const char* name) {
    return (void*)GetProcAddress(module, name);
}

static void CloseModule(Module module) {
    FreeLibrary(module);
}

static void ReportLoadError(void) {
    fprintf(stderr, "load: cannot load %s: error %lu\n", BMPBINARY_MODULE_NAME,
            (unsigned long)GetLastError());
}

#else

typedef void* Module;

static Module OpenModule(void) {
    return dlopen(BMPBINARY_MODULE_NAME, RTLD_NOW | RTLD_LOCAL);
}

static void* FindSymbol(Module module, const char* name) {
    return dlsym(module, name);
}

static void CloseModule(Module module) {
    dlclose(module);
}

static void ReportLoadError(void) {
    fprintf(stderr, "load: cannot load %s: %s\n", BMPBINARY_MODULE_NAME, dlerror());
}

#endif

/* The wide form of a command-line argument, from the locale's encoding. */
static wchar_t* Widen(const char* text) {
    const size_t length = mbstowcs(NULL, text, 0);
    wchar_t* wide;
    if (length == (size_t)-1) {
        return NULL;
    }
    wide = malloc((length + 1) * sizeof *wide);
    if (wide != NULL) {
        mbstowcs(wide, text, length + 1);
    }
    return wide;
}

/* Converts with an entry already looked up; returns BMPBinary's result. */
static int32_t Convert(BMPBinaryFunction convert, const char* input, const char* output,
                       int32_t threshold) {
    int32_t result = BMPBINARY_ERROR_BAD_ARGUMENT;
    wchar_t* wideInput = Widen(input);
    wchar_t* wideOutput = Widen(output);
    if (wideInput != NULL && wideOutput != NULL) {
        result = convert(wideInput, wideOutput, threshold);
    }
    free(wideInput);
    free(wideOutput);
    return result;
}

int main(int argc, char** argv) {
    Module module;
    BMPBinaryFunction convert;
    VersionFunction version;
    int32_t result;
    setlocale(LC_ALL, "");
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: load INPUT OUTPUT [THRESHOLD]\n");
        return 2;
    }
    module = OpenModule();
    if (module == NULL) {
        ReportLoadError();
        return 1;
    }
    convert = (BMPBinaryFunction)FindSymbol(module, "BMPBinary");
    if (convert == NULL) {
        fprintf(stderr, "load: %s has no BMPBinary entry\n", BMPBINARY_MODULE_NAME);
        CloseModule(module);
        return 1;
    }
    result = Convert(convert, argv[1], argv[2], argc == 4 ? atoi(argv[3]) : 128);
    /* Modules from before the quiet API lack bmpbinary_version. */
    version = (VersionFunction)FindSymbol(module, "bmpbinary_version");
    printf("\n%s %s returned %d\n", BMPBINARY_MODULE_NAME,
           version != NULL ? version() : "(no version)", (int)result);
    CloseModule(module);
    return result == BMPBINARY_OK ? 0 : 1;
}
