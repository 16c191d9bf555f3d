// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
/*
 * A service module around the CPU layer's relocatable object, as a firmware
 * build links it: it defines the service record tachyx_g and the hardware
 * generator entry, constructs the layer at init and destructs it at exit,
 * hands every frame received on a test interface to tachyx_parser, and offers
 * a small control interface in debugfs (tachyx/):
 *
 *   state   the service state, read and written as a number
 *   ctl     commands, one per write; reading gives the last command's result:
 *             analyzer_enable SRC_ADDR SRC_PORT DST_ADDR DST_PORT
 *                             (addresses as host-order numbers)
 *             analyzer_disable | generator_disable
 *             overhead N      PHY overhead handed to the parser
 *             txdev 0|1       1: CPU generator on the counting device; 0: none
 *             rx_kind skb|fkb hand frames over as socket or fast buffers
 *             tx_refuse MODE N  the counting device refuses every N-th
 *                             clone: MODE 0 never, 1 busy (the buffer is not
 *                             taken), 2 dropped (taken and freed)
 *             flow SRC_ADDR SRC_PORT DST_ADDR DST_PORT
 *                             write the flow key itself (a reduced layer's
 *                             analyzer enable leaves it alone)
 *             l2 KIND         the link-header kind handed to the parser
 *             list 1          hand the next frame over as the head of a list
 *             timing 0|1      1: the counting device also records when it
 *                             sends (for the speed and pacing measurement)
 *             reset           zero this module's own counters
 *   result  the layer's result record and this module's counters, "key value"
 *
 * The CPU generator's transmit device (tachyxtx0) is the module's own and is
 * never opened, so the kernel's own stack sends nothing through it. Without
 * tx_dev it is the counting device: it counts and frees what it is given,
 * socket or fast buffer alike. With tx_dev=IFACE it passes each clone on to
 * that real interface through the kernel's transmit path (dev_queue_xmit:
 * queue selection, the queue's lock, the qdisc), a fast-buffer clone copied
 * into a socket buffer first; a clone dropped there is reported to the layer
 * as refused, so that it counts in txLoss.
 *
 * Receive contract: the hook skips frames the host sends itself, unshares a
 * shared buffer, and hands over only frames whose head holds every byte the
 * parser can read (TACHYX_PARSER_MAX_READ, or the whole frame when shorter).
 */
#include <linux/atomic.h>
#include <linux/debugfs.h>
#include <linux/etherdevice.h>
#include <linux/if_vlan.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/minmax.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/percpu.h>
#include <linux/sched.h>
#include <linux/seq_file.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>

#include "../platform/tachyx_plat.h"
#include "tachyx_cpu.h"

static char *rx_dev = "veth1";
module_param(rx_dev, charp, 0444);
MODULE_PARM_DESC(rx_dev, "interface whose received frames go to the parser");
static char *tx_dev_name;
module_param_named(tx_dev, tx_dev_name, charp, 0444);
MODULE_PARM_DESC(tx_dev, "real interface the CPU generator's stream leaves by (default: the counting device)");

tachyx_service_t tachyx_g;

/* ------------------------------------------------ hardware generator entry */

static struct tachyx_generator_cfg hw_last_cfg;
static atomic_t hw_calls = ATOMIC_INIT(0);
static DEFINE_PER_CPU(unsigned int, hw_started_here);

int tachyx_hw_generator_enable(struct tachyx_generator_cfg *cfg)
{
    hw_last_cfg = *cfg;
    atomic_inc(&hw_calls);
    this_cpu_inc(hw_started_here);
    return 0;
}

/* --------------------------------------------------------- counting device */

static void tachyx_nbuff_free(void *nbuff);

static struct net_device *gen_dev;
static atomic_t tx_count = ATOMIC_INIT(0);
static atomic_t tx_bytes = ATOMIC_INIT(0);
static atomic_t tx_fkb = ATOMIC_INIT(0);
static atomic_t tx_offered = ATOMIC_INIT(0);
static atomic_t tx_busy = ATOMIC_INIT(0);
static atomic_t tx_dropped = ATOMIC_INIT(0);
static unsigned int tx_refuse_mode;
static unsigned int tx_refuse_every;

#ifdef TACHYX_PLANTED_FAULTS
/* Built only for the debug-kernel stage's self-check: this many socket-buffer
 * clones are counted and never freed. */
