// The administrator password: only its salted Argon2id hash (libsodium) is kept, in a
// file that only its owner may read. There is no default: without the file kivweb does
// not start.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "kivweb.h"

namespace kivweb {
namespace {

// Both limits count bytes, since they are compared with std::string::size(). new_password()
// enforces both; password_matches() uses the upper one again to turn away oversized input before
// hashing.
constexpr size_t kShortest = 8;
constexpr size_t kLongest = 256;

// Reads errno, so call it before another system call can overwrite the reason.
std::string system_reason() { return std::strerror(errno); }

std::string how_to_set(const std::string &file) {
    return "set one with: kivweb --set-password --password-file " + file;
}

// Terminal echo off for the life of the object.
class NoEcho {
public:
    // When either terminal call fails, active_ stays false and the destructor leaves the terminal
    // alone. TCSAFLUSH also discards input typed but not yet read.
    NoEcho() {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~NoEcho() {
        if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    // A copy would restore the terminal a second time, possibly while another object still needs
    // echo off.
    NoEcho(const NoEcho &) = delete;
    NoEcho &operator=(const NoEcho &) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// At end of input the line comes back empty, which new_password() refuses as too short. With echo
// off the user's Enter is not shown either, so the line break is printed here. A trailing carriage
// return is dropped so that piped text with CRLF line ends gives the same password as typed text.
std::string read_line(const char *prompt, bool terminal) {
    std::string line;
    if (terminal) {
        std::cerr << prompt << std::flush;
        NoEcho quiet;
        std::getline(std::cin, line);
        std::cerr << '\n';
    } else {
        std::getline(std::cin, line);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string new_password() {
    const bool terminal = isatty(STDIN_FILENO) == 1;
    const std::string password = read_line("New administrator password: ", terminal);
    if (password.size() < kShortest)
        throw StartError{"the password must be at least " + std::to_string(kShortest) + " characters long"};
    if (password.size() > kLongest)
        throw StartError{"the password must be at most " + std::to_string(kLongest) + " characters long"};
    // Piped input is read once; only a terminal user, who cannot see the typing, is asked again.
    if (terminal && read_line("Once more: ", terminal) != password) throw StartError{"the two passwords differ"};
    return password;
}

// The resulting text holds the salt and the cost parameters along with the hash, so checking a
// password later needs nothing else stored.
std::string hash_of(const std::string &password) {
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw StartError{"hashing the password failed (out of memory)"};
    return hash;
}

// Writes `text` to a new 0600 file beside `file`, then renames it over `file`.
void replace_file(const std::string &file, const std::string &text) {
    // The temporary file sits in the same directory because rename() replaces atomically only
    // within one file system.
    const std::string temporary = file + ".new";
    // Removes what an interrupted run may have left; O_EXCL below would otherwise fail on it.
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw StartError{"cannot create " + temporary + ": " + system_reason()};
    // fchmod() sets exactly 0600 whatever the umask took away. A short write counts as a failure,
    // and fsync() puts the content on disk before the rename makes it the live file, so a crash
    // cannot leave an empty password file in its place.
    const bool written = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
                         fsync(fd) == 0;
    // Kept now because close() may change errno.
    const std::string reason = system_reason();
    close(fd);
    if (!written || rename(temporary.c_str(), file.c_str()) != 0) {
        unlink(temporary.c_str());
        throw StartError{"cannot write " + file + ": " + (written ? system_reason() : reason)};
    }
}

}  // namespace

void set_password(const std::string &file) {
    if (sodium_init() < 0) throw StartError{"libsodium cannot start"};
    const std::string password = new_password();
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    // A failure here is not reported on its own: replace_file() then cannot create its file and
    // gives the reason.
    std::error_code ignored;
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    replace_file(file, hash_of(password) + "\n");
}

std::string read_password_hash(const std::string &file) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) throw StartError{"no administrator password is set (" + file + " is missing); " + how_to_set(file)};
        throw StartError{"cannot read the password file " + file + ": " + system_reason()};
    }
    struct stat st {};
    // crypto_pwhash_STRBYTES counts the terminating zero, so the buffer takes the longest hash
    // plus CRLF. One byte less than its size is read, which leaves the last byte zero and the text
    // terminated.
    char buffer[crypto_pwhash_STRBYTES + 2] = {};
    const bool read_ok = fstat(fd, &st) == 0 && read(fd, buffer, sizeof buffer - 1) >= 0;
    close(fd);
    if (!read_ok) throw StartError{"cannot read the password file " + file + ": " + system_reason()};
    // Any permission bit for group or others refuses the file: 0600 & 077 is 0, while 0640 & 077
    // is 040. The mode comes from the open descriptor, so it belongs to the very file that was
    // read.
    if ((st.st_mode & 077) != 0)
        throw StartError{"the password file " + file + " may be read by others; chmod 600 " + file};
    std::string hash(buffer);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    // Catches an empty or foreign file at start, rather than letting every login fail later.
    if (hash.rfind(crypto_pwhash_STRPREFIX, 0) != 0)
        throw StartError{"the password file " + file + " holds no Argon2id hash; " + how_to_set(file)};
    return hash;
}

bool password_matches(const std::string &hash, const std::string &password) {
    // No longer password can have been set, so it is refused without the cost of a hash.
    if (password.size() > kLongest) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace kivweb
