/* Loaded into ddsperf with LD_PRELOAD: whatever ddsperf asks for, Cyclone DDS's write batching
 * stays off. ddsperf's publisher turns batching on, and then packs about a hundred small samples
 * into one datagram, which Fast DDS 2.9 cannot do; with it off, each write is sent on its own, as
 * a Fast DDS write is, so the two are compared like for like. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdbool.h>
#include <stddef.h>

void dds_write_set_batch(bool enable) {
    typedef void (*set_batch)(bool);
    static set_batch real;
    (void)enable;
    if (real == NULL) {
        real = (set_batch)dlsym(RTLD_NEXT, "dds_write_set_batch");
    }
    if (real != NULL) {
        real(false);
    }
}