static int fault_leak_clones;
module_param(fault_leak_clones, int, 0444);
static atomic_t leaks_left = ATOMIC_INIT(0);
#endif

/* Send times, when timing is on: first and last, packets per timer tick
 * (largest and smallest over the ticks that sent), and the most packets sent
 * within any 400 us, from a ring of the latest send times. One sender at a
 * time (the generator thread, or pktgen's thread). */
#define TX_WINDOW_NS 400000ull
#define TX_RING 4096u
static bool tx_timing;
static DEFINE_SPINLOCK(tx_timing_lock);
static u64 tx_ring[TX_RING];
struct tx_timing_rec {
    u64 first_ns, last_ns;
    u32 head, tail, window_max;
    unsigned long tick;
    u32 in_tick, tick_max, tick_min, ticks;
};
static struct tx_timing_rec tx_t;

static void tx_timing_reset(void)
{
    spin_lock_bh(&tx_timing_lock);
    memset(&tx_t, 0, sizeof(tx_t));
    spin_unlock_bh(&tx_timing_lock);
}

static void tx_tick_close(struct tx_timing_rec *t)
{
    if (t->in_tick == 0)
        return;
    t->ticks++;
    if (t->in_tick > t->tick_max)
        t->tick_max = t->in_tick;
    if (t->tick_min == 0 || t->in_tick < t->tick_min)
        t->tick_min = t->in_tick;
    t->in_tick = 0;
}

static void tx_timing_note(void)
{
    u64 now = ktime_get_ns();
    unsigned long tick = tachyx_ext_timer_ticks();

    spin_lock_bh(&tx_timing_lock);
    if (tx_t.head == 0)
        tx_t.first_ns = now;
    tx_t.last_ns = now;
    if (tick != tx_t.tick) {
        tx_tick_close(&tx_t);
        tx_t.tick = tick;
    }
    tx_t.in_tick++;
    tx_ring[tx_t.head % TX_RING] = now;
    tx_t.head++;
    while (tx_t.tail != tx_t.head && tx_ring[tx_t.tail % TX_RING] + TX_WINDOW_NS <= now)
        tx_t.tail++;
    if (tx_t.head - tx_t.tail >= TX_RING)
        tx_t.tail = tx_t.head - TX_RING + 1;
    if (tx_t.head - tx_t.tail > tx_t.window_max)
        tx_t.window_max = tx_t.head - tx_t.tail;
    spin_unlock_bh(&tx_timing_lock);
}

/* Called by the generator thread with each clone (socket or fast buffer). */
static netdev_tx_t tachyx_count_xmit(struct sk_buff *skb, struct net_device *dev)
{
    unsigned long ref = (unsigned long)skb;
    unsigned int every = READ_ONCE(tx_refuse_every);
    unsigned int n = (unsigned int)atomic_inc_return(&tx_offered);

    if (READ_ONCE(tx_timing))
        tx_timing_note();

    if (every && READ_ONCE(tx_refuse_mode) && n % every == 0) {
        if (READ_ONCE(tx_refuse_mode) == 1) {
            atomic_inc(&tx_busy);
            return NETDEV_TX_BUSY;
        }
        atomic_inc(&tx_dropped);
        tachyx_nbuff_free(skb);
        return NET_XMIT_DROP;
    }
#ifdef TACHYX_PLANTED_FAULTS
    if (!(ref & TACHYX_NBUFF_TAG_MASK) && atomic_dec_if_positive(&leaks_left) >= 0) {
        atomic_add((int)skb->len, &tx_bytes);
        atomic_inc(&tx_count);
        return NETDEV_TX_OK;
    }
#endif
    if (ref & TACHYX_NBUFF_TAG_MASK) {
        struct tachyx_fkb *fkb = (struct tachyx_fkb *)(ref & ~TACHYX_NBUFF_TAG_MASK);

        atomic_add((int)(fkb->len_word & TACHYX_FKB_LEN_MASK), &tx_bytes);
        atomic_inc(&tx_fkb);
        fkb_free(fkb);
    } else {
        atomic_add((int)skb->len, &tx_bytes);
        consume_skb(skb);
    }
    atomic_inc(&tx_count);
    return NETDEV_TX_OK;
}

static const struct net_device_ops tachyx_count_ops = {
    .ndo_start_xmit = tachyx_count_xmit,
};

/* ------------------------------------------------------- forwarding device */

