/*
 * Guest-side bulk loopback check for the VM test, through usbfs.
 *
 *   usbloop -d VID:PID [-b NAME] [-n BYTES] [-s SIZE] [-q DEPTH] [-t MS] [-u MS] [-I PACKETS] [-o EP] [-i EP]
 *
 * Finds the USB device VID:PID (hex) under /sys/bus/usb/devices (the one
 * named NAME there, such as "3-1", when several are attached), opens its
 * /dev/bus/usb node, claims interface 0, then writes BYTES bytes (default
 * 1 MiB) to bulk OUT 0x01 in transfers of SIZE bytes (default 16 KiB) and
 * reads each transfer back from bulk IN 0x81, comparing every byte. The
 * device is expected to return what it was sent, in order. -o and -i name
 * other endpoints (a loopback gadget on another controller has its own).
 *
 * -q DEPTH keeps up to DEPTH transfers in flight each way (asynchronous
 * requests, as a streaming program would queue them) instead of one at a
 * time; each IN must then bring back its whole transfer.
 *
 * -u MS first submits one IN request while nothing has been sent, checks
 * that it stays unanswered for MS milliseconds, then cancels it (the kernel
 * unlinks it) and checks it ends as cancelled; the loopback runs afterwards,
 * which shows that the cancelled request took no data.
 * -I PACKETS first sends one isochronous transfer of PACKETS packets of 192
 * bytes to OUT 0x03, then asks for one as large from IN 0x83. The device
 * takes OUT packets whole and fills IN packet i with the byte i: each
 * request must end with status 0 and every packet whole, and each IN
 * packet must hold its own bytes at its own offset.
 * -t MS bounds each transfer and the cancel (default 10000; 0 waits without
 * a bound).
 *
 * Prints "usbloop: ..." lines; the last is "usbloop: OK bytes=N seconds=S
 * MiB/s=R" on success. Exit status 0 on success, 1 on a failed check, 2 on a
 * usage error.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define MAX_TRANSFER (4u << 20)

static unsigned ep_out = 0x01;
static unsigned ep_in = 0x81;

static int fail(const char* what) {
    fprintf(stderr, "usbloop: %s: %s\n", what, strerror(errno));
    return 1;
}

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The first line of a sysfs attribute, parsed as a number in the given base. */
static int read_number(const char* dir, const char* name, int base, unsigned long* value) {
    char path[512];
    char text[64];
    snprintf(path, sizeof path, "/sys/bus/usb/devices/%s/%s", dir, name);
    FILE* file = fopen(path, "r");
    if (!file) return -1;
    const int ok = fgets(text, sizeof text, file) != NULL;
    fclose(file);
    if (!ok) return -1;
    char* end = NULL;
    *value = strtoul(text, &end, base);
    return end == text ? -1 : 0;
}

/* The /dev/bus/usb path of the device VID:PID (named `wanted` under
 * /sys/bus/usb/devices unless that is NULL); 0 when found. */
static int find_device(unsigned vendor, unsigned product, const char* wanted, char* node, size_t size) {
    DIR* dir = opendir("/sys/bus/usb/devices");
    if (!dir) return -1;
    int found = -1;
    for (struct dirent* entry; found != 0 && (entry = readdir(dir)) != NULL;) {
        /* Interfaces ("1-1:1.0") and the dot entries carry no device ids. */
        if (entry->d_name[0] == '.' || strchr(entry->d_name, ':')) continue;
        if (wanted && strcmp(entry->d_name, wanted) != 0) continue;
        unsigned long v, p, bus, dev;
        if (read_number(entry->d_name, "idVendor", 16, &v) || read_number(entry->d_name, "idProduct", 16, &p))
            continue;
        if (v != vendor || p != product) continue;
        if (read_number(entry->d_name, "busnum", 10, &bus) || read_number(entry->d_name, "devnum", 10, &dev))
            continue;
        snprintf(node, size, "/dev/bus/usb/%03lu/%03lu", bus, dev);
        found = 0;
    }
    closedir(dir);
    return found;
}

