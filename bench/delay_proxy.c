/*
 * delay_proxy: a TCP proxy on 127.0.0.1 that holds every chunk it forwards
 * for a fixed time, in both directions, to give loopback benchmarks the
 * round trip of a real network.
 *
 *     delay_proxy DELAY_US UPSTREAM_PORT [LISTEN_PORT]
 *
 * Listens on 127.0.0.1:LISTEN_PORT (0 or absent: a free port chosen by the
 * kernel), prints that port on the first line of stdout, and connects every
 * accepted client to 127.0.0.1:UPSTREAM_PORT. Each chunk read from one side
 * is written to the other DELAY_US microseconds after it was read. It is a
 * delay line, not a throttle: chunks that follow each other closely are held
 * at the same time, so neither pipelined data nor other connections wait for
 * one another. SIGTERM or SIGINT ends it with status 0.
 *
 * One thread, epoll. Every chunk is held for the same time, so one FIFO of
 * all chunks in arrival order is also in order of their due times; a timerfd
 * armed on the FIFO's head releases them. Each connection has an output
 * queue for what it could not write at once; a direction with more than
 * BACKLOG_MAX bytes on its way stops reading from its source until it drains.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum kind { K_LISTEN, K_TIMER, K_SIGNAL, K_CONN };

#define READ_SIZE 65536
#define BACKLOG_MAX (1u << 20)

struct tag {
    enum kind kind;
    int fd;
};

struct conn;

struct chunk {
    struct chunk *next;
    struct conn *dst;
    uint64_t due_ns;
    size_t len, off;
    int eof; /* the source reached end of stream: shut down dst's write side */
    char data[];
};

struct conn {
    enum kind kind; /* K_CONN; first, like struct tag, for the epoll pointer */
    int fd;
    struct conn *peer;
    struct pair *pair;
    struct chunk *out_head, *out_tail; /* due, not yet written */
    size_t backlog;                    /* bytes on their way to this conn */
    uint32_t events;                   /* what epoll watches now; 0: not in the set */
    int read_eof;                      /* its source side has ended */
    int read_paused;                   /* the peer's backlog is full */
    int write_shut;
};

struct pair {
    struct conn a, b; /* a: the client, b: the upstream server */
    struct pair *prev, *next;
    int dead;
    long inflight; /* chunks in the FIFO that point to a or b */
};

static int epfd, tfd;
static uint64_t delay_ns;
static struct chunk *fifo_head, *fifo_tail;
static struct pair *pairs;
static struct pair *graves; /* dead pairs to free, linked through next */
static struct sockaddr_in upstream;

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void die(const char *what) {
    perror(what);
    exit(1);
}

static void arm_timer(uint64_t due) {
    struct itimerspec its = {0};
    its.it_value.tv_sec = (time_t)(due / 1000000000u);
    its.it_value.tv_nsec = (long)(due % 1000000000u);
    if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
    if (timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, NULL) < 0) die("timerfd_settime");
}

static void watch(struct conn *c) {
    uint32_t want = 0;
    if (!c->read_eof && !c->read_paused) want |= EPOLLIN;
    if (c->out_head) want |= EPOLLOUT;
    if (want == c->events) return;
    /* With nothing to wait for the socket leaves the epoll set: a socket
     * that has hung up would otherwise report EPOLLHUP on every turn. */
    struct epoll_event ev = {.events = want, .data.ptr = c};
    int op = want == 0 ? EPOLL_CTL_DEL : c->events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(epfd, op, c->fd, &ev) < 0) die("epoll_ctl");
    c->events = want;
}

static void bury(struct pair *p) {
    p->next = graves;
    graves = p;
}

static void free_graves(void) {
    while (graves) {
        struct pair *p = graves;
        graves = p->next;
        free(p);
    }
}

static void free_queue(struct conn *c) {
    while (c->out_head) {
        struct chunk *k = c->out_head;
        c->out_head = k->next;
        free(k);
    }
    c->out_tail = NULL;
}

