/*
 * bench-httpd DOCROOT PORTFILE: a minimal loopback HTTP server for the
 * download case. It serves plain GET requests for files below DOCROOT with
 * sendfile, one connection at a time, "Connection: close". The port it got
 * goes to PORTFILE once it listens. Both clients of the benchmark fetch from
 * the same server, so its own cost is the same on both sides.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void reply_status(int fd, const char *status)
{
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                          status);
    if (write(fd, buf, static_cast<size_t>(n)) < 0)
        return;
}

void serve(int fd, const std::string &root)
{
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return;
        req.append(buf, static_cast<size_t>(n));
    }
    char method[16] = {0}, target[1024] = {0};
    if (std::sscanf(req.c_str(), "%15s %1023s", method, target) != 2 || std::strcmp(method, "GET") != 0) {
        reply_status(fd, "400 Bad Request");
        return;
    }
    std::string path(target);
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) {
        reply_status(fd, "404 Not Found");
        return;
    }
    int file = open((root + path).c_str(), O_RDONLY);
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (file >= 0)
            close(file);
        reply_status(fd, "404 Not Found");
        return;
    }
    char head[256];
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: %lld\r\nConnection: close\r\n\r\n",
                          static_cast<long long>(st.st_size));
    if (write(fd, head, static_cast<size_t>(n)) == n) {
        off_t off = 0;
        while (off < st.st_size) {
            ssize_t sent = sendfile(fd, file, &off, static_cast<size_t>(st.st_size - off));
            if (sent <= 0)
                break;
        }
    }
    close(file);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench-httpd DOCROOT PORTFILE\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::perror("bench-httpd");
        return 1;
    }
    const std::string tmp = std::string(argv[2]) + ".tmp";
    FILE *pf = std::fopen(tmp.c_str(), "w");
    if (pf == nullptr)
        return 1;
    std::fprintf(pf, "%d\n", ntohs(addr.sin_port));
    std::fclose(pf);
    std::rename(tmp.c_str(), argv[2]);
    for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c < 0)
            continue;
        serve(c, argv[1]);
        shutdown(c, SHUT_WR);
        // Drain what the client still sends so that close does not reset.
        char buf[512];
        while (read(c, buf, sizeof buf) > 0) {
        }
        close(c);
    }
}
