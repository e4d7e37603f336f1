/* SPDX-License-Identifier: MIT */
/*
 * memory_probe: one call of BMPBinary in a process of its own, reporting the
 * process's peak resident memory, so that a test can hold a call to a bound
 * without its own memory counting.
 *
 *   bmpbinary_memory_probe MODULE INPUT OUTPUT
 *       loads MODULE by file name, converts INPUT into OUTPUT at threshold
 *       128 and prints "RESULT PEAK_KIB" (BMPBinary's result, VmHWM);
 *   bmpbinary_memory_probe --one-bit MODULE INPUT OUTPUT
 *       the same through bmpbinary_convert_file, writing a 1-bit BMP;
 *   bmpbinary_memory_probe --pixels METHOD WINDOW WIDTH HEIGHT MODULE
 *       makes a gray picture of WIDTH x HEIGHT bytes in memory, converts it
 *       in place through bmpbinary_convert_pixels with the method and
 *       prints "RESULT PEAK_KIB"; the picture is part of the peak;
 *   bmpbinary_memory_probe --command PROGRAM [ARGUMENT...]
 *       runs PROGRAM in a child process and prints "STATUS PEAK_KIB" (its
 *       exit status, its peak resident memory from wait4), which counts
 *       the probe's own small memory before the exec too, as GNU time's
 *       does;
 *   bmpbinary_memory_probe --touch BYTES
 *       writes BYTES of fresh memory instead and prints "0 PEAK_KIB", which
 *       shows that the probe sees memory that is used.
 *
 * The module's progress messages go to the null device. The address space
 * is capped at 1 GiB only so that a call that does not keep to the bound
 * fails quickly instead of taking the machine's memory; the bound itself is
 * judged by VmHWM.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

#include "bmpbinary.h"

static long PeakResidentKiB(void) {
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    long peak = -1;
    if (status == NULL) {
        return -1;
    }
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            peak = strtol(line + 6, NULL, 10);
            break;
        }
    }
    fclose(status);
    return peak;
}

static wchar_t* Widen(const char* narrow) {
    const size_t n = strlen(narrow) + 1;
    wchar_t* wide = calloc(n, sizeof *wide);
    if (wide == NULL || mbstowcs(wide, narrow, n) == (size_t)-1) {
        fprintf(stderr, "memory_probe: cannot convert '%s'\n", narrow);
        exit(2);
    }
    return wide;
}

static int TouchMemory(const char* count) {
    const size_t bytes = (size_t)strtoull(count, NULL, 10);
    volatile unsigned char* block = malloc(bytes);
    size_t i;
    if (block == NULL) {
        return 1;
    }
    for (i = 0; i < bytes; i += 4096) {
        block[i] = 1;
    }
    printf("0 %ld\n", PeakResidentKiB());
    free((void*)block);
    return 0;
}

/* The function name of the module loaded from modulePath, or NULL with the
   reason on standard error. The module is loaded before the address space
   is capped. */
static void* LoadFunction(const char* modulePath, const char* name) {
    void* module = dlopen(modulePath, RTLD_NOW);
    void* function;
    if (module == NULL) {
        fprintf(stderr, "memory_probe: %s\n", dlerror());
        return NULL;
    }
    function = dlsym(module, name);
    if (function == NULL) {
        fprintf(stderr, "memory_probe: no %s in %s\n", name, modulePath);
    }
    return function;
}

static int ConvertOnce(const char* modulePath, const char* input, const char* output) {
    const struct rlimit cap = {(rlim_t)1 << 30, (rlim_t)1 << 30};
    BMPBinaryFunction convert;
    wchar_t* wideInput = Widen(input);
    wchar_t* wideOutput = Widen(output);
    int saved;
    int null;
    int32_t result;
    *(void**)&convert = LoadFunction(modulePath, "BMPBinary");
    if (convert == NULL) {
        return 1;
    }
    setrlimit(RLIMIT_AS, &cap);
    fflush(stdout);
    saved = dup(STDOUT_FILENO);
    null = open("/dev/null", O_WRONLY);
    if (saved < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        perror("memory_probe: /dev/null");
        return 1;
    }
    close(null);
    result = convert(wideInput, wideOutput, 128);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    printf("%d %ld\n", (int)result, PeakResidentKiB());
    free(wideInput);
    free(wideOutput);
    return 0;
}

