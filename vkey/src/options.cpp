/*
 * Turns the argument list into an Options value, or into one error message for the user.
 * ParseOptions walks the arguments once, checks each value as it is read through the strict number
 * and address parsers, and tests the rules between options only after the walk. Results gather in
 * a local object that is moved to the caller at the end, so a refused command line leaves the
 * caller's Options untouched. The same address type is turned back into text by FormatTcpAddress
 * for messages and output.
 */
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace vkey {

namespace {

// Accepts 1 to 16 hex digits with an optional 0x prefix and a value up to max; *out is written
// only on success. Sixteen digits are exactly 64 bits, so the conversion cannot overflow.
bool ParseHex(const std::string& text, uint64_t max, uint64_t* out) {
    std::string t = text;
    // A bare "0x" keeps its prefix, because the size must exceed 2, and is then refused at the
    // 'x'.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 16) return false;
    for (char c : t) {
        // The cast is needed because isxdigit is undefined for negative values, which a plain char
        // above 0x7F may be.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    errno = 0;
    uint64_t v = std::strtoull(t.c_str(), nullptr, 16);
    if (errno != 0 || v > max) return false;
    *out = v;
    return true;
}

// Digits only, so the signs and leading blanks that strtoull would take are refused. The limit of
// 19 digits rules out overflow: 9999999999999999999 is still below 2^64, while 20 digits might not
// be.
bool ParseDecimal(const std::string& text, uint64_t max, uint64_t* out) {
    if (text.empty() || text.size() > 19) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    uint64_t v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > max) return false;
    *out = v;
    return true;
}

// A decimal number without a leading zero (a lone 0 is fine), at most `max`.
bool ParsePlainDecimal(const std::string& text, size_t max_digits, uint64_t max, uint64_t* out) {
    // Refuses "007" and "00" but lets "0" through; an empty text passes this line and is refused
    // by ParseDecimal.
    if (text.size() > max_digits || (text.size() > 1 && text[0] == '0')) return false;
    return ParseDecimal(text, max, out);
}

}  // namespace

// Fills a local address and copies it out only when host and port are both good. No resolver is
// involved: the host is either the literal [::1] or four decimal numbers, the first of them 127.
bool ParseTcpAddress(const std::string& text, TcpAddress* out) {
    TcpAddress a;
    std::string port;
    // rfind with position 0 can match only at the start, so this is a prefix test; the prefix is 6
    // characters long and the port follows it.
    if (text.rfind("[::1]:", 0) == 0) {
        a.ipv6 = true;
        port = text.substr(6);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        std::string host = text.substr(0, colon);
        port = text.substr(colon + 1);
        for (int i = 0; i < 4; ++i) {
            const auto dot = i < 3 ? host.find('.') : host.size();
            if (dot == std::string::npos) return false;
            uint64_t octet = 0;
            if (!ParsePlainDecimal(host.substr(0, dot), 3, 255, &octet)) return false;
            a.ipv4[i] = static_cast<uint8_t>(octet);
            host = i < 3 ? host.substr(dot + 1) : std::string();
        }
        if (a.ipv4[0] != 127) return false;
    }
    uint64_t p = 0;
    if (!ParsePlainDecimal(port, 5, 65535, &p)) return false;
    a.port = static_cast<uint16_t>(p);
    *out = a;
    return true;
}

// Writes the form that ParseTcpAddress reads, with the brackets that separate the IPv6 address
// from the port.
std::string FormatTcpAddress(const TcpAddress& a) {
    const std::string port = std::to_string(a.port);
    if (a.ipv6) return "[::1]:" + port;
    return std::to_string(a.ipv4[0]) + "." + std::to_string(a.ipv4[1]) + "." + std::to_string(a.ipv4[2]) + "." +
           std::to_string(a.ipv4[3]) + ":" + port;
}

// The options, defaults, ranges and exit codes in this text are typed by hand, so a change to
// ParseOptions, Options or the kExit constants has to be repeated here.
const char* HelpText() {
    return "usage: vkey (--dir D | --tcp ADDR:PORT | both) --state FILE [--name NAME]\n"
           "            [--port-file F] [--init --serial HEX16] [fault options]\n"
           "\n"
           "Serves a virtual USB key on the Unix socket D/NAME.sock, on a loopback TCP\n"
           "port, or on both, until SIGTERM or SIGINT.\n"
           "\n"
           "  --dir D                 directory of the socket (must exist)\n"
           "  --tcp ADDR:PORT         listen on TCP: ADDR is 127.x.x.x or [::1], numbers\n"
           "                          only; PORT 0 picks a free port. Every local user can\n"
           "                          connect: for trusted machines only\n"
           "  --port-file F           with --tcp: write the port to F once listening (whole,\n"
           "                          by rename); removed when the key stops\n"
           "  --state FILE            the key's state file (the whole card)\n"
           "  --name NAME             socket name without .sock (default: vkey)\n"
           "  --init                  make a new, empty card in FILE (FILE must not exist)\n"
           "  --serial HEX16          with --init: the 8-byte serial number, 16 hex digits\n"
           "  --help                  this text\n"
           "\n"
           "Fault options:\n"
           "  --refuse-key-load C     key loading for cipher C (sm1, ssf33, sm4, 3des) answers\n"
           "                          6985; repeatable\n"
           "  --refuse-iv             WriteIV_RAM answers 6985\n"
           "  --refuse-named-ef       CREATE FILE of a named EF answers 6A80\n"
           "  --refuse-get-data       GET DATA answers 6A88\n"
           "  --kdf-length N          the key-agreement derivation (88 CB) answers N bytes\n"
           "                          (1 to 255) instead of 16\n"
           "  --status INS=SW         instruction INS (hex) answers status word SW (hex);\n"
           "                          repeatable\n"
           "  --stop-after N          after N feature reports the key stops answering, as a\n"
           "                          key pulled out: connections close, the socket goes\n"
           "  --report-delay-ms N     each feature report waits N ms\n"
           "  --vendor-id HEX         attributes reported (default 04B4)\n"
           "  --product-id HEX        (default 1220)\n"
           "  --release HEX           (default 0100)\n"
           "\n"
           "Ciphers: SM4, 3DES (EDE with three keys), RSA and SM2 are the real ones. SM1 and\n"
           "SSF33 are not public: AES-128 stands in for SM1 and Camellia-128 for SSF33.\n"
           "\n"
           "Exit codes: 0 stopped by a signal, 1 bad command line, 2 state file missing,\n"
           "damaged or not writable, 3 socket or listener could not be served, 4 TCP port\n"
           "in use.\n";
}

// Options may come in any order. When a single-valued one is repeated, the last value wins, while
// --refuse-key-load and --status collect their values. The first bad argument ends the walk, and
// its message is the one reported.
bool ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error) {
    Options o;
    // Takes the next argument as the value and moves the caller's index onto it, so the loop does
    // not read it again as an option. Whatever stands there is taken: in "--dir --tcp" the
    // directory is "--tcp".
    auto value = [&](size_t& i, std::string* v) {
        if (i + 1 >= args.size()) {
            *error = args[i] + " needs a value";
            return false;
        }
        *v = args[++i];
        return true;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        uint64_t n = 0;
        // The walk goes on after --help, so a bad argument later on the line is still an error.
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--dir") {
            if (!value(i, &o.dir)) return false;
        } else if (a == "--tcp") {
            if (!value(i, &v)) return false;
            TcpAddress t;
            if (!ParseTcpAddress(v, &t)) {
                *error = "--tcp takes a loopback address and port, numbers only: 127.x.x.x:PORT or "
                         "[::1]:PORT (PORT 0 to 65535); refused: " + v;
                return false;
            }
            o.tcp = t;
        } else if (a == "--port-file") {
            if (!value(i, &o.port_file)) return false;
            if (o.port_file.empty()) {
                *error = "--port-file needs a file name";
                return false;
            }
        } else if (a == "--state") {
            if (!value(i, &o.state)) return false;
        } else if (a == "--name") {
            if (!value(i, &o.name)) return false;
            // The name becomes part of a path in the socket's directory: a slash would lead out of
            // that directory, and a leading dot would give a hidden file or "..".
            if (o.name.empty() || o.name.find('/') != std::string::npos || o.name[0] == '.') {
                *error = "--name must be a plain file name";
                return false;
            }
        } else if (a == "--init") {
            o.init = true;
        } else if (a == "--serial") {
            if (!value(i, &v)) return false;
            if (v.size() != 16 || !ParseHex(v, UINT64_MAX, &n)) {
                *error = "--serial needs exactly 16 hex digits";
                return false;
            }
            std::array<uint8_t, 8> s{};
            // The first two digits become the first byte: 0102030405060708 is shifted by 56 for
            // s[0] = 01 and by 0 for s[7] = 08.
            for (int k = 0; k < 8; ++k) s[k] = static_cast<uint8_t>(n >> (56 - 8 * k));
            o.serial = s;
        } else if (a == "--refuse-key-load") {
            if (!value(i, &v)) return false;
            if (v != "sm1" && v != "ssf33" && v != "sm4" && v != "3des") {
                *error = "--refuse-key-load takes sm1, ssf33, sm4 or 3des";
                return false;
            }
            o.faults.refuse_key_load.insert(v);
        } else if (a == "--refuse-iv") {
            o.faults.refuse_iv = true;
        } else if (a == "--refuse-named-ef") {
            o.faults.refuse_named_ef = true;
        } else if (a == "--refuse-get-data") {
            o.faults.refuse_get_data = true;
        } else if (a == "--kdf-length") {
            if (!value(i, &v)) return false;
            // The upper limit is checked by the parser; zero has to be refused separately.
            if (!ParseDecimal(v, 255, &n) || n == 0) {
                *error = "--kdf-length takes 1 to 255";
                return false;
            }
            o.faults.kdf_length = static_cast<size_t>(n);
        } else if (a == "--status") {
            if (!value(i, &v)) return false;
            auto eq = v.find('=');
            uint64_t ins = 0, sw = 0;
            // For "B0=6A82" the text before the sign gives the instruction 0xB0 and the text after
            // it the status word 0x6A82. The test for a missing sign must come first, as eq is
            // used as a position after it.
            if (eq == std::string::npos || !ParseHex(v.substr(0, eq), 0xFF, &ins) ||
                !ParseHex(v.substr(eq + 1), 0xFFFF, &sw)) {
                *error = "--status takes INS=SW in hex, e.g. B0=6A82";
                return false;
            }
            // Assignment replaces an earlier entry, so of two status words for one instruction the
            // later counts.
            o.faults.status[static_cast<uint8_t>(ins)] = static_cast<uint16_t>(sw);
        } else if (a == "--stop-after") {
            if (!value(i, &v)) return false;
            // Zero is accepted and differs from leaving the option out: the optional then holds 0,
            // and the server pulls the key out at the first feature report.
            if (!ParseDecimal(v, UINT64_MAX / 2, &n)) {
                *error = "--stop-after takes a number of reports";
                return false;
            }
            o.stop_after = n;
        } else if (a == "--report-delay-ms") {
            if (!value(i, &v)) return false;
            if (!ParseDecimal(v, 60000, &n)) {
                *error = "--report-delay-ms takes 0 to 60000";
                return false;
            }
            o.report_delay_ms = static_cast<unsigned>(n);
        } else if (a == "--vendor-id" || a == "--product-id" || a == "--release") {
            if (!value(i, &v)) return false;
            if (!ParseHex(v, 0xFFFF, &n)) {
                *error = a + " takes 1 to 4 hex digits";
                return false;
            }
            // The three options share one range check; the reference picks the field that the
            // option names.
            uint16_t& field = a == "--vendor-id"    ? o.vendor_id
                              : a == "--product-id" ? o.product_id
                                                    : o.release;
            field = static_cast<uint16_t>(n);
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    // Help needs neither a state file nor a listener, so it leaves before the checks for required
    // options.
    if (o.help) {
        *out = std::move(o);
        return true;
    }
    if ((o.dir.empty() && !o.tcp) || o.state.empty()) {
        *error = "--state and one of --dir and --tcp are required";
        return false;
    }
    if (!o.port_file.empty() && !o.tcp) {
        *error = "--port-file goes with --tcp";
        return false;
    }
    // Refuses either option alone: a new card needs its serial number, and an existing card
    // already has one in its state file. main relies on this when it dereferences serial.
    if (o.init != o.serial.has_value()) {
        *error = "--init and --serial go together";
        return false;
    }
    *out = std::move(o);
    return true;
}

}  // namespace vkey