/* The real interface named by tx_dev, held from load to unload. */
static struct net_device *out_dev;
/* What became of the clones passed on: handed to the interface's queue, and
 * each kind of refusal. */
static atomic_t fwd_queued = ATOMIC_INIT(0);
static atomic_t fwd_drop = ATOMIC_INIT(0);
static atomic_t fwd_cn = ATOMIC_INIT(0);
static atomic_t fwd_errno = ATOMIC_INIT(0);
static atomic_t fwd_nomem = ATOMIC_INIT(0);
static atomic_t fwd_fkb = ATOMIC_INIT(0);
static atomic_t fwd_last_errno = ATOMIC_INIT(0);

/* A fast-buffer clone as a socket buffer of its own: its bytes copied, the
 * clone released. NULL when no socket buffer can be had (the clone is
 * released all the same). */
static struct sk_buff *fkb_to_skb(struct tachyx_fkb *fkb, struct net_device *out)
{
    unsigned int len = (unsigned int)(fkb->len_word & TACHYX_FKB_LEN_MASK);
    struct sk_buff *skb = netdev_alloc_skb(out, len);

    if (skb)
        skb_put_data(skb, fkb->data, len);
    fkb_free(fkb);
    return skb;
}

/* Called by the generator thread (process context, bottom halves on, no lock
 * held) with each clone. The clone leaves by the real interface as a frame
 * sent from a packet socket would: through dev_queue_xmit, which picks the
 * transmit queue, takes its lock and runs the qdisc, with bottom halves off
 * around it as its callers must have them. Every clone is taken over: a
 * refusal returns NET_XMIT_DROP, which the layer counts in txLoss. */
static netdev_tx_t tachyx_fwd_xmit(struct sk_buff *skb, struct net_device *dev)
{
    unsigned long ref = (unsigned long)skb;
    struct net_device *out = out_dev;
    int rc;

    atomic_inc(&tx_offered);
    if (ref & TACHYX_NBUFF_TAG_MASK) {
        atomic_inc(&tx_fkb);
        atomic_inc(&fwd_fkb);
        skb = fkb_to_skb((struct tachyx_fkb *)(ref & ~TACHYX_NBUFF_TAG_MASK), out);
        if (!skb) {
            atomic_inc(&fwd_nomem);
            return NET_XMIT_DROP;
        }
    }
    /* A clone of a received frame: its data starts at the Ethernet header,
     * and what the receive side left in it (the receive time, the checksum
     * state of the frame as received) says nothing about this send. */
    skb->dev = out;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_HLEN);
    skb->protocol = eth_hdr(skb)->h_proto;
    skb->pkt_type = PACKET_HOST;
    /* A checksum left for the hardware stays so: its offsets count from the
     * head, which the clone shares. */
    if (skb->ip_summed != CHECKSUM_PARTIAL)
        skb->ip_summed = CHECKSUM_NONE;
    skb_clear_tstamp(skb);
    atomic_add((int)skb->len, &tx_bytes);

    local_bh_disable();
    rc = dev_queue_xmit(skb);
    local_bh_enable();

    if (rc == NET_XMIT_SUCCESS) {
        atomic_inc(&fwd_queued);
        atomic_inc(&tx_count);
        return NETDEV_TX_OK;
    }
    /* NET_XMIT_CN: the qdisc made room by dropping packets of this flow
     * (this one or earlier ones of the stream, the only flow it carries), so
     * at least one copy did not leave: a loss, although the kernel's own
     * senders count it a success. One CN may stand for several drops; the
     * qdisc's drop count has the exact number. */
    if (rc == NET_XMIT_CN) {
        atomic_inc(&fwd_cn);
    } else if (rc < 0) {
        atomic_inc(&fwd_errno);
        atomic_set(&fwd_last_errno, rc);
    } else {
        atomic_inc(&fwd_drop);
    }
    return NET_XMIT_DROP;
}

static const struct net_device_ops tachyx_fwd_ops = {
    .ndo_start_xmit = tachyx_fwd_xmit,
};

static void tachyx_gen_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &tachyx_count_ops;
    dev->flags |= IFF_NOARP;
    eth_hw_addr_random(dev);
}

/* ------------------------------------------------------------ receive hook */

