/* Benchmark agent: writes the file named by BENCH_AGENT_OUTPUT_FILE to its
 * standard output and exits 0, whatever its arguments. A shell script would
 * add a shell and a cat process to every call; this keeps the spawn floor at
 * one small exec. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int write_all(const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(STDOUT_FILENO, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        data += written;
        size -= (size_t)written;
    }
    return 0;
}

int main(void) {
    const char* path = getenv("BENCH_AGENT_OUTPUT_FILE");
    if (!path) {
        fputs("bench agent: BENCH_AGENT_OUTPUT_FILE is not set\n", stderr);
        return 2;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) < 0) {
        perror(path);
        return 2;
    }
    if (info.st_size == 0) return 0;
    const char* data = mmap(NULL, (size_t)info.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        perror("mmap");
        return 2;
    }
    if (write_all(data, (size_t)info.st_size) < 0) {
        perror("write");
        return 1;
    }
    return 0;
}
