/* Loaded into ddsperf with LD_PRELOAD: whatever ddsperf asks for, Cyclone DDS's write batching
 * stays off. ddsperf's publisher turns batching on, and then packs about a hundred small samples
 * into one datagram, which Fast DDS cannot do; with it off, each write is sent on its own, as a
 * Fast DDS write is, so the two are compared like for like. Cyclone 0.10.2's ddsperf turns it on
 * for the whole process (dds_write_set_batch), 0.10.5's in the writer's QoS
 * (dds_qset_writer_batching): both are kept off. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdbool.h>
#include <stddef.h>

struct dds_qos;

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

void dds_qset_writer_batching(struct dds_qos* qos, bool batch_updates) {
    typedef void (*set_writer_batching)(struct dds_qos*, bool);
    static set_writer_batching real;
    (void)batch_updates;
    if (real == NULL) {
        real = (set_writer_batching)dlsym(RTLD_NEXT, "dds_qset_writer_batching");
    }
    if (real != NULL) {
        real(qos, false);
    }
}
