/*
 * Reads a file whole into a string, but only a regular file no larger than max_bytes. The file is
 * opened non-blocking, and fstat on that descriptor checks its type and size. The data is then
 * read in 64 KiB chunks until end of file, and the bound is checked again as bytes arrive. Each
 * failure comes back as a FileError naming the path, and Fd closes the descriptor on every return.
 */
#include "c_api/vocab_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quillstem {

namespace {

std::unexpected<FileError> os_error(int err, const char* what, const char* path) {
    // Gives messages such as "cannot open 'v.json': No such file or directory", with the errno
    // kept alongside.
    return std::unexpected(FileError{err, std::string(what) + " '" + path + "': " + std::strerror(err)});
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<std::string, FileError> read_vocab_file(const char* path, std::size_t max_bytes) {
    // Non-blocking open: opening a FIFO with no writer would wait forever
    // before the check below could refuse it.
    Fd f{-1};
    // Retries an open interrupted by a signal, not reporting it as a failure.
    do {
        f.fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (f.fd < 0 && errno == EINTR);
    if (f.fd < 0) return os_error(errno, "cannot open", path);
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return os_error(errno, "cannot examine", path);
    // A directory is reported with EISDIR, so error_number is nonzero even though no call failed.
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR, "cannot read", path);
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{0, std::string("'") + path + "' is not a regular file"});
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(
            FileError{0, std::string("'") + path + "' is larger than " + std::to_string(max_bytes) + " bytes"});
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(f.fd, chunk, sizeof chunk);
        if (got < 0) {
            // Retries on EAGAIN as well, since the descriptor was opened non-blocking.
            if (errno == EINTR || errno == EAGAIN) continue;
            return os_error(errno, "cannot read", path);
        }
        // A read of zero bytes means end of file.
        if (got == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(got) > max_bytes)
            return std::unexpected(
                FileError{0, std::string("'") + path + "' is larger than " + std::to_string(max_bytes) + " bytes"});
        out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
}

}  // namespace quillstem
