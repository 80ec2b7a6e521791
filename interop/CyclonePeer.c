// cyclone-peer: a participant of the service bus built on Eclipse Cyclone DDS instead of Fast DDS,
// so that the bus is shown to be open to other DDS implementations. Its message type is what
// Cyclone's idlc generates from bus/BusMessage.idl, the same file the bus layer is built from.
//
//   cyclone-peer receive --as NAME [--topic T]... [--count N] [--timeout S] [--domain D]
//                        [--addressed-to NAME] [--partition P]
//   cyclone-peer send --from NAME --to NAME [--topic T] [--type TEXT] [--extra1 TEXT]
//                     [--extra2 TEXT] [--size N | --data HEX] [--wait-peers N] [--timeout S]
//                     [--domain D]
//
// The flags mean what they mean to the project's own korvan command.
//
// receive prints "ready" once its readers exist, then one line for each message addressed to NAME:
//   <topic> source=<hex> dest=<hex> type=<hex> extra1=<hex> extra2=<hex> data=<hex>
// Every field is its bytes in lowercase hexadecimal, so any text a peer sends prints exactly and
// on one line. A Cyclone reader gets every message on its topic (only Korvan readers have their
// writers filter for them), so the address is checked here.
//
// send waits for --wait-peers readers (default 1) to match, writes one message, waits until
// every matched reader has acknowledged it and prints "sent <topic> <size>". The topic defaults
// to Command and the type to the topic's name in lowercase. A --size payload has byte i equal to
// i mod 251: no fragment size is a multiple of that prime, so a lost or misplaced fragment shows.
//
// --addressed-to prints the messages to that name instead of those to --as, as a bystander that
// watches another's traffic; --partition puts the readers in that partition, where they are in
// the default one otherwise.
//
// receive ends after --count messages (0, the default: until SIGINT or SIGTERM). --timeout
// bounds each verb (default: receive none, send 10 s).
//
// Exit status: 0 done, 1 timed out, 2 wrong usage, 3 a failure of Cyclone DDS.
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <dds/dds.h>

#include "BusMessage.h"

enum { kMaxTopics = 8 };
static const uint32_t kPatternPeriod = 251;
static const dds_duration_t kPollInterval = DDS_MSECS(10);
static const dds_duration_t kSendTimeout = DDS_SECS(10);

static volatile sig_atomic_t stop_requested = 0;

struct Options {
    const char* verb;
    dds_domainid_t domain;
    const char* name;  // receive: the name it answers to; send: the source
    const char* to;
    const char* addressed_to;
    const char* partition;
    const char* topics[kMaxTopics];
    int topic_count;
    const char* type;
    const char* extra1;
    const char* extra2;
    const char* data_hex;
    long long size;
    long long count;
    long long wait_peers;
    dds_duration_t timeout;  // 0: none given
    dds_data_representation_id_t representation;
};

_Noreturn static void usage(void) {
    fputs(
        "usage: cyclone-peer receive --as NAME [--topic T]... [--count N] [--timeout S] "
        "[--domain D] [--representation XCDR1|XCDR2] [--addressed-to NAME] [--partition P]\n"
        "       cyclone-peer send --from NAME --to NAME [--topic T] [--type TEXT] "
        "[--extra1 TEXT] [--extra2 TEXT] [--size N | --data HEX] [--wait-peers N] "
        "[--timeout S] [--domain D]\n",
        stderr);
    exit(2);
}

_Noreturn static void fail(const char* what, dds_return_t code) {
    fprintf(stderr, "cyclone-peer: %s: %s\n", what, dds_strretcode(code));
    exit(3);
}

// The entity or result when Cyclone DDS gave one; ends the program with `what` when it failed.
static dds_entity_t checked(dds_entity_t result, const char* what) {
    if (result < 0) {
        fail(what, result);
    }
    return result;
}

static long long number_argument(const char* flag, const char* text) {
    char* end = NULL;
    const long long value = strtoll(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 0) {
        fprintf(stderr, "cyclone-peer: %s needs a number of 0 or more, not '%s'\n", flag, text);
        exit(2);
    }
    return value;
}

static dds_duration_t seconds_argument(const char* flag, const char* text) {
    char* end = NULL;
    const double seconds = strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !(seconds > 0 && seconds < 1e9)) {
        fprintf(stderr, "cyclone-peer: %s needs a number of seconds above 0, not '%s'\n", flag,
                text);
        exit(2);
    }
    return (dds_duration_t)(seconds * 1e9);
}

