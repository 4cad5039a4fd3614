// The administrator password: only its salted Argon2id hash (libsodium) is kept, in a
// file that only its owner may read. There is no default: without the file kivweb does
// not start.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "kivweb.h"

namespace kivweb {
namespace {

// Both limits count bytes, as size() does. The upper one also applies at login, where
// password_matches turns a longer text away before any hashing.
constexpr size_t kShortest = 10;
constexpr size_t kLongest = 256;

// Reads errno, so it must be called before another call can overwrite the value.
std::string system_reason() { return std::strerror(errno); }

std::string how_to_set(const std::string &file) {
    return "set one with: kivweb --set-password --password-file " + file;
}

// Terminal echo off for the life of the object.
class NoEcho {
public:
    // When stdin has no terminal settings to read, active_ stays false and the destructor changes
    // nothing. TCSAFLUSH also discards input typed before the echo went off.
    NoEcho() {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~NoEcho() {
        if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    // A copy would restore the saved settings a second time, perhaps while another object still
    // needs the echo off.
    NoEcho(const NoEcho &) = delete;
    NoEcho &operator=(const NoEcho &) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// Prompts go to stderr, which leaves stdout unused. At end of input the line comes back empty, and
// weak_password_reason then refuses it as too short.
std::string read_line(const char *prompt, bool terminal) {
    std::string line;
    if (terminal) {
        std::cerr << prompt << std::flush;
        NoEcho quiet;
        std::getline(std::cin, line);
        // The Enter key was not echoed either, so the cursor is moved to the next line by hand.
        std::cerr << '\n';
    } else {
        std::getline(std::cin, line);
    }
    // A line piped from a file with CRLF endings keeps its carriage return after getline; left in,
    // it would become part of the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Passwords that are tried first; those shorter than kShortest are refused anyway.
constexpr const char *kCommonPasswords[] = {
    "1234567890", "0123456789",  "0987654321",   "12345678910", "123456789a",     "1234567890a",   "a123456789",
    "qwertyuiop", "1q2w3e4r5t",  "1qaz2wsx3edc", "qwerty1234",  "qwerty123456",   "asdfghjkl1",    "zxcvbnm123",
    "password12", "password123", "password1234", "passw0rd123", "iloveyou12",     "administrator", "admin12345",
    "adminadmin", "letmein123",  "welcome123",   "changeme123", "football12",     "basketball",    "sunshine12",
    "princess12", "1234554321",  "1122334455",   "1111122222",  "abcdefghij",     "abcd123456",    "abc1234567",
    "qazwsxedc1", "trustno1234", "starwars12",   "dragon1234",  "monkey1234",     "superman12",    "internet12",
    "computer12", "whatever12",  "mypassword",   "secret1234",  "routerpassword", "gateway123",    "wifipassword",
};

std::string lower_case(std::string text) {
    // The cast matters: std::tolower is undefined for negative values, which bytes above 127 are
    // where char is signed.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The file's owner must be root or the service user, and no other user may change it or
// the directory that holds it (who can write the directory can replace the file).
void check_secret_owner(const std::string &file, const struct stat &st, uid_t service_user) {
    // The owner can change a file's mode at will, so the mode checks of the callers mean little
    // unless the owner is right too.
    if (st.st_uid != 0 && st.st_uid != service_user)
        throw StartError{file + " belongs to uid " + std::to_string(st.st_uid) +
                         ", not to root or the service user (uid " + std::to_string(service_user) + "); chown it"};
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    struct stat dir {};
    // A bare file name has an empty parent path, which stands for the current directory.
    if (stat(parent.empty() ? "." : parent.c_str(), &dir) != 0)
        throw StartError{"cannot look at the directory of " + file + ": " + system_reason()};
    // The sticky bit makes no difference here: a root-owned directory with mode 1777, such as
    // /tmp, is refused because others may write it.
    if ((dir.st_mode & S_IWOTH) != 0 || (dir.st_uid != 0 && dir.st_uid != service_user))
        throw StartError{"the directory of " + file +
                         " may be changed by other users; keep the file in a directory of root or the service user "
                         "that others cannot write"};
}

std::string new_password() {
    const bool terminal = isatty(STDIN_FILENO) == 1;
    const std::string password = read_line("New administrator password: ", terminal);
    // The rules are applied before the second prompt, so a weak password is not asked for twice.
    // Piped input is one line and has nothing to be compared with.
    if (const std::string weak = weak_password_reason(password); !weak.empty()) throw StartError{weak};
    if (terminal && read_line("Once more: ", terminal) != password) throw StartError{"the two passwords differ"};
    return password;
}

// The resulting text carries the algorithm, its cost settings and a random salt, so it is all that
// password_matches needs, and hashing the same password twice gives different texts.
std::string hash_of(const std::string &password) {
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw StartError{"hashing the password failed (out of memory)"};
    return hash;
}

// Writes `text` to a new 0600 file beside `file`, then renames it over `file`.
void replace_file(const std::string &file, const std::string &text) {
    const std::string temporary = file + ".new";
    // A leftover from an interrupted run would make the O_EXCL open below fail.
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw StartError{"cannot create " + temporary + ": " + system_reason()};
    // fchmod sets exactly 0600 whatever the umask took away at creation. fsync comes before the
    // rename, so that a crash does not leave the final name on a file whose content never reached
    // the disk.
    const bool written = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
                         fsync(fd) == 0;
    // Kept now because close may overwrite errno.
    const std::string reason = system_reason();
    close(fd);
    // The rename swaps the file in one step: a reader finds the old hash or the new one, never a
    // part. If writing or renaming fails, the old file stays as it was.
    if (!written || rename(temporary.c_str(), file.c_str()) != 0) {
        unlink(temporary.c_str());
        throw StartError{"cannot write " + file + ": " + (written ? system_reason() : reason)};
    }
}

}  // namespace

std::string weak_password_reason(const std::string &password) {
    // This check comes first because password[0] below needs a text that is not empty.
    if (password.size() < kShortest)
        return "the password must be at least " + std::to_string(kShortest) + " characters long";
    if (password.size() > kLongest)
        return "the password must be at most " + std::to_string(kLongest) + " characters long";
    if (password.find_first_not_of(" \t") == std::string::npos) return "the password must not be only spaces";
    if (password.find_first_not_of(password[0]) == std::string::npos)
        return "the password must not be one character repeated";
    // Folding the case makes "Password123" match the listed "password123"; list entries must
    // therefore be in lower case.
    const std::string folded = lower_case(password);
    for (const char *common : kCommonPasswords)
        if (folded == common) return "that password is among the most common ones; choose another";
    return "";
}

std::string read_secret_file(const std::string &file, const std::string &what, uid_t service_user) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
    // path given must name the file itself.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw StartError{"cannot read the " + what + " " + file + ": " + system_reason()};
    struct stat st {};
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // fstat looks at the opened descriptor, so the type, size, owner and mode checked belong to
    // the very file that is read, even if the path is replaced meanwhile. Files of 1 MiB or more
    // are refused.
    const bool stat_ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20);
    while (stat_ok && (got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    close(fd);
    if (!stat_ok || got < 0) throw StartError{"cannot read the " + what + " " + file};
    check_secret_owner(file, st, service_user);
    // A key may be readable by its group (Debian's ssl-cert), never by others; a
    // certificate is public, but no one else may change it.
    const mode_t forbidden = what == "TLS key" ? (S_IRWXO | S_IWGRP) : (S_IWOTH | S_IWGRP);
    // For a key the forbidden bits are 027: mode 0640 passes, while 0644 leaves 04 and is refused.
    // For other files they are 022: 0644 passes and 0664 does not.
    if ((st.st_mode & forbidden) != 0)
        throw StartError{"the " + what + " " + file + " may be " + (what == "TLS key" ? "read or " : "") +
                         "changed by others; chmod " + (what == "TLS key" ? "600 " : "644 ") + file};
    return text;
}

void set_password(const std::string &file) {
    // A negative result is the only failure; 1 means the library was already initialised.
    if (sodium_init() < 0) throw StartError{"libsodium cannot start"};
    const std::string password = new_password();
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    std::error_code ignored;
    // An error here is ignored because replace_file then fails to create its file and reports the
    // reason.
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    replace_file(file, hash_of(password) + "\n");
}

std::string read_password_hash(const std::string &file, uid_t service_user) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) throw StartError{"no administrator password is set (" + file + " is missing); " + how_to_set(file)};
        throw StartError{"cannot read the password file " + file + ": " + system_reason()};
    }
    struct stat st {};
    // STRBYTES counts the closing null, so there is room for the longest hash and a CRLF. The
    // buffer starts zeroed and one byte is left unread, so the text is always terminated.
    char buffer[crypto_pwhash_STRBYTES + 2] = {};
    const bool read_ok = fstat(fd, &st) == 0 && read(fd, buffer, sizeof buffer - 1) >= 0;
    close(fd);
    if (!read_ok) throw StartError{"cannot read the password file " + file + ": " + system_reason()};
    // Stricter than read_secret_file: any permission for the group or others is refused, so 0640
    // fails here.
    if ((st.st_mode & 077) != 0)
        throw StartError{"the password file " + file + " may be read by others; chmod 600 " + file};
    check_secret_owner(file, st, service_user);
    std::string hash(buffer);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    // rfind with position 0 tests for the prefix only at the start. An empty file fails this test
    // as well.
    if (hash.rfind(crypto_pwhash_STRPREFIX, 0) != 0)
        throw StartError{"the password file " + file + " holds no Argon2id hash; " + how_to_set(file)};
    return hash;
}

bool password_matches(const std::string &hash, const std::string &password) {
    // set_password accepts nothing longer, so such a text cannot match, and the costly hash is
    // skipped.
    if (password.size() > kLongest) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace kivweb