static struct net_device *rx_netdev;
static u32 phy_overhead = 24;
static bool use_txdev = true;
static bool rx_as_fkb;
static u16 rx_l2 = TACHYX_L2_ETH;
static int rx_as_list;
static int rx_last_rc;
static unsigned int rx_last_len;
static atomic_t rx_seen = ATOMIC_INIT(0);
static atomic_t rx_taken = ATOMIC_INIT(0);
static atomic_t rx_not_taken = ATOMIC_INIT(0);
static atomic_t rx_hw_done = ATOMIC_INIT(0);
static atomic_t rx_err = ATOMIC_INIT(0);
static atomic_t rx_outgoing = ATOMIC_INIT(0);
static atomic_t rx_unpulled = ATOMIC_INIT(0);
static atomic_t rx_pulled = ATOMIC_INIT(0);

static void tachyx_nbuff_free(void *nbuff)
{
    unsigned long ref = (unsigned long)nbuff;

    if (ref & TACHYX_NBUFF_TAG_MASK)
        fkb_free((struct tachyx_fkb *)(ref & ~TACHYX_NBUFF_TAG_MASK));
    else
        kfree_skb((struct sk_buff *)nbuff);
}

/* Receive softirq. The layer walks frames from the link header as they were
 * on the wire: the Ethernet header is pushed back and an outer VLAN tag that
 * the stack moved out of the data is put back in.
 *
 * The layer reads a frame from its data pointer, up to its length, and
 * nothing tells it where the linear head ends: a driver that puts only the
 * first bytes in the head and the rest in page fragments (virtio-net, most
 * NICs with header split or page-based receive) would have it read past the
 * head. So the head is made to hold every byte the parser can read before
 * the frame goes over; a frame that cannot be made so is not handed over. A
 * switch-tagged frame may have its tag stripped in place by the parser, so
 * its head is also made writable (the stack's other users of a cloned
 * buffer keep their copy). */
