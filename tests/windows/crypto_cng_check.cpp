// The Windows half of the crypto test, built with mingw-w64 against the CNG
// side of the crypto interface and the library's own soft/ code:
//   crypto_cng_check VECTORS PAIRS
// checks every known answer of VECTORS (written by crypto_vectors on POSIX
// with OpenSSL; the formats are described there), then generates a 1024- and
// a 2048-bit pair through CNG, checks that its operations undo each other
// and that bad arguments to the raw operations are refused, and writes the
// pairs to PAIRS for the POSIX side to check. Exit 0 only when every answer
// matched.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "soft/des.h"
#include "soft/paced.h"
#include "soft/rsa.h"
#include "soft/sm2_point.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lower-case hex, with "-" for no bytes: fields are separated by blanks, so an empty one would
// vanish and shift those after it. Unhex reads the same form.
std::string Hex(const uint8_t* b, size_t n) {
    if (n == 0) return "-";
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// Turns "0aff" into 0A FF and "-" into no bytes. An odd length is refused before anything is
// decoded; after a later failure, out may hold the bytes decoded so far.
bool Unhex(const std::string& s, Bytes* out) {
    out->clear();
    if (s == "-") return true;
    if (s.size() % 2 != 0) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Returns the digest, or an empty vector when any step fails. A 3-byte message goes in as 1 and 2
// bytes, and an empty one as two updates of length 0. The context is freed whether or not the
// steps succeed.
Bytes Sha(platform::ShaKind kind, const Bytes& m) {
    platform::ShaContext* ctx = platform::NewShaContext(kind);
    if (ctx == nullptr) return {};
    // In two pieces, to run the update twice.
    const size_t half = m.size() / 2;
    Bytes out(platform::kShaMaxDigestSize);
    size_t n = 0;
    const bool ok = platform::UpdateSha(ctx, m.data(), half) &&
                    platform::UpdateSha(ctx, m.data() + half, m.size() - half) &&
                    platform::FinishSha(ctx, out.data(), &n);
    platform::FreeShaContext(ctx);
    if (!ok) return {};
    out.resize(n);
    return out;
}

// One line: true when the interface or soft/ gives the recorded answer.
bool Check(const std::string& kind, const std::vector<std::string>& w) {
    // b runs parallel to w. Words that are not hex (decimal numbers, the final verdict, "bad") are
    // skipped and leave an empty slot, so b[i] always belongs to w[i]. Each branch below checks
    // the word count before it indexes, and a wrong count falls through to the final false.
    std::vector<Bytes> b(w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        if (kind == "rsapub" || kind == "rsapriv") {
            if (i == 0 || i == 2) continue;  // bits, e
        }
        if ((kind == "pad1" || kind == "pad2") && i == 0) continue;
        if ((kind == "sm2pair" || kind == "sm2point") && i + 1 == w.size()) continue;
        if (kind == "pad2" && i == 2 && w[i] == "bad") continue;
        if (!Unhex(w[i], &b[i])) return false;
    }
    if (kind == "sha1" && w.size() == 2) return Sha(platform::ShaKind::kSha1, b[0]) == b[1];
    if (kind == "sha256" && w.size() == 2) return Sha(platform::ShaKind::kSha256, b[0]) == b[1];
    // The key length is checked first because the function gets a bare pointer. The decryption
    // runs on the ciphertext just computed, so both directions must be right.
    if (kind == "des3" && w.size() == 3 && b[0].size() == 24) {
        Bytes out(b[1].size());
        uint32_t n = 0;
        Bytes back(b[1].size());
        return SoftDes3Encrypt(b[0].data(), b[1].data(), b[1].size(), &n, out.data()) && out == b[2] &&
               SoftDes3Decrypt(b[0].data(), out.data(), out.size(), &n, back.data()) && back == b[1];
    }
    if (kind == "descbc" && w.size() == 4 && b[0].size() == 8 && b[1].size() == 8) {
        Bytes out(b[2].size());
        return SoftDesCbcEncrypt(b[0].data(), b[1].data(), b[2].data(), b[2].size(), out.data()) &&
               out == b[3];
    }
    if (kind == "rsapub" && w.size() == 5) {
        // The numbers are decimal. stoi and stoul throw on text that is no number, and main counts
        // that as a wrong answer.
        const int bits = std::stoi(w[0]);
        Bytes out(b[3].size());
        return platform::RsaPublicRaw(bits, b[1].data(), static_cast<uint32_t>(std::stoul(w[2])), b[3].data(),
                                      b[3].size(), out.data()) &&
               out == b[4];
    }
    if (kind == "rsapriv" && w.size() == 6) {
        const int bits = std::stoi(w[0]);
        Bytes out(b[4].size());
        return platform::RsaPrivateRaw(bits, b[1].data(), static_cast<uint32_t>(std::stoul(w[2])),
                                       b[3].data(), b[4].data(), b[4].size(), out.data()) &&
               out == b[5];
    }
    if (kind == "pad1" && w.size() == 3) {
        const size_t k = std::stoul(w[0]);
        Bytes block(k);
        return AddPkcs1Type1(b[1].data(), b[1].size(), block.data(), k) && block == b[2];
    }
    // The first word is the block length k in bytes. For a "bad" block it is not enough that the
    // check refuses: the length must also still be 0.
    if (kind == "pad2" && w.size() == 3) {
        const size_t k = std::stoul(w[0]);
        Bytes out(k);
        size_t n = 0;
        const bool ok = CheckPkcs1Type2(b[1].data(), k, out.data(), &n);
        if (w[2] == "bad") return !ok && n == 0;
        out.resize(n);
        // And the library's own type-2 padding passes its own check.
        Bytes again(k), back(k);
        // Type-2 padding is random, so a new block cannot be compared with the recorded one. It is
        // unpadded again instead, and the message must come back with its length.
        size_t m = 0;
        return ok && out == b[2] &&
               AddPkcs1Type2(b[2].data(), b[2].size(), again.data(), k, platform::RandomBytes) &&
               CheckPkcs1Type2(again.data(), k, back.data(), &m) && m == b[2].size() &&
               std::memcmp(back.data(), b[2].data(), m) == 0;
    }
    // The last word is the expected verdict. A line with anything but "1" passes only when the
    // function says no, so invalid pairs and points are tested as well.
    if (kind == "sm2pair" && w.size() == 3 && b[0].size() == 64 && b[1].size() == 32)
        return Sm2PairMatches(b[0].data(), b[1].data()) == (w[2] == "1");
    if (kind == "sm2point" && w.size() == 2 && b[0].size() == 64)
        return Sm2PointOnCurve(b[0].data()) == (w[1] == "1");
    return false;  // an unknown or malformed line is a failure
}

// Generates one pair, tests it and writes it as a line to out. The line is written even when a
// test fails, but not when the generation or the random bytes fail.
bool GeneratePair(int bits, std::ostream& out) {
    const size_t k = static_cast<size_t>(bits) / 8;
    RsaKeyParts parts;
    if (!platform::GenerateRsaKeyPair(bits, &parts)) return false;
    Bytes block(k), cipher(k), back(k);
    if (!platform::RandomBytes(block.data(), k)) return false;
    // The block is a big-endian number, so a zero first byte keeps it below the modulus, as raw
    // RSA requires.
    block[0] = 0;
    // The last comparison catches operations that merely copy their input, which would pass the
    // round trip.
    const bool undone =
        platform::RsaPublicRaw(bits, parts.n, kRsaDefaultExponent, block.data(), k, cipher.data()) &&
        platform::RsaPrivateRaw(bits, parts.n, kRsaDefaultExponent, parts.d, cipher.data(), k, back.data()) &&
        back == block && cipher != block;
    // Bad arguments are refused on this side too.
    Bytes nBigEndian(k), zeros(k, 0), notBelowN(parts.n, parts.n + k), out2(k);
    // The key parts are little-endian and the blocks big-endian, hence the reversal. The result is
    // a block equal to n, the smallest value that is out of range.
    ReverseBytes(parts.n, k, nBigEndian.data());
    // In order: a block equal to n, an even public exponent, a bit count that does not fit the key
    // (1032 for 1024), a private exponent of zero, one equal to n, and again the block equal to n,
    // now for the private operation. Each call spoils one argument and keeps the others good.
    const bool refused =
        !platform::RsaPublicRaw(bits, parts.n, kRsaDefaultExponent, nBigEndian.data(), k, out2.data()) &&
        !platform::RsaPublicRaw(bits, parts.n, 65536, block.data(), k, out2.data()) &&
        !platform::RsaPublicRaw(bits + 8, parts.n, kRsaDefaultExponent, block.data(), k, out2.data()) &&
        !platform::RsaPrivateRaw(bits, parts.n, kRsaDefaultExponent, zeros.data(), block.data(), k,
                                 out2.data()) &&
        !platform::RsaPrivateRaw(bits, parts.n, kRsaDefaultExponent, notBelowN.data(), block.data(), k,
                                 out2.data()) &&
        !platform::RsaPrivateRaw(bits, parts.n, kRsaDefaultExponent, parts.d, nBigEndian.data(), k,
                                 out2.data());
    if (!refused) std::cout << "WRONG: a bad argument was taken\n";
    // The parts are written in the byte order in which RsaKeyParts holds them, without reversal.
    // The last five are half as long as the modulus: 64 bytes for 1024 bits.
    out << "pair " << bits << ' ' << Hex(parts.n, k) << ' ' << Hex(parts.e, 4) << ' ' << Hex(parts.d, k)
        << ' ' << Hex(parts.p, k / 2) << ' ' << Hex(parts.q, k / 2) << ' ' << Hex(parts.dp, k / 2) << ' '
        << Hex(parts.dq, k / 2) << ' ' << Hex(parts.qinv, k / 2) << '\n';
    return undone && refused;
}

}  // namespace

// Exits with 2 for wrong usage, 1 for any failure and 0 otherwise. A vector file that cannot be
// opened yields no lines, and the total > 0 test at the end turns that into a failure.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: crypto_cng_check VECTORS PAIRS\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::string line;
    int total = 0, wrong = 0;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind, word;
        std::vector<std::string> words;
        // Blank lines are skipped before the count, so the number printed with WRONG counts only
        // the lines that hold something.
        if (!(s >> kind)) continue;
        while (s >> word) words.push_back(word);
        bool ok = false;
        try {
            ok = Check(kind, words);
        } catch (...) {
            ok = false;  // a number that does not parse
        }
        ++total;
        if (!ok) {
            ++wrong;
            std::cout << "WRONG: " << kind << " (line " << total << ")\n";
        }
    }
    std::cout << total - wrong << " of " << total << " known answers match\n";
    std::ofstream pairs(argv[2]);
    bool generated = true;
    for (int bits : {1024, 2048}) {
        const bool ok = GeneratePair(bits, pairs);
        std::cout << "generated " << bits
                  << "-bit pair: " << (ok ? "operations undo each other, bad arguments refused" : "WRONG")
                  << '\n';
        // GeneratePair has already run by now, so a failure at 1024 bits does not keep the
        // 2048-bit pair from being tested and written.
        generated = generated && ok;
    }
    // Closing flushes the file, so a failed write shows in pairs.good() below. The close must come
    // before that test.
    pairs.close();
    return total > 0 && wrong == 0 && generated && pairs.good() ? 0 : 1;
}
