/*
 * Puts a TCP connection straight onto a vhci_hcd port, for the VM test's
 * reference path: the kernel's USB/IP commands then go to the test server
 * with no client in between.
 *
 *   usbip-direct attach HOST PORT [DEVID [SPEED]]
 *   usbip-direct relay HOST PORT [DEVID [SPEED]]
 *   usbip-direct detach VHCI_PORT
 *
 * attach connects to HOST:PORT (IPv4), takes the first free port of
 * vhci_hcd.0 that fits the speed (a high-speed port unless SPEED is 5,
 * super speed), and hands the socket to the kernel by writing
 * "port fd devid speed" to the controller's attach file; the kernel holds
 * the connection from then on. It prints the port number alone on stdout.
 * DEVID defaults to 0x00010002 (bus 1, device 2), SPEED to 3 (high).
 * relay gives the kernel one end of a local socket pair instead and copies
 * bytes unchanged between its other end and the connection, from a
 * background process, until either side ends: the least any program
 * between the kernel and the server costs, with nothing translated.
 * detach writes the port number to the controller's detach file.
 *
 * Messages go to stderr as "usbip-direct: ...". Exit status 0 on success, 1
 * on failure, 2 on a usage error.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define CONTROLLER "/sys/devices/platform/vhci_hcd.0"
#define SPEED_SUPER 5
#define PORT_FREE 4
/* A port can be taken between the look and the attach; try a few. */
#define ATTACH_TRIES 4

static int fail(const char* what) {
    fprintf(stderr, "usbip-direct: %s: %s\n", what, strerror(errno));
    return 1;
}

static int parse_unsigned(const char* text, unsigned long max, unsigned long* value) {
    char* end = NULL;
    errno = 0;
    *value = strtoul(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && *value <= max ? 0 : -1;
}

/* The first free port of the hub kind ("hs" or "ss") after `after`, or -1.
 * Lines read: "hub port status speed devid sockfd busid". */
static int free_port(const char* hub, int after) {
    FILE* status = fopen(CONTROLLER "/status", "r");
    if (!status) return -1;
    char line[256];
    int found = -1;
    while (found < 0 && fgets(line, sizeof line, status)) {
        char kind[8];
        int port, state;
        if (sscanf(line, "%7s %d %d", kind, &port, &state) != 3) continue;  /* the heading */
        if (strcmp(kind, hub) == 0 && state == PORT_FREE && port > after) found = port;
    }
    fclose(status);
    return found;
}

static int write_file(const char* path, const char* text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = write(fd, text, strlen(text));
    const int err = errno;
    close(fd);
    errno = err;
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* One direction of the relay. */
struct pipe_ends {
    int from, to;
    char buffer[256 * 1024];
};

/* Copies until `from` ends or fails, then ends both directions. */
static void* copy_bytes(void* arg) {
    struct pipe_ends* ends = arg;
    char* buffer = ends->buffer;
    for (;;) {
        const ssize_t got = read(ends->from, buffer, sizeof ends->buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t n = send(ends->to, buffer + done, (size_t)(got - done), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) goto end;
            done += n;
        }
    }
end:
    shutdown(ends->from, SHUT_RDWR);
    shutdown(ends->to, SHUT_RDWR);
    return NULL;
}

static int attach(const char* host, const char* port_text, unsigned long devid, unsigned long speed, int relay) {
    unsigned long tcp_port;
    struct sockaddr_in server = {.sin_family = AF_INET};
    if (parse_unsigned(port_text, 65535, &tcp_port) || tcp_port == 0 || inet_pton(AF_INET, host, &server.sin_addr) != 1) {
        fprintf(stderr, "usbip-direct: bad address %s:%s\n", host, port_text);
        return 2;
    }
    server.sin_port = htons((unsigned short)tcp_port);
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return fail("socket");
    if (connect(sock, (struct sockaddr*)&server, sizeof server) < 0) return fail("connecting to the server");
    /* Request and answer alternate; a small command must not wait for an
     * acknowledgement. */
    const int one = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) return fail("TCP_NODELAY");

    int given = sock, kept = -1;
    if (relay) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0) return fail("socketpair");
        given = pair[0];
        kept = pair[1];
    }

    const char* hub = speed == SPEED_SUPER ? "ss" : "hs";
    int port = -1;
    for (int tries = 0; tries < ATTACH_TRIES; ++tries) {
        port = free_port(hub, port);
        if (port < 0) {
            fprintf(stderr, "usbip-direct: no free %s port on %s\n", hub, CONTROLLER);
            return 1;
        }
        char text[64];
        snprintf(text, sizeof text, "%d %d %lu %lu", port, given, devid, speed);
        if (write_file(CONTROLLER "/attach", text) == 0) {
            /* The kernel keeps its own reference to the connection. */
            close(given);
            printf("%d\n", port);
            fprintf(stderr, "usbip-direct: %s:%lu on port %d (devid 0x%08lx, speed %lu%s)\n", host, tcp_port, port,
                    devid, speed, relay ? ", relayed" : "");
            if (!relay) return 0;
            fflush(stdout);
            const pid_t child = fork();
            if (child < 0) return fail("fork");
            if (child > 0) {
                fprintf(stderr, "usbip-direct: relaying in process %d\n", (int)child);
                return 0;
            }
            /* Whoever reads the port number waits for the end of output. */
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                close(null);
            }
            static struct pipe_ends up, down;
            up.from = down.to = kept;
            up.to = down.from = sock;
            pthread_t thread;
            if (pthread_create(&thread, NULL, copy_bytes, &up) != 0) _exit(1);
            copy_bytes(&down);
            pthread_join(thread, NULL);
            _exit(0);
        }
        if (errno != EBUSY) return fail("writing " CONTROLLER "/attach");
    }
    fprintf(stderr, "usbip-direct: every free port was taken first\n");
    return 1;
}

static int detach(const char* port_text) {
    unsigned long port;
    if (parse_unsigned(port_text, 65535, &port)) {
        fprintf(stderr, "usbip-direct: bad port %s\n", port_text);
        return 2;
    }
    char text[16];
    snprintf(text, sizeof text, "%lu", port);
    if (write_file(CONTROLLER "/detach", text) < 0) return fail("writing " CONTROLLER "/detach");
    return 0;
}

static int usage(void) {
    fprintf(stderr, "usage: usbip-direct attach|relay HOST PORT [DEVID [SPEED]] | detach VHCI_PORT\n");
    return 2;
}

int main(int argc, char** argv) {
    const int relay = argc >= 2 && strcmp(argv[1], "relay") == 0;
    if (argc >= 4 && argc <= 6 && (relay || strcmp(argv[1], "attach") == 0)) {
        unsigned long devid = 0x00010002, speed = 3;
        if (argc >= 5 && parse_unsigned(argv[4], 0xffffffffUL, &devid)) return usage();
        if (argc == 6 && (parse_unsigned(argv[5], 6, &speed) || speed == 0)) return usage();
        return attach(argv[2], argv[3], devid, speed, relay);
    }
    if (argc == 3 && strcmp(argv[1], "detach") == 0) return detach(argv[2]);
    return usage();
}