static int claim_interface(int fd) {
    unsigned int interface = 0;
    if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) == 0) return 0;
    if (errno != EBUSY) return -1;
    /* A kernel driver holds it: detach that driver, then claim. */
    struct usbdevfs_ioctl command = {.ifno = 0, .ioctl_code = USBDEVFS_DISCONNECT, .data = NULL};
    if (ioctl(fd, USBDEVFS_IOCTL, &command) < 0) return -1;
    return ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface);
}

/* One bulk transfer; the number of bytes moved, or -1. */
static int bulk(int fd, unsigned endpoint, uint8_t* data, unsigned length, unsigned timeout_ms) {
    struct usbdevfs_bulktransfer transfer = {
        .ep = endpoint, .len = length, .timeout = timeout_ms, .data = data};
    return ioctl(fd, USBDEVFS_BULK, &transfer);
}

/* A request on IN that nothing can answer yet: it must still be waiting
 * after wait_ms, and end as cancelled within timeout_ms once discarded. */
static int check_unlink(int fd, unsigned wait_ms, unsigned timeout_ms) {
    static uint8_t buffer[512];
    struct usbdevfs_urb urb;
    memset(&urb, 0, sizeof urb);
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = (unsigned char)ep_in;
    urb.buffer = buffer;
    urb.buffer_length = sizeof buffer;
    if (ioctl(fd, USBDEVFS_SUBMITURB, &urb) < 0) return fail("submitting the IN request");

    /* usbfs reports a finished request as writable. */
    struct pollfd waiter = {.fd = fd, .events = POLLOUT};
    const int ready = poll(&waiter, 1, (int)wait_ms);
    if (ready < 0) return fail("waiting on the IN request");
    if (ready > 0) {
        struct usbdevfs_urb* done = NULL;
        if (ioctl(fd, USBDEVFS_REAPURBNDELAY, &done) == 0) {
            fprintf(stderr, "usbloop: the IN request was answered (status %d, %d bytes) with nothing sent\n",
                    done->status, done->actual_length);
            return 1;
        }
    }

    const double started = now_seconds();
    if (ioctl(fd, USBDEVFS_DISCARDURB, &urb) < 0) return fail("cancelling the IN request");
    /* The host controller hands it back once the device side has confirmed
     * the cancel. */
    const int ended = poll(&waiter, 1, timeout_ms ? (int)timeout_ms : -1);
    if (ended < 0) return fail("waiting for the cancelled IN request");
    if (ended == 0) {
        fprintf(stderr, "usbloop: the cancelled IN request did not end within %u ms\n", timeout_ms);
        return 1;
    }
    struct usbdevfs_urb* done = NULL;
    if (ioctl(fd, USBDEVFS_REAPURBNDELAY, &done) < 0) return fail("collecting the cancelled IN request");
    if (done != &urb || (urb.status != -ECONNRESET && urb.status != -ENOENT)) {
        fprintf(stderr, "usbloop: the cancelled IN request ended with status %d, %d bytes\n", urb.status,
                urb.actual_length);
        return 1;
    }
    printf("usbloop: IN request unanswered for %u ms, cancelled in %.3f s (status %d)\n", wait_ms,
           now_seconds() - started, urb.status);
    return 0;
}

#define ISO_PACKET 192u