/* Closes both sockets of a pair; the pair itself is freed once no chunk in
 * the FIFO points to it any more, at the end of an event-loop turn. */
static void kill_pair(struct pair *p) {
    if (p->dead) return;
    p->dead = 1;
    struct conn *cs[2] = {&p->a, &p->b};
    for (int i = 0; i < 2; i++) {
        close(cs[i]->fd); /* which also takes it out of the epoll set */
        free_queue(cs[i]);
    }
    if (p->prev) p->prev->next = p->next; else pairs = p->next;
    if (p->next) p->next->prev = p->prev;
    if (p->inflight == 0) bury(p);
}

static void flush(struct conn *c) {
    while (c->out_head) {
        struct chunk *k = c->out_head;
        if (k->eof) {
            shutdown(c->fd, SHUT_WR);
            c->write_shut = 1;
        } else {
            ssize_t n = send(c->fd, k->data + k->off, k->len - k->off, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                kill_pair(c->pair);
                return;
            }
            k->off += (size_t)n;
            c->backlog -= (size_t)n;
            if (k->off < k->len) continue;
        }
        c->out_head = k->next;
        if (!c->out_head) c->out_tail = NULL;
        free(k);
    }
    if (c->write_shut && c->peer->write_shut) {
        kill_pair(c->pair); /* both directions have ended and been delivered */
        return;
    }
    watch(c);
    struct conn *src = c->peer;
    if (src->read_paused && c->backlog < BACKLOG_MAX / 2) {
        src->read_paused = 0;
        watch(src);
    }
}

static void enqueue(struct conn *src, const char *data, size_t len, int eof) {
    struct chunk *k = malloc(sizeof *k + len);
    if (!k) die("malloc");
    k->next = NULL;
    k->dst = src->peer;
    k->due_ns = now_ns() + delay_ns;
    k->len = len;
    k->off = 0;
    k->eof = eof;
    if (len) memcpy(k->data, data, len);
    src->pair->inflight++;
    src->peer->backlog += len;
    if (fifo_tail) {
        fifo_tail->next = k;
    } else {
        fifo_head = k;
        arm_timer(k->due_ns);
    }
    fifo_tail = k;
    if (src->peer->backlog > BACKLOG_MAX) {
        src->read_paused = 1;
        watch(src);
    }
}

static void on_readable(struct conn *c) {
    static char buf[READ_SIZE];
    ssize_t n = recv(c->fd, buf, sizeof buf, 0);
    if (n > 0) {
        enqueue(c, buf, (size_t)n, 0);
    } else if (n == 0) {
        c->read_eof = 1;
        watch(c);
        enqueue(c, NULL, 0, 1);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        kill_pair(c->pair);
    }
}