static int tachyx_rx(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
    struct net_device *txdev = READ_ONCE(use_txdev) ? gen_dev : NULL;
    u16 l2 = READ_ONCE(rx_l2);
    struct sk_buff *tail = NULL;
    unsigned int hw_before, need;
    void *nbuff;
    int rc;

    /* The stream this module sends comes back to taps as outgoing frames;
     * so does everything else the host sends. Not received: not handed over
     * (the packet type is set to ignore them; this is the check of record). */
    if (skb->pkt_type == PACKET_OUTGOING) {
        atomic_inc(&rx_outgoing);
        consume_skb(skb);
        return NET_RX_SUCCESS;
    }
    atomic_inc(&rx_seen);
    skb = skb_share_check(skb, GFP_ATOMIC);
    if (!skb)
        goto error;
    skb_push(skb, skb->data - skb_mac_header(skb));
    if (skb_vlan_tag_present(skb)) {
        skb = __vlan_hwaccel_push_inside(skb);
        if (!skb)
            goto error;
    }
    need = min_t(unsigned int, skb->len, TACHYX_PARSER_MAX_READ);
    if (skb_headlen(skb) < need)
        atomic_inc(&rx_pulled);
    if (l2 == TACHYX_L2_ETH_TAGGED ? skb_ensure_writable(skb, need) != 0 : !pskb_may_pull(skb, need)) {
        atomic_inc(&rx_unpulled);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    if (READ_ONCE(rx_as_fkb)) {
        struct tachyx_fkb *fkb;

        /* A fast buffer is one linear block: the whole frame is copied. */
        if (skb_linearize(skb)) {
            atomic_inc(&rx_unpulled);
            kfree_skb(skb);
            return NET_RX_DROP;
        }
        fkb = tachyx_fkb_from_bytes(skb->data, skb->len, GFP_ATOMIC);

        consume_skb(skb);
        if (!fkb)
            goto error;
        nbuff = (void *)((unsigned long)fkb | TACHYX_NBUFF_TAG_FKB);
    } else {
        nbuff = skb;
        /* Once: the frame goes over as the head of a two-buffer list. */
        if (xchg(&rx_as_list, 0)) {
            tail = alloc_skb(0, GFP_ATOMIC);
            if (!tail) {
                kfree_skb(skb);
                goto error;
            }
            skb->next = tail;
        }
    }

    hw_before = this_cpu_read(hw_started_here);
    rc = tachyx_parser(nbuff, txdev, l2, &tachyx_g.flow_key, READ_ONCE(phy_overhead));
    WRITE_ONCE(rx_last_rc, rc);
    if (rc == 0) {
        atomic_inc(&rx_not_taken);
        if (tail)
            skb->next = NULL;
        WRITE_ONCE(rx_last_len, ((unsigned long)nbuff & TACHYX_NBUFF_TAG_MASK) ? 0 : skb->len);
        tachyx_nbuff_free(nbuff);
    } else if (rc == 1) {
        atomic_inc(&rx_taken);
        /* The hardware generator was handed its configuration; the
         * completed frame is done with here. */
        if (this_cpu_read(hw_started_here) != hw_before) {
            atomic_inc(&rx_hw_done);
            tachyx_nbuff_free(nbuff);
        }
    } else {
        /* Released by the parser, or the CPU generator's template. */
        atomic_inc(&rx_err);
    }
    if (tail)
        kfree_skb(tail);
    return NET_RX_SUCCESS;

error:
    atomic_inc(&rx_err);
    return NET_RX_DROP;
}

static struct packet_type tachyx_ptype = {
    .type = htons(ETH_P_ALL),
    .func = tachyx_rx,
    .ignore_outgoing = true,
};

/* ----------------------------------------------------------------- control */

static struct dentry *dbg_dir;
static int ctl_last_rc;
static DEFINE_MUTEX(ctl_lock);

static void reset_counts(void)
{
    atomic_set(&tx_count, 0);
    atomic_set(&tx_bytes, 0);
    atomic_set(&tx_fkb, 0);
    atomic_set(&tx_offered, 0);
    atomic_set(&tx_busy, 0);
    atomic_set(&tx_dropped, 0);
    atomic_set(&hw_calls, 0);
    memset(&hw_last_cfg, 0, sizeof(hw_last_cfg));
    atomic_set(&rx_seen, 0);
    atomic_set(&rx_taken, 0);
    atomic_set(&rx_not_taken, 0);
    atomic_set(&rx_hw_done, 0);
    atomic_set(&rx_err, 0);
    atomic_set(&rx_outgoing, 0);
    atomic_set(&rx_unpulled, 0);
    atomic_set(&rx_pulled, 0);
    atomic_set(&fwd_queued, 0);
    atomic_set(&fwd_drop, 0);
    atomic_set(&fwd_cn, 0);
    atomic_set(&fwd_errno, 0);
    atomic_set(&fwd_nomem, 0);
    atomic_set(&fwd_fkb, 0);
    atomic_set(&fwd_last_errno, 0);
    tx_timing_reset();
}

static void set_endpoint(struct tachyx_endpoint *ep, u32 addr, u16 port)
{
    memset(ep, 0, sizeof(*ep));
    ep->family = TACHYX_FAMILY_IPV4;
    memcpy(ep->addr, &addr, sizeof(addr));
    ep->port = port;
}

/* Runs one command; its result (0 or the layer's) is kept for reading. */
static int run_command(char *cmd)
{
    struct tachyx_analyzer_cfg cfg;
    unsigned int a, b, c, d;
    char word[8];

    if (sscanf(cmd, "analyzer_enable %u %u %u %u", &a, &b, &c, &d) == 4) {
        set_endpoint(&cfg.src, a, (u16)b);
        set_endpoint(&cfg.dst, c, (u16)d);
        return tachyx_cpu_analyzer_enable(&cfg);
    }
    if (sysfs_streq(cmd, "analyzer_disable"))
        return tachyx_cpu_analyzer_disable();
    if (sysfs_streq(cmd, "generator_disable"))
        return tachyx_cpu_generator_disable();
    if (sscanf(cmd, "overhead %u", &a) == 1) {
        WRITE_ONCE(phy_overhead, a);
        return 0;
    }
    if (sscanf(cmd, "txdev %u", &a) == 1) {
        WRITE_ONCE(use_txdev, a != 0);
        return 0;
    }
    if (sscanf(cmd, "rx_kind %7s", word) == 1) {
        if (strcmp(word, "skb") && strcmp(word, "fkb"))
            return -EINVAL;
        WRITE_ONCE(rx_as_fkb, strcmp(word, "fkb") == 0);
        return 0;
    }
    if (sscanf(cmd, "tx_refuse %u %u", &a, &b) == 2) {
        if (a > 2)
            return -EINVAL;
        WRITE_ONCE(tx_refuse_every, 0);
        WRITE_ONCE(tx_refuse_mode, a);
        WRITE_ONCE(tx_refuse_every, b);
        return 0;
    }
    if (sscanf(cmd, "flow %u %u %u %u", &a, &b, &c, &d) == 4) {
        WRITE_ONCE(tachyx_g.flow_key.src_addr, htonl(a));
        WRITE_ONCE(tachyx_g.flow_key.src_port, htons((u16)b));
        WRITE_ONCE(tachyx_g.flow_key.dst_addr, htonl(c));
        WRITE_ONCE(tachyx_g.flow_key.dst_port, htons((u16)d));
        return 0;
    }
    if (sscanf(cmd, "l2 %u", &a) == 1) {
        if (a > TACHYX_L2_NONE)
            return -EINVAL;
        WRITE_ONCE(rx_l2, (u16)a);
        return 0;
    }
    if (sscanf(cmd, "timing %u", &a) == 1) {
        WRITE_ONCE(tx_timing, a != 0);
        return 0;
    }
    if (sscanf(cmd, "list %u", &a) == 1) {
        WRITE_ONCE(rx_as_list, a != 0 ? 1 : 0);
        return 0;
    }
    if (sysfs_streq(cmd, "reset")) {
        reset_counts();
        return 0;
    }
    return -EINVAL;
}

static ssize_t ctl_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
    char cmd[96];

    if (len == 0 || len >= sizeof(cmd))
        return -EINVAL;
    if (copy_from_user(cmd, buf, len))
        return -EFAULT;
    cmd[len] = '\0';
    mutex_lock(&ctl_lock);
    ctl_last_rc = run_command(strim(cmd));
    mutex_unlock(&ctl_lock);
    return (ssize_t)len;
}

