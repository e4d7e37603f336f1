/* SPDX-License-Identifier: MIT */
/*
 * A host of the bmpbinary module, built against the installed package:
 *
 *     convert INPUT OUTPUT [THRESHOLD]
 *
 * Linking against the library makes the system load the module with the
 * program; the call converts INPUT into the black-and-white OUTPUT.
 */
#include <bmpbinary.h>

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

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

int main(int argc, char** argv) {
    wchar_t* input;
    wchar_t* output;
    int32_t result = BMPBINARY_ERROR_BAD_ARGUMENT;
    setlocale(LC_ALL, "");
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: convert INPUT OUTPUT [THRESHOLD]\n");
        return 2;
    }
    input = Widen(argv[1]);
    output = Widen(argv[2]);
    if (input != NULL && output != NULL) {
        result = BMPBinary(input, output, argc == 4 ? atoi(argv[3]) : 128);
    }
    free(input);
    free(output);
    printf("\nBMPBinary %s returned %d\n", BMPBINARY_VERSION_STRING, (int)result);
    return result == BMPBINARY_OK ? 0 : 1;
}