static struct Options parse_options(int argc, char** argv) {
    struct Options options = {
        .domain = 0, .extra1 = "", .extra2 = "", .representation = DDS_DATA_REPRESENTATION_XCDR1};
    if (argc < 2) {
        usage();
    }
    options.verb = argv[1];
    for (int i = 2; i < argc; i += 2) {
        const char* flag = argv[i];
        if (i + 1 >= argc) {
            usage();
        }
        const char* value = argv[i + 1];
        if (strcmp(flag, "--as") == 0 || strcmp(flag, "--from") == 0) {
            options.name = value;
        } else if (strcmp(flag, "--to") == 0) {
            options.to = value;
        } else if (strcmp(flag, "--addressed-to") == 0) {
            options.addressed_to = value;
        } else if (strcmp(flag, "--partition") == 0) {
            options.partition = value;
        } else if (strcmp(flag, "--topic") == 0 && options.topic_count < kMaxTopics) {
            options.topics[options.topic_count++] = value;
        } else if (strcmp(flag, "--type") == 0) {
            options.type = value;
        } else if (strcmp(flag, "--extra1") == 0) {
            options.extra1 = value;
        } else if (strcmp(flag, "--extra2") == 0) {
            options.extra2 = value;
        } else if (strcmp(flag, "--data") == 0) {
            options.data_hex = value;
        } else if (strcmp(flag, "--size") == 0) {
            options.size = number_argument(flag, value);
        } else if (strcmp(flag, "--count") == 0) {
            options.count = number_argument(flag, value);
        } else if (strcmp(flag, "--wait-peers") == 0) {
            options.wait_peers = number_argument(flag, value);
        } else if (strcmp(flag, "--timeout") == 0) {
            options.timeout = seconds_argument(flag, value);
        } else if (strcmp(flag, "--representation") == 0 && strcmp(value, "XCDR1") == 0) {
            options.representation = DDS_DATA_REPRESENTATION_XCDR1;
        } else if (strcmp(flag, "--representation") == 0 && strcmp(value, "XCDR2") == 0) {
            // Only to show what Korvan makes of a reader that cannot read the bus.
            options.representation = DDS_DATA_REPRESENTATION_XCDR2;
        } else if (strcmp(flag, "--domain") == 0) {
            options.domain = (dds_domainid_t)number_argument(flag, value);
        } else {
            usage();
        }
    }
    return options;
}

// Reliable, volatile and keep-all, as every Korvan endpoint is, and XCDR1 only, the encoding
// Korvan writes and reads: a Cyclone XCDR2 writer matches no Korvan reader, and a Cyclone reader
// that asks for XCDR2 gets nothing, though Fast DDS counts it as matched.
static dds_qos_t* bus_endpoint_qos(dds_duration_t max_blocking,
                                   dds_data_representation_id_t representation) {
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, max_blocking);
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    dds_qset_data_representation(qos, 1, &representation);
    return qos;
}

// Cyclone announces the end of a participant or endpoint with its key in the payload, which Fast
// DDS 2.9 drops; with a key hash too, Korvan peers see this peer leave at once rather than when
// its lease runs out. An operator's CYCLONEDDS_URI still applies to everything else.
static void create_domain(dds_domainid_t domain) {
    static const char key_hash[] = "<Internal><GenerateKeyhash>true</GenerateKeyhash></Internal>";
    const char* operator_config = getenv("CYCLONEDDS_URI");
    if (operator_config == NULL) {
        operator_config = "";
    }
    const size_t size = strlen(operator_config) + sizeof key_hash + 1;
    char* config = malloc(size);
    if (config == NULL) {
        fail("cannot set up the domain", DDS_RETCODE_OUT_OF_RESOURCES);
    }
    snprintf(config, size, "%s%s%s", operator_config, *operator_config ? "," : "", key_hash);
    const dds_entity_t created = dds_create_domain(domain, config);
    free(config);
    checked(created, "cannot set up the domain");
}

// Named, so that Korvan participants log this peer by name as they log each other.
static dds_entity_t join_bus(dds_domainid_t domain, const char* name) {
    create_domain(domain);
    dds_qos_t* qos = dds_create_qos();
    dds_qset_entity_name(qos, name);
    const dds_entity_t participant = dds_create_participant(domain, qos, NULL);
    dds_delete_qos(qos);
    return checked(participant, "cannot join the bus");
}

