// A full disk for the end-to-end tests, loaded into the program with LD_PRELOAD: while the file
// QUILLAN_TEST_FULL_DISK_FLAG names exists, every write to a file under QUILLAN_TEST_FULL_DISK_DIR
// fails with ENOSPC, as a full file system refuses it; writes elsewhere (pipes, the display) go
// through, and so do those under QUILLAN_TEST_FULL_DISK_SPARE (the web views' own storage, which
// is not what the test is about). Removing the flag frees the disk again. No mount, no
// privileges: it runs wherever the tests do.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/types.h>
#include <sys/uio.h>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Whether a write to `fd` must fail now: the flag is there and the file lies in the folder.
bool under(const char* path, const char* dir) {
    if (dir == nullptr || *dir == '\0')
        return false;
    const std::size_t prefix = std::strlen(dir);
    return std::strncmp(path, dir, prefix) == 0 && (path[prefix] == '/' || path[prefix] == '\0');
}

bool refused(int fd) {
    const char* flag = std::getenv("QUILLAN_TEST_FULL_DISK_FLAG");
    const char* dir = std::getenv("QUILLAN_TEST_FULL_DISK_DIR");
    if (flag == nullptr || dir == nullptr || ::access(flag, F_OK) != 0)
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t length = ::readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return false;
    path[length] = '\0';
    return under(path, dir) && !under(path, std::getenv("QUILLAN_TEST_FULL_DISK_SPARE"));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
    static const WriteFn real = next<WriteFn>("write");
    if (count > 0 && refused(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    static const PwriteFn real = next<PwriteFn>("pwrite");
    if (count > 0 && refused(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    static const WritevFn real = next<WritevFn>("writev");
    if (count > 0 && refused(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, parts, count);
}

}  // extern "C"
