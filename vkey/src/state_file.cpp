/*
 * Turns a Store into a checked byte image and back, and moves such images to and from disk.
 * EncodeState frames the body from Store::Serialize with a 16-byte header and a trailing SHA-256;
 * DecodeState tests that framing before it hands the body to Store::Parse. StateFile::Save takes
 * an image that is already encoded, while Load reads the file and passes it through DecodeState.
 */
#include "state_file.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vkey {

namespace {

constexpr char kMagic[8] = {'V', 'K', 'E', 'Y', 'S', 'T', 'A', 'T'};
constexpr size_t kHeaderSize = 8 + 4 + 4;
// 4 MiB: the bound on the length field in DecodeState and, with some slack, on what Load reads.
constexpr size_t kMaxBody = 4u << 20;

// Big-endian, as GetU32 expects: 258 is stored as 00 00 01 02.
void PutU32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

uint32_t GetU32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// write may take fewer bytes than it was given, so the loop advances by what was taken.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string DirectoryOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // For /state the part before the slash is empty, so the root has to be named.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::vector<uint8_t> EncodeState(const Store& store) {
    std::vector<uint8_t> body = store.Serialize();
    std::vector<uint8_t> image(kMagic, kMagic + 8);
    PutU32(image, kStateVersion);
    PutU32(image, static_cast<uint32_t>(body.size()));
    image.insert(image.end(), body.begin(), body.end());
    uint8_t digest[SHA256_DIGEST_LENGTH];
    // The digest covers the header too, so a changed version or length is detected like a changed
    // body.
    SHA256(image.data(), image.size(), digest);
    image.insert(image.end(), digest, digest + sizeof digest);
    return image;
}

std::optional<Store> DecodeState(const std::vector<uint8_t>& image, std::string* reason) {
    auto fail = [&](const char* why) -> std::optional<Store> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    // At least 16 + 32 = 48 bytes, so the header fields can be read below without passing the end.
    if (image.size() < kHeaderSize + SHA256_DIGEST_LENGTH) return fail("file too short");
    if (std::memcmp(image.data(), kMagic, 8) != 0) return fail("not a vkey state file");
    uint32_t version = GetU32(image.data() + 8);
    uint32_t length = GetU32(image.data() + 12);
    if (version != kStateVersion) return fail("unknown state file version");
    // The match must be exact: a 100-byte body needs a 148-byte file. This also keeps the digest
    // and body ranges below inside the image.
    if (length > kMaxBody || image.size() != kHeaderSize + length + SHA256_DIGEST_LENGTH) {
        return fail("file truncated or extended (length does not match)");
    }
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(image.data(), kHeaderSize + length, digest);
    if (std::memcmp(digest, image.data() + kHeaderSize + length, sizeof digest) != 0) {
        return fail("checksum mismatch (file altered)");
    }
    std::vector<uint8_t> body(image.begin() + kHeaderSize, image.begin() + kHeaderSize + length);
    auto store = Store::Parse(body);
    if (!store) return fail("malformed card contents");
    return store;
}

bool StateFile::Exists() const {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0;
}

bool StateFile::Save(const std::vector<uint8_t>& image) {
    std::string tmp = path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, image.data(), image.size()) && ::fsync(fd) == 0;
    // close stands first so that it runs even after a failed write; its own error also fails the
    // save.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Flushing the directory makes the rename durable. A false result from here on means that the
    // new file is in place but may not survive a power loss.
    int dfd = ::open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    bool synced = ::fsync(dfd) == 0;
    ::close(dfd);
    return synced;
}

std::optional<Store> StateFile::Load(std::string* reason) const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (reason) *reason = std::strerror(errno);
        return std::nullopt;
    }
    std::vector<uint8_t> image;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (reason) *reason = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        image.insert(image.end(), buf, buf + n);
        // The largest valid image is kMaxBody + 48 bytes, so DecodeState refuses a file cut off
        // here for its size.
        if (image.size() > kMaxBody + 1024) break;
    }
    ::close(fd);
    return DecodeState(image, reason);
}

}  // namespace vkey