// Deleting the whole of Cyclone DDS, rather than only the participant, waits until it has sent
// its goodbyes; a process that ends right after deleting a participant may not have.
static void leave_bus(void) {
    dds_delete(DDS_CYCLONEDDS_HANDLE);
}

static dds_entity_t bus_topic(dds_entity_t participant, const char* name) {
    return checked(dds_create_topic(participant, &korvan_BusMessage_desc, name, NULL, NULL),
                   "cannot create the topic");
}

static void print_hex(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        putchar(digits[bytes[i] >> 4]);
        putchar(digits[bytes[i] & 0x0F]);
    }
}

static void print_field(const char* label, const char* text) {
    printf(" %s=", label);
    print_hex((const uint8_t*)text, strlen(text));
}

static void print_message(const char* topic, const korvan_BusMessage* message) {
    fputs(topic, stdout);
    print_field("source", message->source);
    print_field("dest", message->dest);
    print_field("type", message->type);
    print_field("extra1", message->extra1);
    print_field("extra2", message->extra2);
    fputs(" data=", stdout);
    print_hex(message->data._buffer, message->data._length);
    putchar('\n');
    fflush(stdout);
}

// Prints every message waiting on the reader that is addressed to `name`; returns how many.
static long long take_addressed(dds_entity_t reader, const char* topic, const char* name) {
    long long printed = 0;
    void* samples[1] = {NULL};
    dds_sample_info_t info;
    dds_return_t taken;
    while ((taken = dds_take(reader, samples, &info, 1, 1)) > 0) {
        const korvan_BusMessage* message = samples[0];
        if (info.valid_data && strcmp(message->dest, name) == 0) {
            print_message(topic, message);
            ++printed;
        }
        dds_return_loan(reader, samples, taken);
    }
    checked(taken, "cannot take a message");
    return printed;
}