static int ConvertWithOptions(const char* modulePath, const char* input, const char* output,
                              uint32_t outputKind, uint32_t method, uint32_t window) {
    const struct rlimit cap = {(rlim_t)1 << 30, (rlim_t)1 << 30};
    int32_t (*convert)(const char*, const char*, int32_t, const bmpbinary_options*,
                       bmpbinary_error*);
    bmpbinary_options options;
    int32_t result;
    *(void**)&convert = LoadFunction(modulePath, "bmpbinary_convert_file");
    if (convert == NULL) {
        return 1;
    }
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.output = outputKind;
    options.method = method;
    options.window = window;
    setrlimit(RLIMIT_AS, &cap);
    result = convert(input, output, 128, &options, NULL);
    printf("%d %ld\n", (int)result, PeakResidentKiB());
    return 0;
}

static int ConvertPixelsInPlace(const char* modulePath, uint32_t method, uint32_t window,
                                uint32_t width, uint32_t height) {
    const struct rlimit cap = {(rlim_t)1 << 30, (rlim_t)1 << 30};
    int32_t (*convert)(const void*, uint32_t, uint32_t, ptrdiff_t, uint32_t, int32_t, void*,
                       ptrdiff_t, uint32_t, const bmpbinary_options*, bmpbinary_error*);
    bmpbinary_options options;
    const size_t bytes = (size_t)width * height;
    unsigned char* picture;
    size_t i;
    int32_t result;
    *(void**)&convert = LoadFunction(modulePath, "bmpbinary_convert_pixels");
    if (convert == NULL) {
        return 1;
    }
    setrlimit(RLIMIT_AS, &cap);
    picture = malloc(bytes);
    if (picture == NULL) {
        fprintf(stderr, "memory_probe: no room for the picture\n");
        return 1;
    }
    for (i = 0; i < bytes; ++i) {
        picture[i] = (unsigned char)(i * 2654435761u >> 24);
    }
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.method = method;
    options.window = window;
    result = convert(picture, width, height, (ptrdiff_t)width, BMPBINARY_PIXELS_GRAY8, 128, picture,
                     (ptrdiff_t)width, BMPBINARY_PIXELS_GRAY8, &options, NULL);
    printf("%d %ld\n", (int)result, PeakResidentKiB());
    free(picture);
    return 0;
}

static int RunCommand(char** argv) {
    struct rusage usage;
    int status = 0;
    const pid_t child = fork();
    if (child < 0) {
        perror("memory_probe: fork");
        return 1;
    }
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
        }
        execv(argv[0], argv);
        _exit(127);
    }
    memset(&usage, 0, sizeof usage);
    if (wait4(child, &status, 0, &usage) != child) {
        perror("memory_probe: wait4");
        return 1;
    }
    printf("%d %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128, (long)usage.ru_maxrss);
    return 0;
}

int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    if (argc >= 3 && strcmp(argv[1], "--command") == 0) {
        return RunCommand(argv + 2);
    }
    if (argc == 3 && strcmp(argv[1], "--touch") == 0) {
        return TouchMemory(argv[2]);
    }
    if (argc == 5 && strcmp(argv[1], "--one-bit") == 0) {
        return ConvertWithOptions(argv[2], argv[3], argv[4], BMPBINARY_OUTPUT_1BIT,
                                  BMPBINARY_METHOD_THRESHOLD, 0);
    }
    /* --method METHOD WINDOW OUTPUT-LAYOUT MODULE INPUT OUTPUT, numbers as in
       bmpbinary_options. */
    if (argc == 8 && strcmp(argv[1], "--method") == 0) {
        return ConvertWithOptions(argv[5], argv[6], argv[7], (uint32_t)strtoul(argv[4], NULL, 10),
                                  (uint32_t)strtoul(argv[2], NULL, 10),
                                  (uint32_t)strtoul(argv[3], NULL, 10));
    }
    if (argc == 7 && strcmp(argv[1], "--pixels") == 0) {
        return ConvertPixelsInPlace(
            argv[6], (uint32_t)strtoul(argv[2], NULL, 10), (uint32_t)strtoul(argv[3], NULL, 10),
            (uint32_t)strtoul(argv[4], NULL, 10), (uint32_t)strtoul(argv[5], NULL, 10));
    }
    if (argc == 4) {
        return ConvertOnce(argv[1], argv[2], argv[3]);
    }
    fprintf(
        stderr,
        "Usage: memory_probe [--one-bit | --method METHOD WINDOW LAYOUT] MODULE INPUT OUTPUT |\n"
        "       memory_probe --pixels METHOD WINDOW WIDTH HEIGHT MODULE |\n"
        "       memory_probe --command PROGRAM [ARGUMENT...] |\n"
        "       memory_probe --touch BYTES\n");
    return 2;
}