/* One isochronous transfer of `packets` whole packets (see -I). */
static int check_iso(int fd, unsigned endpoint, unsigned packets, unsigned timeout_ms) {
    const char* way = endpoint & 0x80 ? "IN" : "OUT";
    const unsigned length = packets * ISO_PACKET;
    struct usbdevfs_urb* urb = calloc(1, sizeof *urb + packets * sizeof(struct usbdevfs_iso_packet_desc));
    uint8_t* data = malloc(length);
    if (!urb || !data) {
        free(urb);
        free(data);
        return fail("allocating the isochronous request");
    }
    memset(data, endpoint & 0x80 ? 0xee : 0x5a, length);
    urb->type = USBDEVFS_URB_TYPE_ISO;
    urb->endpoint = (unsigned char)endpoint;
    urb->flags = USBDEVFS_URB_ISO_ASAP;
    urb->buffer = data;
    urb->buffer_length = (int)length;
    urb->number_of_packets = (int)packets;
    for (unsigned i = 0; i < packets; ++i) urb->iso_frame_desc[i].length = ISO_PACKET;
    int status = 0;
    if (ioctl(fd, USBDEVFS_SUBMITURB, urb) < 0) {
        status = fail("submitting the isochronous request");
        free(urb);
        free(data);
        return status;
    }
    struct pollfd waiter = {.fd = fd, .events = POLLOUT};
    const int ready = poll(&waiter, 1, timeout_ms ? (int)timeout_ms : -1);
    struct usbdevfs_urb* done = NULL;
    if (ready <= 0 || ioctl(fd, USBDEVFS_REAPURBNDELAY, &done) < 0 || done != urb) {
        /* Still in flight: left to the end of the process, like its buffers. */
        fprintf(stderr, "usbloop: the isochronous %s request did not end within %u ms\n", way, timeout_ms);
        return 1;
    }
    if (urb->status != 0 || urb->actual_length != (int)length) {
        fprintf(stderr, "usbloop: isochronous %s ended with status %d, %d of %u bytes\n", way, urb->status,
                urb->actual_length, length);
        status = 1;
    }
    for (unsigned i = 0; status == 0 && i < packets; ++i) {
        const struct usbdevfs_iso_packet_desc* packet = &urb->iso_frame_desc[i];
        if (packet->status != 0 || packet->actual_length != ISO_PACKET) {
            fprintf(stderr, "usbloop: isochronous %s packet %u ended with status %d, %u of %u bytes\n", way, i,
                    packet->status, packet->actual_length, ISO_PACKET);
            status = 1;
        }
        for (unsigned j = 0; status == 0 && (endpoint & 0x80) && j < ISO_PACKET; ++j) {
            if (data[i * ISO_PACKET + j] != (uint8_t)i) {
                fprintf(stderr, "usbloop: isochronous IN packet %u byte %u is 0x%02x\n", i, j, data[i * ISO_PACKET + j]);
                status = 1;
            }
        }
    }
    if (status == 0) printf("usbloop: isochronous %s: %u packets of %u bytes\n", way, packets, ISO_PACKET);
    free(urb);
    free(data);
    return status;
}

/* Bytes that differ from one transfer to the next, so a lost, repeated or
 * reordered transfer shows up. */
static void fill_pattern(uint8_t* data, unsigned length, uint64_t* state) {
    for (unsigned i = 0; i < length; ++i) {
        *state ^= *state << 13;
        *state ^= *state >> 7;
        *state ^= *state << 17;
        data[i] = (uint8_t)*state;
    }
}

static int loopback(int fd, unsigned long long total, unsigned size, unsigned timeout_ms) {
    uint8_t* out = malloc(size);
    uint8_t* in = malloc(size);
    if (!out || !in) {
        free(out);
        free(in);
        return fail("allocating the buffers");
    }
    uint64_t state = 0x9e3779b97f4a7c15ull;
    unsigned long long moved = 0;
    int status = 0;
    const double started = now_seconds();
    while (moved < total && status == 0) {
        const unsigned length = total - moved < size ? (unsigned)(total - moved) : size;
        fill_pattern(out, length, &state);
        const int sent = bulk(fd, ep_out, out, length, timeout_ms);
        if (sent != (int)length) {
            status = sent < 0 ? fail("bulk OUT") : 1;
            if (sent >= 0) fprintf(stderr, "usbloop: bulk OUT took %d of %u bytes\n", sent, length);
            break;
        }
        /* The device may hand the bytes back in smaller pieces. */
        unsigned got = 0;
        while (got < length) {
            const int n = bulk(fd, ep_in, in + got, length - got, timeout_ms);
            if (n <= 0) {
                status = n < 0 ? fail("bulk IN") : 1;
                if (n == 0) fprintf(stderr, "usbloop: bulk IN returned nothing at offset %llu\n", moved + got);
                break;
            }
            got += (unsigned)n;
        }
        if (status == 0 && memcmp(out, in, length) != 0) {
            unsigned i = 0;
            while (out[i] == in[i]) ++i;
            fprintf(stderr, "usbloop: byte %llu differs: sent 0x%02x, got 0x%02x\n", moved + i, out[i], in[i]);
            status = 1;
        }
        if (status == 0) moved += length;
    }
    const double seconds = now_seconds() - started;
    free(out);
    free(in);
    if (status != 0) return status;
    printf("usbloop: OK bytes=%llu seconds=%.3f MiB/s=%.2f\n", moved, seconds,
           seconds > 0 ? (double)moved / seconds / 1048576.0 : 0.0);
    return 0;
}

