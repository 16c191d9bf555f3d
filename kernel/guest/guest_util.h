/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/*
 * What the guest's programs (tachyx_guest_test.c, tachyx_guest_stress.c)
 * share: check reporting, time, file reads and writes, the service's
 * "key value" text, the debugfs control files, frame bytes, and module
 * load/unload. Static functions of user-space code in the guest, included
 * by each program's single source file.
 */
#ifndef TACHYX_GUEST_UTIL_H
#define TACHYX_GUEST_UTIL_H

#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define CTL_DIR "/sys/kernel/debug/tachyx/"

static int passed, failed;

/* One check: "ok   NAME", or "FAIL NAME: " and the reason. */
static inline void check(int ok, const char *name, const char *fmt, ...)
{
    if (ok) {
        passed++;
        printf("ok   %s\n", name);
    } else {
        failed++;
        printf("FAIL %s: ", name);
        va_list ap;
        va_start(ap, fmt);
        vprintf(fmt, ap);
        va_end(ap);
        printf("\n");
    }
    fflush(stdout);
}

static inline void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static inline long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* ---------------------------------------------------------------- files */

static inline int write_str(const char *path, const char *s)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, s, strlen(s));
    int err = n < 0 ? -errno : 0;
    close(fd);
    return err;
}

/* Reads a whole file into a buffer of size bytes; returns the length or a
 * negative errno. */
static inline long read_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -errno;
    size_t have = 0;
    ssize_t n;
    while (have + 1 < size && (n = read(fd, buf + have, size - 1 - have)) > 0)
        have += (size_t)n;
    buf[have] = '\0';
    close(fd);
    return (long)have;
}

/* The value of key in "key value" pairs, as the service's result file and
 * the platform's counts give them; -999999 when key is not there. */
static inline long kv_get(const char *text, const char *key)
{
    size_t k = strlen(key);
    const char *p = text;
    while ((p = strstr(p, key)) != NULL) {
        int starts = p == text || p[-1] == ' ' || p[-1] == '\n';
        if (starts && p[k] == ' ')
            return strtol(p + k + 1, NULL, 10);
        p += k;
    }
    return -999999;
}

/* -------------------------------------------------------------- control */

/* Runs one control command and returns its result (the layer's, or an
 * error of the control interface). */
static inline int ctl(const char *fmt, ...)
{
    char cmd[128], rc[32];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    int err = write_str(CTL_DIR "ctl", cmd);
    if (err != 0)
        return err;
    if (read_file(CTL_DIR "ctl", rc, sizeof rc) < 0)
        return -9999;
    return atoi(rc);
}

static inline void set_state(unsigned state)
{
    char s[16];
    snprintf(s, sizeof s, "%u", state);
    write_str(CTL_DIR "state", s);
}

/* The service's result file. */
struct result {
    char text[2048];
};

static inline void read_result(struct result *r)
{
    if (read_file(CTL_DIR "result", r->text, sizeof r->text) < 0)
        r->text[0] = '\0';
}

static inline long value(const char *key)
{
    struct result r;
    read_result(&r);
    return kv_get(r.text, key);
}

/* Polls key every poll_ms until it reads want (at least want when
 * at_least) or deadline_ms have passed; returns the last value read. */
static inline long wait_value(const char *key, long want, int at_least, long deadline_ms, long poll_ms)
{
    long end = now_ms() + deadline_ms, v;
    for (;;) {
        v = value(key);
        if ((at_least ? v >= want : v == want) || now_ms() > end)
            return v;
        sleep_ms(poll_ms);
    }
}

/* --------------------------------------------------------------- frames */

static inline size_t put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
    return 2;
}

static inline void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static inline uint16_t ip_checksum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 2)
        sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

/* The test flow: UDP from SRC_ADDR:SRC_PORT to DST_ADDR:DST_PORT with a
 * payload of PAYLOAD_BYTES. */
#define SRC_ADDR 0x0a000001u /* 10.0.0.1 */
#define DST_ADDR 0x0a000002u /* 10.0.0.2 */
#define SRC_PORT 5001
#define DST_PORT 5002
#define PAYLOAD_BYTES 64

/* The flow's IPv4 header (20 bytes, checksum included) at ip. */
static inline void put_flow_ipv4(uint8_t *ip)
{
    memset(ip, 0, 20);
    ip[0] = 0x45;
    put16(ip + 2, 20 + 8 + PAYLOAD_BYTES);
    put16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = 17;
    put32(ip + 12, SRC_ADDR);
    put32(ip + 16, DST_ADDR);
    put16(ip + 10, ip_checksum(ip, 20));
}

/* Where a packet socket sends a frame: the interface of ifindex, to the
 * Ethernet address mac (6 bytes). */
static inline struct sockaddr_ll packet_to(int ifindex, const void *mac)
{
    struct sockaddr_ll to;
    memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_ifindex = ifindex;
    to.sll_halen = 6;
    memcpy(to.sll_addr, mac, 6);
    return to;
}

/* -------------------------------------------------------------- modules */

static inline int load_module(const char *path, const char *params)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int rc = (int)syscall(SYS_finit_module, fd, params, 0);
    int err = rc != 0 ? -errno : 0;
    close(fd);
    return err;
}

static inline int unload_module(const char *name)
{
    return syscall(SYS_delete_module, name, O_NONBLOCK) == 0 ? 0 : -errno;
}

#endif