static void on_timer(void) {
    uint64_t expirations;
    if (read(tfd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) die("read timerfd");
    uint64_t now = now_ns();
    while (fifo_head && fifo_head->due_ns <= now) {
        struct chunk *k = fifo_head;
        fifo_head = k->next;
        if (!fifo_head) fifo_tail = NULL;
        k->next = NULL;
        struct conn *dst = k->dst;
        struct pair *p = dst->pair;
        p->inflight--;
        if (p->dead) {
            free(k);
            if (p->inflight == 0) bury(p);
            continue;
        }
        if (dst->out_tail) dst->out_tail->next = k; else dst->out_head = k;
        dst->out_tail = k;
        flush(dst);
    }
    if (fifo_head) arm_timer(fifo_head->due_ns);
}

static int set_nodelay(int fd) {
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static void init_conn(struct conn *c, int fd, struct conn *peer, struct pair *p) {
    memset(c, 0, sizeof *c);
    c->kind = K_CONN;
    c->fd = fd;
    c->peer = peer;
    c->pair = p;
    c->events = EPOLLIN;
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl add");
}

static void on_accept(int lfd) {
    for (;;) {
        int cfd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                perror("accept");
            return;
        }
        /* A blocking connect to loopback returns at once; then non-blocking. */
        int ufd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (ufd < 0 || connect(ufd, (struct sockaddr *)&upstream, sizeof upstream) < 0) {
            perror("connect upstream");
            if (ufd >= 0) close(ufd);
            close(cfd);
            continue;
        }
        if (fcntl(ufd, F_SETFL, fcntl(ufd, F_GETFL) | O_NONBLOCK) < 0) die("fcntl");
        set_nodelay(cfd);
        set_nodelay(ufd);
        struct pair *p = calloc(1, sizeof *p);
        if (!p) die("calloc");
        init_conn(&p->a, cfd, &p->b, p);
        init_conn(&p->b, ufd, &p->a, p);
        p->next = pairs;
        if (pairs) pairs->prev = p;
        pairs = p;
    }
}

static long parse(const char *s, const char *name, long lo, long hi) {
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || end == s || *end || v < lo || v > hi) {
        fprintf(stderr, "delay_proxy: %s must be a whole number from %ld to %ld, not '%s'\n", name, lo, hi, s);
        exit(2);
    }
    return v;
}

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: delay_proxy DELAY_US UPSTREAM_PORT [LISTEN_PORT]\n");
        return 2;
    }
    delay_ns = (uint64_t)parse(argv[1], "DELAY_US", 0, 10000000) * 1000u;
    long up_port = parse(argv[2], "UPSTREAM_PORT", 1, 65535);
    long listen_port = argc == 4 ? parse(argv[3], "LISTEN_PORT", 0, 65535) : 0;

    /* Timers fire on time rather than up to 50 µs late. */
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    memset(&upstream, 0, sizeof upstream);
    upstream.sin_family = AF_INET;
    upstream.sin_port = htons((uint16_t)up_port);
    upstream.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (lfd < 0) die("socket");
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)listen_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, (struct sockaddr *)&addr, sizeof addr) < 0) die("bind");
    if (listen(lfd, 128) < 0) die("listen");
    socklen_t alen = sizeof addr;
    if (getsockname(lfd, (struct sockaddr *)&addr, &alen) < 0) die("getsockname");

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    if (sigprocmask(SIG_BLOCK, &mask, NULL) < 0) die("sigprocmask");
    signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sfd < 0) die("signalfd");
    tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (tfd < 0) die("timerfd_create");
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) die("epoll_create1");

    static struct tag listen_tag = {K_LISTEN, -1}, timer_tag = {K_TIMER, -1}, signal_tag = {K_SIGNAL, -1};
    listen_tag.fd = lfd;
    timer_tag.fd = tfd;
    signal_tag.fd = sfd;
    struct tag *tags[3] = {&listen_tag, &timer_tag, &signal_tag};
    for (int i = 0; i < 3; i++) {
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = tags[i]};
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, tags[i]->fd, &ev) < 0) die("epoll_ctl");
    }

    printf("%u\n", (unsigned)ntohs(addr.sin_port));
    fflush(stdout);

    struct epoll_event events[64];
    for (int running = 1; running;) {
        int n = epoll_wait(epfd, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("epoll_wait");
        }
        for (int i = 0; i < n && running; i++) {
            enum kind kind = *(enum kind *)events[i].data.ptr;
            if (kind == K_LISTEN) {
                on_accept(lfd);
            } else if (kind == K_TIMER) {
                on_timer();
            } else if (kind == K_SIGNAL) {
                running = 0;
            } else {
                struct conn *c = events[i].data.ptr;
                if (c->pair->dead) continue;
                if (c->out_head && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) flush(c);
                if (c->pair->dead) continue;
                if (!c->read_eof && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) on_readable(c);
            }
        }
        free_graves();
    }

    while (pairs) kill_pair(pairs);
    while (fifo_head) {
        struct chunk *k = fifo_head;
        fifo_head = k->next;
        free(k);
    }
    free_graves();
    close(lfd);
    close(tfd);
    close(sfd);
    close(epfd);
    return 0;
}