/* One transfer of the queued loopback: its OUT and IN requests and buffers. */
struct queued {
    struct usbdevfs_urb out_urb;
    struct usbdevfs_urb in_urb;
    uint8_t* out;
    uint8_t* in;
    int out_done;
    int in_done;
};

static int submit(int fd, struct usbdevfs_urb* urb, unsigned endpoint, uint8_t* data, unsigned length) {
    memset(urb, 0, sizeof *urb);
    urb->type = USBDEVFS_URB_TYPE_BULK;
    urb->endpoint = (unsigned char)endpoint;
    urb->buffer = data;
    urb->buffer_length = (int)length;
    return ioctl(fd, USBDEVFS_SUBMITURB, urb);
}

/* The loopback with up to `depth` transfers in flight: transfer i's OUT and
 * IN are queued together (the device holds an IN until it has the bytes),
 * and transfers are checked in order as both halves finish. */
static int loopback_queued(int fd, unsigned long long total, unsigned size, unsigned depth, unsigned timeout_ms) {
    struct queued* ring = calloc(depth, sizeof *ring);
    int status = ring ? 0 : fail("allocating the requests");
    for (unsigned i = 0; status == 0 && i < depth; ++i) {
        ring[i].out = malloc(size);
        ring[i].in = malloc(size);
        if (!ring[i].out || !ring[i].in) status = fail("allocating the buffers");
    }
    const unsigned long long transfers = (total + size - 1) / size;
    unsigned long long submitted = 0, checked = 0;
    uint64_t state = 0x9e3779b97f4a7c15ull;
    const double started = now_seconds();
    while (status == 0 && checked < transfers) {
        while (submitted < transfers && submitted - checked < depth) {
            struct queued* q = &ring[submitted % depth];
            const unsigned length = (unsigned)(total - submitted * size < size ? total - submitted * size : size);
            fill_pattern(q->out, length, &state);
            q->out_done = q->in_done = 0;
            if (submit(fd, &q->out_urb, ep_out, q->out, length) < 0) { status = fail("submitting bulk OUT"); break; }
            if (submit(fd, &q->in_urb, ep_in, q->in, length) < 0) { status = fail("submitting bulk IN"); break; }
            ++submitted;
        }
        if (status != 0) break;
        struct pollfd waiter = {.fd = fd, .events = POLLOUT};
        const int ready = poll(&waiter, 1, timeout_ms ? (int)timeout_ms : -1);
        if (ready < 0) { status = fail("waiting for transfers"); break; }
        if (ready == 0) {
            fprintf(stderr, "usbloop: no transfer finished within %u ms (%llu checked)\n", timeout_ms, checked);
            status = 1;
            break;
        }
        struct usbdevfs_urb* done = NULL;
        while (status == 0 && ioctl(fd, USBDEVFS_REAPURBNDELAY, &done) == 0) {
            if (done->status != 0 || done->actual_length != done->buffer_length) {
                fprintf(stderr, "usbloop: bulk %s ended with status %d, %d of %d bytes\n",
                        done->endpoint & 0x80 ? "IN" : "OUT", done->status, done->actual_length, done->buffer_length);
                status = 1;
                break;
            }
            for (unsigned i = 0; i < depth; ++i) {
                if (done == &ring[i].out_urb) ring[i].out_done = 1;
                if (done == &ring[i].in_urb) ring[i].in_done = 1;
            }
        }
        for (struct queued* q; status == 0 && checked < submitted && (q = &ring[checked % depth])->out_done &&
                               q->in_done;
             ++checked) {
            const unsigned length = (unsigned)q->in_urb.actual_length;
            if (memcmp(q->out, q->in, length) != 0) {
                unsigned i = 0;
                while (q->out[i] == q->in[i]) ++i;
                fprintf(stderr, "usbloop: byte %llu differs: sent 0x%02x, got 0x%02x\n", checked * size + i,
                        q->out[i], q->in[i]);
                status = 1;
            }
        }
    }
    const double seconds = now_seconds() - started;
    /* After a failure requests may still be in flight on these buffers: they
     * are left to the end of the process, when closing the node cancels them. */
    if (status != 0) return status;
    printf("usbloop: OK bytes=%llu seconds=%.3f MiB/s=%.2f\n", total, seconds,
           seconds > 0 ? (double)total / seconds / 1048576.0 : 0.0);
    for (unsigned i = 0; i < depth; ++i) {
        free(ring[i].out);
        free(ring[i].in);
    }
    free(ring);
    return 0;
}

