/* The guest's TCP echo server: listens on port 7 of every address, IPv4 and
   IPv6, and sends back what each connection sends until it closes. One
   process per connection, so a stuck client does not block the next. */
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void echo(int fd) {
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(fd, buf + off, (size_t)(n - off));
            if (w <= 0) return;
            off += w;
        }
    }
}

int main(int argc, char** argv) {
    int port = argc > 1 ? atoi(argv[1]) : 7;
    signal(SIGCHLD, SIG_IGN);
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return 1;
    int off = 0, on = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((unsigned short)port);
    if (bind(s, (struct sockaddr*)&a, sizeof a) < 0 || listen(s, 8) < 0) return 1;
    for (;;) {
        int c = accept(s, 0, 0);
        if (c < 0) continue;
        if (fork() == 0) {
            close(s);
            echo(c);
            _exit(0);
        }
        close(c);
    }
}
