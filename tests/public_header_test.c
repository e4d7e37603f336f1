/* SPDX-License-Identifier: MIT */
/* The public header must compile as C, warning-free, and declare what hosts use. */
#include "bmpbinary.h"

static BMPBinaryFunction entry = BMPBinary;

int main(void) {
    const int results[] = {BMPBINARY_OK,
                           BMPBINARY_ERROR_BAD_ARGUMENT,
                           BMPBINARY_ERROR_OPEN_INPUT,
                           BMPBINARY_ERROR_READ_INPUT,
                           BMPBINARY_ERROR_IMAGE_TOO_LARGE,
                           BMPBINARY_ERROR_OUT_OF_MEMORY,
                           BMPBINARY_ERROR_CREATE_OUTPUT,
                           BMPBINARY_ERROR_WRITE_OUTPUT,
                           BMPBINARY_ERROR_INTERNAL};
    unsigned i, j;
    /* Every result is distinct and every failure negative. */
    for (i = 0; i < sizeof results / sizeof results[0]; ++i) {
        for (j = i + 1; j < sizeof results / sizeof results[0]; ++j) {
            if (results[i] == results[j]) {
                return 1;
            }
        }
        if (i > 0 && results[i] >= 0) {
            return 1;
        }
    }
    /* Linked against the module: a null path is a bad argument. */
    return entry(0, L"out.bmp", 0) == BMPBINARY_ERROR_BAD_ARGUMENT ? 0 : 1;
}