static ssize_t ctl_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
    char line[24];
    int n = scnprintf(line, sizeof(line), "%d\n", READ_ONCE(ctl_last_rc));

    return simple_read_from_buffer(buf, len, ppos, line, n);
}

static const struct file_operations ctl_fops = {
    .owner = THIS_MODULE,
    .write = ctl_write,
    .read = ctl_read,
    .llseek = default_llseek,
};

static int result_show(struct seq_file *m, void *v)
{
    struct tx_timing_rec t;
    struct tachyx_cpu_result r;
    int rc;

    memset(&r, 0, sizeof(r));
    rc = tachyx_cpu_get_result(&r);
    seq_printf(m, "get_rc %d running %u rx_packets %u rx_bytes %u rx_time_usec %u tx_packets %u tx_discards %u\n", rc,
               r.running, r.rx_packets, r.rx_bytes, r.rx_time_usec, r.tx_packets, r.tx_discards);
    seq_printf(m, "state %u overhead %u cpu_generator %u\n", READ_ONCE(tachyx_g.state), READ_ONCE(tachyx_g.overhead),
               READ_ONCE(tachyx_g.cpu_generator));
    seq_printf(m, "tx_count %d tx_bytes %d tx_fkb %d dev_refcnt %d\n", atomic_read(&tx_count), atomic_read(&tx_bytes),
               atomic_read(&tx_fkb), netdev_refcnt_read(gen_dev));
    seq_printf(m, "hw_calls %d hw_kbps %u hw_burst %u hw_copies %u hw_total_length %u\n", atomic_read(&hw_calls),
               hw_last_cfg.kbps, hw_last_cfg.burst_bytes, hw_last_cfg.copies, hw_last_cfg.total_length);
    seq_printf(m, "rx_seen %d rx_taken %d rx_not_taken %d rx_hw_done %d rx_err %d\n", atomic_read(&rx_seen),
               atomic_read(&rx_taken), atomic_read(&rx_not_taken), atomic_read(&rx_hw_done), atomic_read(&rx_err));
    seq_printf(m, "tx_offered %d tx_busy %d tx_dropped %d\n", atomic_read(&tx_offered), atomic_read(&tx_busy),
               atomic_read(&tx_dropped));
    seq_printf(m, "rx_last_rc %d rx_last_len %u\n", READ_ONCE(rx_last_rc), READ_ONCE(rx_last_len));
    spin_lock_bh(&tx_timing_lock);
    t = tx_t;
    spin_unlock_bh(&tx_timing_lock);
    /* The tick in progress counts as closed here. */
    tx_tick_close(&t);
    seq_printf(m, "tx_span_ns %llu tx_window_max %u tx_tick_max %u tx_tick_min %u tx_ticks %u\n",
               t.last_ns - t.first_ns, t.window_max, t.tick_max, t.tick_min, t.ticks);
    seq_printf(m, "fkb_live %ld timers %d timer_ticks %lu\n", tachyx_fkb_live(), tachyx_ext_timers_allocated(),
               tachyx_ext_timer_ticks());
    seq_printf(m, "rx_outgoing %d rx_pulled %d rx_unpulled %d\n", atomic_read(&rx_outgoing), atomic_read(&rx_pulled),
               atomic_read(&rx_unpulled));
    seq_printf(
        m, "fwd_dev %s fwd_queued %d fwd_drop %d fwd_cn %d fwd_errno %d fwd_last_errno %d fwd_nomem %d fwd_fkb %d\n",
        out_dev ? out_dev->name : "-", atomic_read(&fwd_queued), atomic_read(&fwd_drop), atomic_read(&fwd_cn),
        atomic_read(&fwd_errno), atomic_read(&fwd_last_errno), atomic_read(&fwd_nomem), atomic_read(&fwd_fkb));
    return 0;
}
DEFINE_SHOW_ATTRIBUTE(result);