static int usage(void) {
    fprintf(stderr,
            "usage: usbloop -d VID:PID [-b NAME] [-n BYTES] [-s SIZE] [-q DEPTH] [-t MS] [-u MS] [-I PACKETS] [-o EP] "
            "[-i EP]\n");
    return 2;
}

static int parse_number(const char* text, unsigned long long max, unsigned long long* value) {
    char* end = NULL;
    errno = 0;
    *value = strtoull(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && *value <= max ? 0 : -1;
}

int main(int argc, char** argv) {
    unsigned vendor = 0, product = 0;
    int have_device = 0;
    const char* name = NULL;
    unsigned long long total = 1u << 20, size = 16u << 10, timeout_ms = 10000, unlink_ms = 0, depth = 1,
                       iso_packets = 0;
    unsigned long long out_address = ep_out, in_address = ep_in;
    int option;
    while ((option = getopt(argc, argv, "d:b:n:s:q:t:u:I:o:i:")) != -1) {
        int bad = 0;
        switch (option) {
            case 'd': {
                char rest;
                bad = sscanf(optarg, "%x:%x%c", &vendor, &product, &rest) != 2 || vendor > 0xffff || product > 0xffff;
                have_device = 1;
                break;
            }
            case 'b': name = optarg; break;
            case 'n': bad = parse_number(optarg, 1ull << 40, &total); break;
            case 's': bad = parse_number(optarg, MAX_TRANSFER, &size) || size == 0; break;
            case 'q': bad = parse_number(optarg, 64, &depth) || depth == 0; break;
            case 't': bad = parse_number(optarg, 3600000, &timeout_ms); break;
            case 'u': bad = parse_number(optarg, 3600000, &unlink_ms) || unlink_ms == 0; break;
            case 'I': bad = parse_number(optarg, 128, &iso_packets) || iso_packets == 0; break;
            case 'o': bad = parse_number(optarg, 0x0f, &out_address) || out_address == 0; break;
            case 'i': bad = parse_number(optarg, 0x8f, &in_address) || in_address < 0x81; break;
            default: bad = 1;
        }
        if (bad) return usage();
    }
    if (!have_device || optind != argc) return usage();
    ep_out = (unsigned)out_address;
    ep_in = (unsigned)in_address;

    char node[64];
    if (find_device(vendor, product, name, node, sizeof node) != 0) {
        fprintf(stderr, "usbloop: no device %04x:%04x%s%s under /sys/bus/usb/devices\n", vendor, product,
                name ? " named " : "", name ? name : "");
        return 1;
    }
    const int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail(node);
    if (claim_interface(fd) < 0) {
        const int status = fail("claiming interface 0");
        close(fd);
        return status;
    }
    printf("usbloop: %04x:%04x at %s\n", vendor, product, node);

    int status = unlink_ms ? check_unlink(fd, (unsigned)unlink_ms, (unsigned)timeout_ms) : 0;
    if (status == 0 && iso_packets) status = check_iso(fd, 0x03, (unsigned)iso_packets, (unsigned)timeout_ms);
    if (status == 0 && iso_packets) status = check_iso(fd, 0x83, (unsigned)iso_packets, (unsigned)timeout_ms);
    if (status == 0 && total > 0)
        status = depth > 1 ? loopback_queued(fd, total, (unsigned)size, (unsigned)depth, (unsigned)timeout_ms)
                           : loopback(fd, total, (unsigned)size, (unsigned)timeout_ms);

    unsigned int interface = 0;
    ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface);
    close(fd);
    return status;
}