static void request_stop(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

static int receive(const struct Options* options) {
    static const char* const default_topics[] = {"Command", "Telemetry"};
    const char* const* topics = options->topic_count > 0 ? options->topics : default_topics;
    const int topic_count = options->topic_count > 0 ? options->topic_count : 2;
    if (options->name == NULL) {
        usage();
    }

    const dds_entity_t participant = join_bus(options->domain, options->name);
    const dds_entity_t waitset = checked(dds_create_waitset(participant), "cannot wait");
    dds_entity_t readers[kMaxTopics];
    dds_qos_t* qos = bus_endpoint_qos(DDS_SECS(1), options->representation);
    dds_entity_t parent = participant;
    if (options->partition != NULL) {
        dds_qos_t* partition = dds_create_qos();
        dds_qset_partition1(partition, options->partition);
        parent = checked(dds_create_subscriber(participant, partition, NULL),
                         "cannot create the subscriber");
        dds_delete_qos(partition);
    }
    const char* const addressee = options->addressed_to != NULL ? options->addressed_to
                                                                : options->name;
    for (int i = 0; i < topic_count; ++i) {
        readers[i] =
            checked(dds_create_reader(parent, bus_topic(participant, topics[i]), qos, NULL),
                    "cannot create a reader");
        const dds_entity_t arrived =
            checked(dds_create_readcondition(readers[i], DDS_ANY_STATE), "cannot wait");
        checked(dds_waitset_attach(waitset, arrived, i), "cannot wait");
    }
    dds_delete_qos(qos);
    puts("ready");
    fflush(stdout);

    // A stop signal ends the wait at the next poll, so the participant is deleted and peers see
    // it leave.
    signal(SIGINT, request_stop);
    signal(SIGTERM, request_stop);
    const dds_time_t deadline = options->timeout > 0 ? dds_time() + options->timeout : DDS_NEVER;
    long long received = 0;
    while (!stop_requested && (options->count == 0 || received < options->count) &&
           dds_time() < deadline) {
        dds_waitset_wait(waitset, NULL, 0, kPollInterval);
        for (int i = 0; i < topic_count; ++i) {
            received += take_addressed(readers[i], topics[i], addressee);
        }
    }
    leave_bus();
    return options->count > 0 && received < options->count ? 1 : 0;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static uint8_t byte_from_hex(const char* two_digits) {
    const int high = hex_digit(two_digits[0]);
    const int low = hex_digit(two_digits[1]);
    if (high < 0 || low < 0) {
        fprintf(stderr, "cyclone-peer: --data needs pairs of hexadecimal digits\n");
        exit(2);
    }
    return (uint8_t)(high << 4 | low);
}

// The payload from --data, or the --size bytes of the pattern.
static dds_sequence_octet payload_of(const struct Options* options) {
    const size_t hex_length = options->data_hex ? strlen(options->data_hex) : 0;
    if (hex_length % 2 != 0) {
        fprintf(stderr, "cyclone-peer: --data needs pairs of hexadecimal digits\n");
        exit(2);
    }
    const size_t size = options->data_hex ? hex_length / 2 : (size_t)options->size;
    if (size > UINT32_MAX) {
        fprintf(stderr, "cyclone-peer: one message carries at most %u bytes\n", UINT32_MAX);
        exit(2);
    }
    uint8_t* bytes = malloc(size > 0 ? size : 1);
    if (bytes == NULL) {
        fprintf(stderr, "cyclone-peer: no memory for %zu bytes\n", size);
        exit(2);
    }
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = options->data_hex ? byte_from_hex(options->data_hex + 2 * i)
                                     : (uint8_t)(i % kPatternPeriod);
    }
    return (dds_sequence_octet){
        ._maximum = (uint32_t)size, ._length = (uint32_t)size, ._buffer = bytes, ._release = false};
}

static char* lowercase_copy(const char* text) {
    char* copy = dds_string_dup(text);
    for (char* c = copy; *c != '\0'; ++c) {
        if (*c >= 'A' && *c <= 'Z') *c = (char)(*c - 'A' + 'a');
    }
    return copy;
}

// True once `count` readers have matched the writer; false when the deadline passes first.
static bool wait_for_readers(dds_entity_t writer, long long count, dds_time_t deadline) {
    for (;;) {
        dds_publication_matched_status_t status;
        checked(dds_get_publication_matched_status(writer, &status),
                "cannot read the writer's matches");
        if (status.current_count >= count) {
            return true;
        }
        if (dds_time() >= deadline) {
            return false;
        }
        dds_sleepfor(kPollInterval);
    }
}

static int send_message(const struct Options* options) {
    const char* topic_name = options->topic_count > 0 ? options->topics[0] : "Command";
    if (options->name == NULL || options->to == NULL || options->topic_count > 1) {
        usage();
    }
    // Built before joining, so that a wrong --data never reaches the bus.
    char* type = options->type ? dds_string_dup(options->type) : lowercase_copy(topic_name);
    korvan_BusMessage message = {.source = (char*)options->name,
                                 .dest = (char*)options->to,
                                 .type = type,
                                 .extra1 = (char*)options->extra1,
                                 .extra2 = (char*)options->extra2,
                                 .data = payload_of(options)};
    const dds_duration_t timeout = options->timeout > 0 ? options->timeout : kSendTimeout;
    const dds_time_t deadline = dds_time() + timeout;
    const dds_entity_t participant = join_bus(options->domain, options->name);
    dds_qos_t* qos = bus_endpoint_qos(timeout, DDS_DATA_REPRESENTATION_XCDR1);
    const dds_entity_t writer =
        checked(dds_create_writer(participant, bus_topic(participant, topic_name), qos, NULL),
                "cannot create a writer");
    dds_delete_qos(qos);
    const long long readers = options->wait_peers > 0 ? options->wait_peers : 1;
    if (!wait_for_readers(writer, readers, deadline)) {
        fprintf(stderr, "cyclone-peer: fewer than %lld readers on %s in time\n", readers,
                topic_name);
        leave_bus();
        return 1;
    }
    checked(dds_write(writer, &message), "cannot write the message");
    const dds_return_t result = dds_wait_for_acks(writer, deadline - dds_time());
    if (result == DDS_RETCODE_OK) {
        printf("sent %s %u\n", topic_name, message.data._length);
        fflush(stdout);
    } else {
        fprintf(stderr, "cyclone-peer: the readers did not acknowledge in time: %s\n",
                dds_strretcode(result));
    }
    free(message.data._buffer);
    dds_string_free(type);
    leave_bus();
    return result == DDS_RETCODE_OK ? 0 : 1;
}

int main(int argc, char** argv) {
    const struct Options options = parse_options(argc, argv);
    if (strcmp(options.verb, "receive") == 0) {
        return receive(&options);
    }
    if (strcmp(options.verb, "send") == 0) {
        return send_message(&options);
    }
    usage();
}
