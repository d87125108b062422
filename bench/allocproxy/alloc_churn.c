/* Allocation-heavy work: a rolling set of blocks of mixed sizes, replaced, resized and freed.
 *   alloc_churn [operations in millions] [fill]
 * Without "fill" only one byte of each block is touched (nothing but allocation); with it every
 * new block is filled, as a program that uses its memory would. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    long operations = (argc > 1 ? atol(argv[1]) : 20) * 1000000L;
    int fill = argc > 2 && strcmp(argv[2], "fill") == 0;
    enum { SLOTS = 1024 };
    static char* slots[SLOTS];
    uint32_t seed = 12345;
    unsigned long checksum = 0;
    for (long i = 0; i < operations; ++i) {
        seed = seed * 1664525u + 1013904223u;
        unsigned slot = (seed >> 8) % SLOTS;
        size_t size = 8 + (seed >> 20) % 512;
        switch (seed % 8) {
            case 0:
                slots[slot] = realloc(slots[slot], size);
                break;
            case 1:
                free(slots[slot]);
                slots[slot] = calloc(1, size);
                break;
            default:
                free(slots[slot]);
                slots[slot] = malloc(size);
                break;
        }
        if (fill)
            memset(slots[slot], (int)i, size);
        else
            slots[slot][0] = (char)i;
        checksum += (unsigned char)slots[slot][0];
    }
    for (unsigned s = 0; s < SLOTS; ++s)
        free(slots[s]);
    printf("%lu\n", checksum);
    return 0;
}