/* ------------------------------------------------------------------ module */

static int __init tachyx_svc_init(void)
{
    int err;

#ifdef TACHYX_PLANTED_FAULTS
    atomic_set(&leaks_left, fault_leak_clones);
#endif
    rx_netdev = dev_get_by_name(&init_net, rx_dev);
    if (!rx_netdev) {
        pr_err("tachyx_svc: no interface %s\n", rx_dev);
        return -ENODEV;
    }
    if (tx_dev_name && tx_dev_name[0]) {
        out_dev = dev_get_by_name(&init_net, tx_dev_name);
        if (!out_dev) {
            pr_err("tachyx_svc: no interface %s\n", tx_dev_name);
            err = -ENODEV;
            goto put_rx;
        }
    }

    gen_dev = alloc_netdev(0, "tachyxtx%d", NET_NAME_ENUM, tachyx_gen_setup);
    if (!gen_dev) {
        err = -ENOMEM;
        goto put_out;
    }
    if (out_dev)
        gen_dev->netdev_ops = &tachyx_fwd_ops;
    err = register_netdev(gen_dev);
    if (err)
        goto free_tx;

    err = tachyx_cpu_construct();
    if (err) {
        /* Construction undoes nothing: a timer it allocated stays
         * allocated, and the platform reports it at its unload. */
        pr_err("tachyx_svc: layer construction failed: %d\n", err);
        err = -EIO;
        goto unregister_tx;
    }

    dbg_dir = debugfs_create_dir("tachyx", NULL);
    debugfs_create_u32("state", 0600, dbg_dir, &tachyx_g.state);
    debugfs_create_file("ctl", 0600, dbg_dir, NULL, &ctl_fops);
    debugfs_create_file("result", 0400, dbg_dir, NULL, &result_fops);

    tachyx_ptype.dev = rx_netdev;
    dev_add_pack(&tachyx_ptype);
    if (out_dev)
        pr_info("tachyx_svc: frames of %s to the parser, CPU generator on %s, out by %s\n", rx_netdev->name,
                gen_dev->name, out_dev->name);
    else
        pr_info("tachyx_svc: frames of %s to the parser, CPU generator on %s\n", rx_netdev->name, gen_dev->name);
    return 0;

unregister_tx:
    unregister_netdev(gen_dev);
free_tx:
    free_netdev(gen_dev);
put_out:
    if (out_dev)
        dev_put(out_dev);
put_rx:
    dev_put(rx_netdev);
    return err;
}

static void __exit tachyx_svc_exit(void)
{
    /* No frame reaches the parser any more once this returns. */
    dev_remove_pack(&tachyx_ptype);
    debugfs_remove_recursive(dbg_dir);
    tachyx_cpu_destruct();
    /* Waits for every reference the layer took on the device. */
    unregister_netdev(gen_dev);
    free_netdev(gen_dev);
    if (out_dev)
        dev_put(out_dev);
    dev_put(rx_netdev);
    pr_info("tachyx_svc: unloaded\n");
}

module_init(tachyx_svc_init);
module_exit(tachyx_svc_exit);
MODULE_LICENSE("Dual BSD/GPL");
MODULE_DESCRIPTION("Tachyx service module around the CPU layer object");
